/*
 * Builds the key a label's texture is cached under and works out the pixel size of its image.
 * Scale and colour become integers before they are compared or hashed, so tiny float differences
 * do not lead to a new texture.
 */
#include "app/dashboard/TrendLabelTextures.hpp"

#include <algorithm>
#include <functional>

namespace ordax {

namespace {

// llround has no defined result for NaN or infinity, so both become 0.
std::int64_t rounded(double value) {
    return std::isfinite(value) ? std::llround(value) : 0;
}

void combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

LabelTextureStyleKey LabelTextureStyleKey::make(double backingScale, TrendColor color) {
    return {rounded(backingScale * 100), rounded(color.red * 255.0), rounded(color.green * 255.0),
            rounded(color.blue * 255.0), rounded(color.alpha * 255.0)};
}

std::size_t LabelTextureKeyHash::operator()(const LabelTextureKey& key) const {
    std::size_t seed = std::hash<std::string>{}(key.text);
    for (const std::int64_t field :
         {key.style.scale, key.style.red, key.style.green, key.style.blue, key.style.alpha}) {
        combine(seed, std::hash<std::int64_t>{}(field));
    }
    return seed;
}

LabelImageSize labelImageSize(double textWidthPoints, double textHeightPoints, double scale) {
    const auto side = [scale](double points) {
        // Two roundings: 10.2 points at scale 1.5 become 11, then 16.5, then 17 pixels.
        const double pixels = std::ceil(std::ceil(points) * scale);
        return std::isfinite(pixels) ? static_cast<int>(std::clamp(pixels, 1.0, 16384.0)) : 1;
    };
    return {side(textWidthPoints), side(textHeightPoints)};
}

}  // namespace ordax
