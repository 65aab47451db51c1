#include "QtTestApplication.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <cstdlib>
#include <memory>

namespace ordax::test {

namespace {

class QtApplicationEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        const bool display =
            std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            // A display that cannot be reached (an Xvfb too busy to accept one
            // more client) falls back to drawing off screen instead of aborting
            // the whole program; tests that need a real display skip then.
            ::setenv("QT_QPA_PLATFORM", display ? "xcb;offscreen" : "offscreen", 1);
        }
        // Mesa's GL libraries are unloaded when the last context of a display
        // goes, and what their option tables strdup'ed stays behind unreachable:
        // kept loaded for the whole run, the leak checker sees only our own leaks.
        for (const char* library : {"libGLX_mesa.so.0", "libEGL_mesa.so.0",
                                    "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
            ::dlopen(library, RTLD_NOW | RTLD_NODELETE);
        }
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setFont(QFont(kTestFontFamily, 10));
    }

    void TearDown() override { application_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "OrdaxAppTests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

// Registered before main() runs the tests; gtest owns and deletes it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

bool hasRealDisplay() {
    return QGuiApplication::platformName() != QStringLiteral("offscreen");
}

}  // namespace ordax::test
