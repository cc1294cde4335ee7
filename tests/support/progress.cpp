#include "tests/support/progress.h"

#include <string>

namespace {

// Counts the "++*" groups at the front of `piece`, leaving the rest in it.
int take_checks(std::string_view& piece)
{
    int k = 0;
    while (piece.substr(0, 3) == "++*") {
        piece.remove_prefix(3);
        ++k;
    }
    return k;
}

} // namespace

testing::AssertionResult is_progress_line(std::string_view line)
{
    if (line.size() < 2 || line.back() != '\n' || line.front() != '.')
        return testing::AssertionFailure() << "not a progress line: \"" << line << '"';
    line.remove_suffix(1);
    line.remove_prefix(1);
    for (int candidate = 0;; ++candidate) {
        std::size_t dot = line.find('.');
        std::string_view piece = line.substr(0, dot);
        int k = take_checks(piece);
        if (dot == std::string_view::npos) {
            if (k == 27 && piece.empty())
                return testing::AssertionSuccess();
            return testing::AssertionFailure()
                << "accepted candidate " << candidate << " shows " << k << " checks, then \"" << piece << '"';
        }
        if (k > 26 || !(piece.empty() || piece == "+"))
            return testing::AssertionFailure()
                << "abandoned candidate " << candidate << " shows " << k << " checks, then \"" << piece << '"';
        line.remove_prefix(dot + 1);
    }
}
