#include "tests/support/proxy_header.h"

std::string proxy_v2(std::uint8_t ver_cmd, std::uint8_t family, std::string_view rest, int length)
{
    auto n = static_cast<unsigned>(length < 0 ? static_cast<int>(rest.size()) : length);
    std::string h = proxy_v2_signature;
    h += static_cast<char>(ver_cmd);
    h += static_cast<char>(family);
    h += static_cast<char>((n >> 8) & 0xFF);
    h += static_cast<char>(n & 0xFF);
    h += rest;
    return h;
}
