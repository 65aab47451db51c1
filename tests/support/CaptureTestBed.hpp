#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "profiling/CaptureExportJournal.hpp"
#include "profiling/CaptureFinalizer.hpp"
#include "support/CaptureFakes.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::test {

// The loop, service and workload of a capture in memory, logging to one call
// log, and a real journal of stopped captures in a temporary folder.
class CaptureTestBed : public ::testing::Test {
  protected:
    // A finaliser over these collaborators that keeps its entries in `journal`.
    std::shared_ptr<CaptureFinalizer> journaledFinalizer() const {
        CaptureFinalizer::Setup setup;
        setup.loop = loop;
        setup.service = service;
        setup.journal = journal;
        return std::make_shared<CaptureFinalizer>(setup);
    }

    CallLog log;
    std::shared_ptr<FakeCaptureLoop> loop = std::make_shared<FakeCaptureLoop>(log);
    std::shared_ptr<FakeCaptureService> service = std::make_shared<FakeCaptureService>(log);
    std::shared_ptr<FakeCaptureWorkload> workload = std::make_shared<FakeCaptureWorkload>(log);
    TemporaryDirectory folder;
    std::shared_ptr<CaptureExportJournal> journal =
        std::make_shared<CaptureExportJournal>(folder / "pending");
};

}  // namespace ordax::test
