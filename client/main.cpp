#include "client/murlc.h"

int main(int argc, char** argv)
{
    return murl::murlc_main(argc, argv);
}
