// murlc with libcrypto's n-th allocation failing:
//
//   murlc_alloc_fault N COUNT_FILE ADDRESS
//
// N = 0 fails nothing. The number of allocations the run made, up to the
// library's own clean-up at exit, is written to COUNT_FILE.
#include "client/murlc.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace murl;

namespace {

long fail_at = 0;
std::atomic<long> calls{0};
const char* count_file = nullptr;

bool fails()
{
    return ++calls == fail_at;
}

void* failing_malloc(std::size_t n, const char*, int)
{
    return fails() ? nullptr : std::malloc(n);
}

void* failing_realloc(void* p, std::size_t n, const char*, int)
{
    return fails() ? nullptr : std::realloc(p, n);
}

void plain_free(void* p, const char*, int)
{
    std::free(p);
}

// Registered before libcrypto registers its clean-up, so it runs after it.
void write_count()
{
    if (std::FILE* f = std::fopen(count_file, "w")) {
        std::fprintf(f, "%ld\n", calls.load());
        std::fclose(f);
    }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// libcrypto keeps what it had built when an allocation fails in the middle
// of its own initialisation; that is the library's, and the leak checker
// stays on for every other run of the suite.
extern "C" const char* __asan_default_options()
{
    return "detect_leaks=0";
}
#endif

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    fail_at = std::strtol(argv[1], nullptr, 10);
    count_file = argv[2];
    std::atexit(write_count);
    if (!CRYPTO_set_mem_functions(failing_malloc, failing_realloc, plain_free))
        return 2;
    argv[2] = const_cast<char*>("murlc");
    return murlc_main(argc - 2, argv + 2);
}
