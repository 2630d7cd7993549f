// Readable names for the cases of a parameterised test, as ctest lists them
// ("Rules/IniRead.FollowsTheProfileRules/NamesIgnoreCase" instead of ".../0" or a byte dump).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

// The words of a description in CamelCase, other characters dropped ("names ignore case" ->
// "NamesIgnoreCase"); "Case<index>" when nothing is left.
std::string ParamName(std::string_view description, std::size_t index);

// A name generator for INSTANTIATE_TEST_SUITE_P whose cases describe themselves in a member
// `what`.
struct NameFromWhat {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return ParamName(info.param.what, info.index);
    }
};
