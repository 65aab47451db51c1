#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/dashboard/FixedViewportTrendSnapshot.hpp"

// The bookkeeping of the chart's label textures, apart from GL: the style a
// label is rasterised in, the key a texture is cached under, the first-in
// first-out cache and the pixel size of a label image.

namespace ordax {

// One x-axis label to draw: its text, its frame in view points (origin top
// left) and its opacity.
struct FixedViewportTrendLabelSprite {
    std::string text;
    ViewRect frame;
    float opacity = 1;
};

struct LabelTextureStyleKey {
    // The backing scale x 100 and the colour components x 255, each rounded:
    // a new scale or colour rasterises every label again.
    std::int64_t scale = 0;
    std::int64_t red = 0;
    std::int64_t green = 0;
    std::int64_t blue = 0;
    std::int64_t alpha = 0;

    static LabelTextureStyleKey make(double backingScale, TrendColor color);
    bool operator==(const LabelTextureStyleKey&) const = default;
};

struct LabelTextureKey {
    std::string text;
    LabelTextureStyleKey style;

    bool operator==(const LabelTextureKey&) const = default;
};

struct LabelTextureKeyHash {
    std::size_t operator()(const LabelTextureKey& key) const;
};

// Pixel size of a label image: the text size in points rounded up, times the
// scale, rounded up again and at least one pixel.
struct LabelImageSize {
    int width = 1;
    int height = 1;
};
LabelImageSize labelImageSize(double textWidthPoints, double textHeightPoints, double scale);

// First in, first out: using an entry does not move it, storing under a key
// already present keeps its place; past the limit the oldest go.
template <class Value>
class LabelTextureCache {
  public:
    static constexpr std::size_t limit = 64;

    Value* find(const LabelTextureKey& key) {
        const auto found = entries_.find(key);
        return found == entries_.end() ? nullptr : &found->second;
    }

    void store(const LabelTextureKey& key, Value value) {
        if (entries_.find(key) == entries_.end()) {
            order_.push_back(key);
        }
        entries_.insert_or_assign(key, std::move(value));
        while (order_.size() > limit) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

    void clear() {
        entries_.clear();
        order_.clear();
    }

    std::size_t size() const { return entries_.size(); }
    const std::deque<LabelTextureKey>& order() const { return order_; }

  private:
    std::unordered_map<LabelTextureKey, Value, LabelTextureKeyHash> entries_;
    std::deque<LabelTextureKey> order_;
};

}  // namespace ordax
