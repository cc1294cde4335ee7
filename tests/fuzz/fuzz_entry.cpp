// libFuzzer's entry into a target.
#include "tests/fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Set before any input runs, so targets that consult it keep limits short.
    fuzzing() = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_outcome({data, size});
    return 0;
}
