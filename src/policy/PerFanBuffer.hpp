#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace ordax::ControlPolicy {

// Working space of one value per fan. A machine has one to three fans, so the
// values live inside the buffer and an evaluation smooths its targets without
// touching the heap; more fans than that spill into an allocation.
class PerFanBuffer {
  public:
    explicit PerFanBuffer(std::size_t size) : size_(size) {
        if (size > inlineCapacity) {
            spilled_.resize(size);
        }
    }

    PerFanBuffer(const PerFanBuffer&) = delete;
    PerFanBuffer& operator=(const PerFanBuffer&) = delete;

    std::span<double> values() {
        return {spilled_.empty() ? inline_.data() : spilled_.data(), size_};
    }
    std::span<const double> values() const {
        return {spilled_.empty() ? inline_.data() : spilled_.data(), size_};
    }
    double& operator[](std::size_t i) { return values()[i]; }
    double operator[](std::size_t i) const { return values()[i]; }
    std::size_t size() const { return size_; }

    // Keeps the first `size` values; never grows.
    void shrinkTo(std::size_t size) { size_ = size < size_ ? size : size_; }

  private:
    static constexpr std::size_t inlineCapacity = 8;
    std::array<double, inlineCapacity> inline_{};
    std::vector<double> spilled_;
    std::size_t size_;
};

}  // namespace ordax::ControlPolicy
