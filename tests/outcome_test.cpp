// The outcome table against what operators read: murld's manual page lists
// every outcome token, and only those, and names the flood lines among them.
#include "service/outcome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace murl;

namespace {

// The arguments of a roff request line, quoted ones whole.
std::vector<std::string> request_arguments(const std::string& line)
{
    std::vector<std::string> args;
    std::size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        i = line.find_first_not_of(' ', i);
        if (i == std::string::npos)
            break;
        std::size_t end = line[i] == '"' ? line.find('"', i + 1) : line.find(' ', i);
        std::size_t stop = end == std::string::npos ? line.size() : end + (line[i] == '"');
        args.push_back(line.substr(i, stop - i));
        i = stop;
    }
    return args;
}

// The tokens set in bold on the tag lines of the outcome list: each tag
// follows a .TP, and in .BR the bold arguments alternate with the roman
// separators (", ").
std::vector<std::string> documented_outcomes(std::istream& manual)
{
    std::vector<std::string> tokens;
    std::string line;
    while (std::getline(manual, line) && line.find("The outcomes, each one token:") == std::string::npos) {}
    bool tag_next = false;
    while (std::getline(manual, line) && !line.starts_with(".PP") && !line.starts_with(".SH")) {
        bool tag = tag_next;
        tag_next = line == ".TP";
        if (!tag)
            continue;
        std::vector<std::string> args = request_arguments(line);
        bool alternating = line.starts_with(".BR ");
        EXPECT_TRUE(alternating || line.starts_with(".B ")) << line;
        for (std::size_t i = 0; i < args.size(); i += alternating ? 2 : 1)
            tokens.push_back(args[i]);
    }
    return tokens;
}

// What `read` finds in the manual page.
std::multiset<std::string> in_manual(std::vector<std::string> (*read)(std::istream&))
{
    std::ifstream manual(MURLD_MANUAL);
    EXPECT_TRUE(manual) << MURLD_MANUAL;
    std::vector<std::string> found = read(manual);
    return {found.begin(), found.end()};
}

// The tokens of the table's rows that `keep` takes.
std::multiset<std::string> table_tokens(bool (*keep)(const outcome_entry&))
{
    std::multiset<std::string> tokens;
    for (const outcome_entry& e : outcome_table)
        if (keep(e))
            tokens.insert(e.token);
    return tokens;
}

TEST(Outcomes, TheManualDocumentsExactlyTheTokens)
{
    EXPECT_EQ(in_manual(documented_outcomes), table_tokens([](const outcome_entry&) { return true; }));
}

// The bold arguments of the .BR lines that name the flood outcomes: from
// the one after "for each of" to the one that ends the list with " and ".
std::vector<std::string> documented_floods(std::istream& manual)
{
    std::vector<std::string> tokens;
    std::string line;
    while (std::getline(manual, line) && !line.ends_with("for each of")) {}
    while (std::getline(manual, line) && line.starts_with(".BR ")) {
        std::vector<std::string> args = request_arguments(line);
        for (std::size_t i = 0; i < args.size(); i += 2)
            tokens.push_back(args[i]);
        if (line.find("\" and \"") != std::string::npos)
            break;
    }
    return tokens;
}

// The outcomes that the manual says are summarised are the table's flood
// lines.
TEST(Outcomes, TheManualNamesTheFloodOutcomes)
{
    EXPECT_EQ(in_manual(documented_floods),
              table_tokens([](const outcome_entry& e) { return e.line == line_class::flood; }));
}

// The parser above on a list it must read, and on what it must not take
// for tokens.
TEST(Outcomes, TheListParserReadsTagsOnly)
{
    std::istringstream page(".SH OUTPUT\nThe outcomes, each one token:\n.TP\n.B ok\nfine; with\n.BR verifier .\n"
                            ".TP\n.BR a \", \" b \", \" c\nthree\n.PP\n.TP\n.B after\n");
    EXPECT_EQ(documented_outcomes(page), (std::vector<std::string>{"ok", "a", "b", "c"}));
}

} // namespace
