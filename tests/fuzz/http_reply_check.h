// The HTTP targets' check of an answer's bytes: a status line, headers
// with a Content-Length and Connection: close, and a body of that length.
#pragma once

#include "tests/fuzz/fuzz_target.h"

#include <string>
#include <string_view>

// The status, after checking the answer's shape.
inline int checked_status(std::string_view answer)
{
    fuzz_check(answer.starts_with("HTTP/1.1 ") && answer.size() > 12, "an answer without a status line");
    std::string_view code = answer.substr(9, 3);
    fuzz_check(code.find_first_not_of("0123456789") == std::string_view::npos && answer[12] == ' ',
               "a status that is not three digits");
    std::size_t end = answer.find("\r\n\r\n");
    fuzz_check(end != std::string_view::npos, "an answer without the end of its head");
    std::string_view head = answer.substr(0, end + 2), body = answer.substr(end + 4);
    fuzz_check(head.find("\r\nConnection: close\r\n") != std::string_view::npos, "an answer that keeps its connection");
    std::size_t at = head.find("\r\nContent-Length: ");
    fuzz_check(at != std::string_view::npos, "an answer without its length");
    std::string_view length = head.substr(at + 18, head.find("\r\n", at + 2) - at - 18);
    fuzz_check(length == std::to_string(body.size()), "a length other than the body's");
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}
