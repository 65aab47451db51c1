#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "shared/Json.hpp"

namespace ordax::test {

// A strict reader must refuse the record when any key its writer wrote is
// missing or null, at the top level and inside nested objects. Keys listed as
// tolerant, and nested objects listed as maps, are not checked.
template <class Record>
void expectEveryKeyRequired(const Json& written, std::initializer_list<std::string> tolerant = {},
                            std::initializer_list<std::string> maps = {}) {
    auto listed = [](std::initializer_list<std::string> list, const std::string& key) {
        return std::find(list.begin(), list.end(), key) != list.end();
    };
    for (const auto& [key, value] : written.items()) {
        if (listed(tolerant, key)) {
            continue;
        }
        Json missing = written;
        missing.erase(key);
        EXPECT_THROW((void)missing.get<Record>(), JSONDecodingError) << "without " << key;
        Json null = written;
        null[key] = nullptr;
        EXPECT_THROW((void)null.get<Record>(), JSONDecodingError) << key << " null";
        if (value.is_object() && !listed(maps, key)) {
            for (const auto& [inner, _] : value.items()) {
                Json nested = written;
                nested[key].erase(inner);
                EXPECT_THROW((void)nested.get<Record>(), JSONDecodingError)
                    << "without " << key << "." << inner;
            }
        }
    }
}

}  // namespace ordax::test
