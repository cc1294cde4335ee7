#include "murld.h"

int main(int argc, char** argv)
{
    return murld_main(argc, argv);
}
