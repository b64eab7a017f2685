// The test name of a row in a value-parameterised table: the row's `name` with every character
// but letters and digits turned into '_', as gtest accepts.
#ifndef TESTS_SUPPORT_ROW_NAME_H
#define TESTS_SUPPORT_ROW_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zrtest {

template <class Row>
std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace zrtest

#endif
