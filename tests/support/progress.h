// The grammar of the safe-prime search's progress line.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

// Abandoned candidates: "." then k "++*" (k <= 26) and an optional "+";
// the accepted one: "." then exactly 27 "++*"; then a newline.
testing::AssertionResult is_progress_line(std::string_view line);
