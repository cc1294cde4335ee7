#include "service/murld.h"

int main(int argc, char** argv)
{
    return murl::murld_main(argc, argv);
}
