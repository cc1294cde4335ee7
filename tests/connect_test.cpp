// The order in which murlc tries a name's addresses.
#include "client/connect.h"
#include "tests/support/names.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace murl;

namespace {

// Checks attempt_order on address lists built by hand, without a resolver or a network. Each
// case's family string becomes a linked addrinfo list, and the order that comes back is written as
// one digit per address and compared with the expected string. For 6644 the turns give 0, 2, 1, 3.
struct order_case {
    const char* name;
    std::string families; // the resolver's answer: '6' and '4', one for each address
    std::string expected; // the attempts, each named by its place in the answer
};

class AttemptOrder : public testing::TestWithParam<order_case> {};

TEST_P(AttemptOrder, FamiliesTakeTurnsFromTheResolversFirst)
{
    const order_case& c = GetParam();
    // Has its full size before any links are made, because the elements point at each other and
    // growth would leave those pointers dangling.
    std::vector<addrinfo> list(c.families.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].ai_family = c.families[i] == '6' ? AF_INET6 : AF_INET;
        list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    std::string got;
    // The distance from the first element is the address's place in the answer; one digit covers
    // places 0 to 9.
    for (const addrinfo* a : attempt_order(list.data()))
        got += static_cast<char>('0' + (a - list.data()));
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, AttemptOrder,
                         testing::Values(order_case{"one", "4", "0"}, order_case{"one_family", "444", "012"},
                                         order_case{"v6_first", "6644", "0213"}, order_case{"v4_first", "4466", "0213"},
                                         order_case{"already_alternating", "6464", "0123"},
                                         order_case{"more_of_the_first", "66664", "04123"},
                                         order_case{"more_of_the_second", "46666", "01234"},
                                         order_case{"second_family_late", "44446", "04123"}),
                         by_name());

} // namespace
