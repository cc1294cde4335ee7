#include "murlc.h"

int main(int argc, char** argv)
{
    return murlc_main(argc, argv);
}
