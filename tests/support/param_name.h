#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace kivo::test {

// Names the cases of a value-parameterised suite after the case's printed
// form (its PrintTo): letters and digits as they are, every other byte "_",
// "empty" for nothing, and "_<index>" after a name an earlier case of the
// same list already took. The names are CTest's test names too, so they stay
// the same from build to build and say which case failed.
//
// INSTANTIATE_TEST_SUITE_P(Table, SomeTest, ::testing::Values(...), PrintedName());
struct PrintedName {
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        std::string name;
        for (char c : ::testing::PrintToString(info.param))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        if (name.empty())
            name = "empty";
        // The cases of one list are named one after the other, from index 0.
        static thread_local std::set<std::string> taken;
        if (info.index == 0)
            taken.clear();
        if (!taken.insert(name).second) {
            name += "_" + std::to_string(info.index);
            taken.insert(name);
        }
        return name;
    }
};

}  // namespace kivo::test
