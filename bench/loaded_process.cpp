// What loading the shared libcrypto costs a process: it links libcrypto
// and touches one constant of it, nothing more.
#include <openssl/bn.h>

int main()
{
    return BN_is_one(BN_value_one()) ? 0 : 1;
}
