#pragma once

#include <random>
#include <span>
#include <string>
#include <vector>

namespace ordax::test {

// Copies of a text with one to three random edits each (a piece inserted, a few bytes erased, or
// a few bytes replaced by a piece), from a fixed seed so a failure replays.
inline std::vector<std::string> damagedTexts(const std::string& original,
                                             std::span<const std::string> pieces, int count) {
    std::mt19937 random(20260325);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(count));
    for (int round = 0; round < count; ++round) {
        std::string text = original;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int edit = 0; edit < edits; ++edit) {
            const std::size_t at = random() % (text.size() + 1);
            const std::string& piece = pieces[random() % pieces.size()];
            switch (random() % 3) {
                case 0:
                    text.insert(at, piece);
                    break;
                case 1:
                    text.erase(at, 1 + random() % 8);
                    break;
                default:
                    text.replace(at, 1 + random() % 4, piece);
                    break;
            }
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace ordax::test
