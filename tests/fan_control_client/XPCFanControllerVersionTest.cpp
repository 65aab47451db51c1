/*
 * Checks, through two tables of cases, how version text becomes a list of integers and how two
 * versions are ordered. Each row runs as its own test on a fixture without state, so rows are
 * independent and a new case needs only a new row.
 */
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "fan_control_client/XPCFanController.hpp"

namespace ordax {
namespace {

struct ParseCase {
    const char* text;
    std::vector<std::int64_t> components;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ParseVersion : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersion, KeepsWholeIntegerPiecesOnly) {
    EXPECT_EQ(XPCFanController::parseVersion(GetParam().text), GetParam().components);
}

// A piece that is not wholly an in-range integer is dropped, not read as zero, so later ones move
// left: "r1.2" gives {2}.
INSTANTIATE_TEST_SUITE_P(Table, ParseVersion,
                         testing::Values(ParseCase{"0.3.0", {0, 3, 0}}, ParseCase{"1..2", {1, 2}},
                                         ParseCase{"2.0-beta", {2}}, ParseCase{"r1.2", {2}},
                                         ParseCase{"", {}}, ParseCase{"+4.-1", {4, -1}},
                                         ParseCase{"+-1.- .+", {}},
                                         ParseCase{"99999999999999999999.1", {1}},
                                         ParseCase{"...", {}}));

struct CompareCase {
    const char* version;
    const char* atLeast;
    bool result;
};

void PrintTo(const CompareCase& c, std::ostream* os) {
    *os << '"' << c.version << "\" >= \"" << c.atLeast << '"';
}

class IsVersion : public testing::TestWithParam<CompareCase> {};

TEST_P(IsVersion, ComparesComponentWiseWithMissingAsZero) {
    EXPECT_EQ(XPCFanController::isVersion(GetParam().version, GetParam().atLeast),
              GetParam().result);
}

// By the parsing rule "r0.3.0" becomes {3, 0}, which outranks {0, 3, 0}. "0.3.0.-1" fails because
// -1 is below the implied zero.
INSTANTIATE_TEST_SUITE_P(
    Table, IsVersion,
    testing::Values(CompareCase{"0.3.0", "0.3.0", true}, CompareCase{"0.3", "0.3.0", true},
                    CompareCase{"0.3.0.1", "0.3.0", true}, CompareCase{"1", "0.3.0", true},
                    CompareCase{"10.0", "0.3.0", true}, CompareCase{"r0.3.0", "0.3.0", true},
                    CompareCase{"0.2.9", "0.3.0", false}, CompareCase{"0.2.99", "0.3.0", false},
                    CompareCase{"abc", "0.3.0", false}, CompareCase{"", "0.3.0", false},
                    CompareCase{"", "", true}, CompareCase{"0.3.0.-1", "0.3.0", false}));

}  // namespace
}  // namespace ordax
