// The floor for a whole murlc run: a process that loads the same libcrypto,
// draws one random 128-bit number and prints it.
#include <openssl/bn.h>

#include <cstdio>

int main()
{
    BIGNUM* n = BN_new();
    if (n == nullptr || !BN_rand(n, 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY))
        return 1;
    BN_print_fp(stdout, n);
    std::putchar('\n');
    BN_free(n);
    return 0;
}
