#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "profiling/ProfilingService.hpp"
#include "shared/Clock.hpp"
#include "shared/EventRing.hpp"
#include "store/SQLiteConnection.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// A capture database in a temporary folder with a profiling service on it, a
// manual clock, the service's event ring and a raw connection for arranging
// and inspecting rows.
class ProfilingTestDatabase {
  public:
    // 2026-03-25T02:24:33Z.
    static constexpr double kStartUnixSeconds = 1774405473.0;

    TemporaryDirectory folder;
    std::filesystem::path path = folder / "capture" / "ordax.sqlite";
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(dateFromUnixSeconds(kStartUnixSeconds));
    std::shared_ptr<EventRing> ring = std::make_shared<EventRing>(160, 300.0, clock);
    ProfilingService service{ring, path, clock};

    // Opened on first use, after the service has created the file.
    const SQLiteConnection& db();

    void execute(const std::string& sql);
    std::int64_t count(const std::string& table);
    std::vector<std::string> eventMessages();

    // A samples row as the live store writes it, with a probe row when the
    // sample carries probes; answers the sample's id.
    std::int64_t insertSample(const TelemetrySample& sample, ControlMode mode = ControlMode::quiet);
    std::int64_t insertSample(double ts);

    // Every row of every table, as text: equal dumps mean nothing changed.
    std::vector<std::string> contentDump();

    // A run row written directly, open when endedAt is absent.
    std::int64_t insertRun(double startedAt, std::optional<double> endedAt,
                           const std::string& modelID = "background-capture",
                           std::optional<std::int64_t> id = std::nullopt);

  private:
    std::unique_ptr<SQLiteConnection> db_;
};

}  // namespace ordax::test
