// libFuzzer's entry into a target.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_outcome({data, size});
    return 0;
}
