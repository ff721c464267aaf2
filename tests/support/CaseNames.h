// Names for the cases of value-parameterised tests. gtest takes only
// letters, digits and '_' in a case name, so any text is folded into that.
#ifndef GMC_TESTS_SUPPORT_CASENAMES_H
#define GMC_TESTS_SUPPORT_CASENAMES_H

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace support {

// `text` as a case name: every run of characters gtest refuses becomes one
// '_', and the ends are trimmed; "case" when nothing is left.
inline std::string CaseName(const std::string& text) {
    std::string out;
    bool gap = false;
    for (const char ch : text) {
        if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
            if (gap && !out.empty() && out.back() != '_') out += '_';
            gap = false;
            out += ch;
        } else {
            gap = true;
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out.empty() ? std::string("case") : out;
}

// The shortest text that reads back as `v` ("0.1", not "0.10000000000000001"),
// whole numbers below 1e15 in full ("200", not "2e+02"), with the sign of zeros
// and NaNs kept.
inline std::string NumberText(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    char buf[32];
    if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
        std::snprintf(buf, sizeof buf, "%.0f", v);  // keeps the sign of -0
        return buf;
    }
    for (int digits = 1; digits <= 17; digits++) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// `v` as a case name: a minus becomes "m" and the point "p", so -2.5, 2.5
// and 25 keep apart ("m2p5", "2p5", "25"; 1e-300 is "1em300").
inline std::string NumberName(double v) {
    std::string out;
    for (const char ch : NumberText(v)) {
        if (ch == '-')
            out += 'm';
        else if (ch == '.')
            out += 'p';
        else if (ch != '+')
            out += ch;
    }
    return out;
}

// The name generator for a case type with a `name` member, the fourth
// argument of INSTANTIATE_TEST_SUITE_P.
struct ByName {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        return CaseName(info.param.name);
    }
};

}  // namespace support

#endif
