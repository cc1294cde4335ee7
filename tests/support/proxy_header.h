// PROXY protocol version 2 headers as a balancer sends them, built apart
// from the service's own parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The twelve-byte signature as the protocol's text spells it.
inline const std::string proxy_v2_signature("\r\n\r\n\0\r\nQUIT\n", 12);

// Signature, version and command byte (0x21 PROXY, 0x20 LOCAL), family
// byte, the length given (that of `rest` when negative), then `rest`.
std::string proxy_v2(std::uint8_t ver_cmd, std::uint8_t family, std::string_view rest, int length = -1);
