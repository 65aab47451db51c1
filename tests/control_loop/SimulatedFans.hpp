#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "shared/FanLimits.hpp"

namespace ordax::test {

// Two fans; both sides act on them (the helper through its SMC). What holds a fan is kept beside
// it, so that what Ordax reports can be compared with the fans themselves.
class SimulatedFans {
  public:
    struct Fan {
        bool manual = false;
        double target = 2000;
        // Manual by a write of Ordax (this run's, or one a killed run left).
        bool heldByOrdax = false;
    };

    std::vector<Fan> fans{2};
    bool readingsVanish = false;

    std::vector<FanLimits> read() const {
        std::vector<FanLimits> found;
        if (readingsVanish) {
            return found;
        }
        for (std::size_t i = 0; i < fans.size(); ++i) {
            const double target = fans[i].manual ? fans[i].target : 2000;
            found.push_back(FanLimits{static_cast<std::int64_t>(i), 1200, 6000, target, target,
                                      fans[i].manual});
        }
        return found;
    }
    Fan* fan(std::int64_t id) {
        return id >= 0 && static_cast<std::size_t>(id) < fans.size()
                   ? &fans[static_cast<std::size_t>(id)]
                   : nullptr;
    }
    bool allAutomatic() const {
        return std::none_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
    bool allManual() const {
        return std::all_of(fans.begin(), fans.end(), [](const Fan& f) { return f.manual; });
    }
    bool ordaxHolds() const {
        return std::any_of(fans.begin(), fans.end(),
                           [](const Fan& f) { return f.manual && f.heldByOrdax; });
    }

    // The changes, each with whether its answer reached Ordax. `heard`: the
    // time it did; absent when nothing answered it (the helper acted on its
    // own), in which case Ordax learns of it with its next answered read.
    // `byOrdax`: a write of Ordax's, not another client's of the helper.
    void setManual(std::int64_t id, bool manual, std::optional<double> heard, double now,
                   bool byOrdax = true) {
        if (Fan* found = fan(id)) {
            const auto before = truth();
            found->manual = manual;
            found->heldByOrdax = manual && byOrdax;
            changed(before, heard, now);
        }
    }
    void setTarget(std::int64_t id, double rpm) {
        if (Fan* found = fan(id)) {
            found->target = rpm;
        }
    }
    void resetAll(std::optional<double> heard, double now) {
        const auto before = truth();
        for (Fan& each : fans) {
            each.manual = false;
            each.heldByOrdax = false;
        }
        changed(before, heard, now);
    }
    // Fans a killed run of Ordax left manual: held by a write of Ordax that
    // this run learns of with its first answered read.
    void leftManualByAKilledRun() {
        for (Fan& each : fans) {
            each.manual = true;
            each.target = 5200;
            each.heldByOrdax = true;
        }
        heardAt_.reset();
    }
    // Ordax had an answered read: it can see the fans as they are.
    void readAnswered(double now) {
        if (!heardAt_) {
            heardAt_ = now;
        }
    }
    // When the fans' present state reached Ordax: since then what it reports
    // is due to agree with them. Absent while it has not.
    std::optional<double> heardAt() const { return heardAt_; }

  private:
    struct Truth {
        bool allAutomatic;
        bool allManual;
        bool ordaxHolds;
        bool operator==(const Truth&) const = default;
    };
    Truth truth() const { return {allAutomatic(), allManual(), ordaxHolds()}; }
    void changed(const Truth& before, std::optional<double> heard, double) {
        if (truth() == before) {
            return;
        }
        heardAt_ = heard;
    }

    std::optional<double> heardAt_ = 0.0;
};

}  // namespace ordax::test
