#include "platform/process_info/ProcessInfo.hpp"

#include <optional>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

namespace ordax::platform {
namespace {

TEST(ProcessorCountFromList, CountsEveryRangeAndSingleProcessor) {
    struct Case {
        std::string_view list;
        std::optional<std::int64_t> count;
    };
    const Case cases[] = {
        {"0\n", 1},
        {"0-7\n", 8},
        {"0-7", 8},
        {"0,2-5,7\n", 6},
        {"0-3,8-11\n", 8},
        // Anything else is no list: the caller asks the system instead.
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"7-0\n", std::nullopt},
        {"0-\n", std::nullopt},
        {"0,,1\n", std::nullopt},
        {"0-3,\n", std::nullopt},
        {"a-b\n", std::nullopt},
        {"-1\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(processorCountFromList(c.list), c.count) << '"' << c.list << '"';
    }
}

// Read again from the file kept open, the count must stay what the system itself reports.
TEST(ActiveProcessorCount, AgreesWithTheSystemAtEveryCall) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(activeProcessorCount(), ::sysconf(_SC_NPROCESSORS_ONLN));
    }
}

}  // namespace
}  // namespace ordax::platform
