#pragma once

#include <gtest/gtest.h>

#include <string>

// Names parameterised cases after their `name` member.
struct by_name {
    template <typename P>
    std::string operator()(const testing::TestParamInfo<P>& i) const
    {
        return i.param.name;
    }
};
