// JSON string literals for the client's --json line and the service's
// structured log.
#pragma once

#include <string>
#include <string_view>

namespace murl {

// Appends `text` to `out` in double quotes, with '"' and '\' escaped by a
// backslash and every control character below 0x20 as \u00xx (lower-case
// hex), so that a value never breaks its line. Bytes from 0x20 up, UTF-8
// included, stand as they are.
void append_json_string(std::string& out, std::string_view text);

} // namespace murl
