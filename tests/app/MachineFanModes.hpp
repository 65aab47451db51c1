#pragma once

#include <QThread>
#include <QtGlobal>
#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppRuntimeHarness.hpp"
#include "support/SimulatedHardware.hpp"
#include "telemetry_bridge/SMCBridge.hpp"
#include "telemetry_bridge/SMCFanService.hpp"

// What the program tests that watch a simulated machine's fans over a minute share: the fans'
// modes as read, and a wait that reads no more often than a person's eye would.

namespace ordax::test {

// How often the machines are read while a test waits on them.
inline constexpr unsigned long kFanSampleEveryMs = 250;

// Whether each fan of a machine is manual, in fan order; none when the fans cannot be read.
struct FanModes {
    std::vector<bool> manual;

    bool every(bool isManual) const {
        return !manual.empty() &&
               std::all_of(manual.begin(), manual.end(), [&](bool m) { return m == isManual; });
    }
    std::string text() const {
        std::string text;
        for (std::size_t i = 0; i < manual.size(); ++i) {
            text += (i == 0 ? "fan " : ", fan ") + std::to_string(i) +
                    (manual[i] ? " manual" : " automatic");
        }
        return manual.empty() ? "unreadable" : text;
    }
    bool operator==(const FanModes&) const = default;
};

// This process reads a machine through the place it is pointed at, so it is pointed at this one
// for the read.
inline FanModes fanModesOf(const SimulatedHardware& machine) {
    const ScopedHwsimSocket here(machine.socketPath());
    FanModes modes;
    try {
        SMCFanService fans(std::make_shared<SMCBridge>());
        for (const FanLimits& fan : fans.readFans()) {
            modes.manual.push_back(fan.supportsManual);
        }
    } catch (const std::exception&) {
        modes.manual.clear();
    }
    return modes;
}

// What the reads of a machine after some moment showed: each change, and whether every fan read
// automatic from a bound on.
struct AutomaticFansWatch {
    // What one read showed, and when, in ms after the moment.
    struct Reading {
        qint64 atMs = 0;
        FanModes modes;
    };

    explicit AutomaticFansWatch(qint64 boundMs) : boundMs(boundMs) {}

    void read(qint64 atMs, const FanModes& now) {
        if (changes.empty() || changes.back().modes != now) {
            changes.push_back({atMs, now});
        }
        if (atMs < boundMs) {
            return;
        }
        watchedReads += 1;
        lastReadAutomatic = now.every(false);
        if (!lastReadAutomatic && readsNotAutomatic++ == 0) {
            firstNotAutomatic = {atMs, now};
        }
    }

    std::string timeline(const std::string& moment) const {
        std::string text;
        for (const Reading& reading : changes) {
            text += "\n  " + std::to_string(reading.atMs) + " ms after " + moment + ": " +
                    reading.modes.text();
        }
        return text;
    }

    qint64 boundMs;
    // Every change the reads showed, the first read included.
    std::vector<Reading> changes;
    // Reads from the bound on, and those with a fan not automatic, the first of which is kept.
    int watchedReads = 0;
    int readsNotAutomatic = 0;
    Reading firstNotAutomatic;
    bool lastReadAutomatic = false;
};

// Waits for a condition, asking no more often than every kFanSampleEveryMs.
inline bool waitSampling(const std::function<bool()>& done, int patience) {
    return waitUntil(
        [&] {
            if (done()) {
                return true;
            }
            QThread::msleep(kFanSampleEveryMs);
            return false;
        },
        patience);
}

}  // namespace ordax::test
