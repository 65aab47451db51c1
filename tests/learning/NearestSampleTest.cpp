#include "learning/NearestSample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ordax {
namespace {

std::vector<PersistedSampleRow> rowsAt(const std::vector<double>& stamps) {
    std::vector<PersistedSampleRow> rows;
    for (const double ts : stamps) {
        PersistedSampleRow row;
        row.ts = ts;
        rows.push_back(row);
    }
    return rows;
}

TEST(NearestSample, PicksTheNearestAndOnTiesTheFirstInTheList) {
    const struct {
        std::vector<double> stamps;
        double ts;
        std::size_t index;
    } cases[] = {
        {{1, 3, 5}, 0, 0},
        {{1, 3, 5}, 9, 2},
        {{1, 3, 5}, 3.9, 1},
        {{1, 3, 5}, 4.1, 2},
        {{1, 3, 5}, 4, 1},     // equally near 3 and 5
        {{1, 3, 3, 5}, 3, 1},  // exactly on two rows stamped alike
        // Equally near, and the earlier time is stamped twice: the first of the two.
        {{1, 3, 3, 5}, 4, 1},
        {{1, 3, 3}, 4, 1},  // past the end
        {{2, 2, 2}, 1, 0},
        {{2, 2, 2}, 2, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nearestSampleIndex(rowsAt(c.stamps), c.ts), c.index)
            << ::testing::PrintToString(c.stamps) << " at " << c.ts;
    }
    EXPECT_EQ(nearestSampleIndex({}, 1), std::nullopt);
}

}  // namespace
}  // namespace ordax
