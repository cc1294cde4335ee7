#include "core/json.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <string>

using namespace murl;

namespace {

using namespace std::string_literals; // for values with a zero byte inside

struct escape_case {
    const char* name;
    std::string text;
    std::string literal; // written out by hand from RFC 8259's grammar
};

class JsonString : public testing::TestWithParam<escape_case> {};

TEST_P(JsonString, QuotesAndEscapesWhatWouldBreakTheLiteral)
{
    const auto& c = GetParam();
    // Starting from a filled string shows up a call that overwrites: the empty row must end as
    // x:"" and not as the two quotes alone.
    std::string out = "x:";
    append_json_string(out, c.text);
    EXPECT_EQ(out, "x:" + c.literal) << "appends to what is there";
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonString,
    testing::Values(
        escape_case{"empty", "", R"("")"},
        escape_case{"plain", "listening on 127.0.0.1:7000", R"("listening on 127.0.0.1:7000")"},
        escape_case{"quote", R"(say "hi")", R"("say \"hi\"")"}, escape_case{"backslash", R"(a\b)", R"("a\\b")"},
        escape_case{"escaped_quote_in_input", R"(\")", R"("\\\"")"}, escape_case{"zero_byte", "a\0b"s, R"("a\u0000b")"},
        escape_case{"newline_and_return", "a\r\nb", R"("a\u000d\u000ab")"},
        escape_case{"tab_backspace_formfeed", "\t\b\f", R"("\u0009\u0008\u000c")"},
        escape_case{"escape_and_unit_separator", "\x1b\x1f", R"("\u001b\u001f")"},
        escape_case{"space_and_delete_stand", " \x7f", "\" \x7f\""},
        escape_case{"utf8_stands", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
        escape_case{"password_alphabet_stands", "abcdefghijklmnopqrstuvwzyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%()1234567890",
                    R"("abcdefghijklmnopqrstuvwzyzABCDEFGHIJKLMNOPQRSTUVWXYZ!@#$%()1234567890")"}),
    by_name());

} // namespace
