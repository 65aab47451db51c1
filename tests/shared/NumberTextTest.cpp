/*
 * Checks two ways of printing a double: numberText gives the shortest digits that read back as the
 * same value, and fixedText gives a set number of decimals whatever the locale.
 */
#include "shared/NumberText.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ordax {
namespace {

struct NumberCase {
    double value;
    const char* text;
};

// GoogleTest calls this to show a parameter in its output. It is found through the argument's
// namespace, so it must stay beside NumberCase.
void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.text;
}

class NumberTextCases : public testing::TestWithParam<NumberCase> {};

// Whole numbers keep a ".0" and negative zero keeps its sign. In the table, plain notation holds
// from 0.0001 up to 9007199254740991.0, while 1e-05 and 1e16 take an exponent.
TEST_P(NumberTextCases, PrintsShortestRoundTripDigits) {
    EXPECT_EQ(numberText(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberTextCases,
    testing::Values(NumberCase{45.0, "45.0"}, NumberCase{0.1, "0.1"}, NumberCase{1e-05, "1e-05"},
                    NumberCase{0.0001, "0.0001"}, NumberCase{0.00012, "0.00012"},
                    NumberCase{1.5e-07, "1.5e-07"}, NumberCase{-2.5, "-2.5"},
                    NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"}, NumberCase{6000.5, "6000.5"},
                    NumberCase{1200.0, "1200.0"}, NumberCase{1.0 / 3.0, "0.3333333333333333"},
                    NumberCase{9007199254740991.0, "9007199254740991.0"}, NumberCase{1e16, "1e+16"},
                    NumberCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                    NumberCase{std::numeric_limits<double>::infinity(), "inf"},
                    NumberCase{-std::numeric_limits<double>::infinity(), "-inf"}));

TEST(FixedText, RoundsLikePrintfWithoutLocale) {
    EXPECT_EQ(fixedText(85.4, 0), "85");
    EXPECT_EQ(fixedText(2.5, 0), "2");  // binary value 2.5 rounds to even, as printf does
    EXPECT_EQ(fixedText(1234.56789, 6), "1234.567890");
    // Lies beyond the range of a 64-bit integer, so the digits cannot come from a cast to one.
    EXPECT_EQ(fixedText(-1.5e20, 1), "-150000000000000000000.0");
    // The widest finite value still comes out whole: 309 digits, the sign, the point, 2 decimals.
    EXPECT_EQ(fixedText(-std::numeric_limits<double>::max(), 2).size(), 313u);
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // may be missing; either way no comma may appear
    EXPECT_EQ(fixedText(0.5, 1), "0.5");
    // The locale belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    std::setlocale(LC_NUMERIC, "C");
}

}  // namespace
}  // namespace ordax
