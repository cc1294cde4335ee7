#include "core/hex.h"

#include <vector>

namespace murl {

std::string hex_of(const BIGNUM* n)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    bytes.resize(static_cast<std::size_t>(BN_bn2bin(n, bytes.data()))); // the length it wrote
    if (bytes.empty())
        return "0";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    // Whole bytes put a zero before a number with an odd count of digits
    // (7 as "07"); the first byte itself is never zero.
    if (text.front() == '0')
        text.erase(0, 1);
    if (BN_is_negative(n))
        text.insert(0, 1, '-');
    return text;
}

} // namespace murl
