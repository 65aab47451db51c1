#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/AppBuildInfo.hpp"
#include "app/AppCoreFactory.hpp"
#include "app/CaptureCoordinator.hpp"
#include "app/LaunchOptions.hpp"
#include "app/NotificationCoordinator.hpp"
#include "app/PendingLoopCommands.hpp"
#include "app/dashboard/AppPresentationStore.hpp"
#include "app/dashboard/DashboardRuntime.hpp"
#include "app/dashboard/LiveDashboardStore.hpp"
#include "control_loop/ControlLoop.hpp"
#include "shared/EventRing.hpp"
#include "shared/Json.hpp"

class QSettings;

namespace ordax {

class CoreTaskQueue;
class ExternalControlListener;
class FileRevealer;
class ProfilingService;

// The one runtime object: it builds every core object once, starts the control
// loop, feeds each tick to the capture coordinator and the live dashboard store,
// seeds the loop from the machine's learnt state at start-up, keeps the control mode in
// step between the user, the settings and the loop, takes mode and cooldown
// requests from other programs when launched to allow it, and turns selected
// runtime events into desktop notifications. Main thread only.
//
// Calls into the core (the loop, the helper) run on a queue thread of their own
// and hand their results back to the main thread: the main thread never waits
// for the core, and the loop's thread only posts.
class AppRuntime final : public DashboardRuntime {
    Q_OBJECT

  public:
    static constexpr const char* modeKey = "ordax.control.mode";
    static constexpr std::int64_t eventRingCapacity = 160;
    static constexpr double eventRingRetentionSeconds = 300;

    struct Setup {
        QSettings& settings;
        AppBuildInfo buildInfo;
        // The program's argument list, launch flags among it.
        std::vector<std::string> arguments;
        std::shared_ptr<AppCoreFactory> factory;
        QDBusConnection bus = QDBusConnection::sessionBus();
        QString notificationService = NotificationCoordinator::desktopNotificationService;
    };

    // Builds everything and queues the start-up work; never fails.
    explicit AppRuntime(Setup setup, QObject* parent = nullptr);
    // Hands the fans back first, then ends the queues (waiting for the call
    // under way on each). The mode stays saved; a capture under way is left
    // open, to be recovered at the next start.
    ~AppRuntime() override;

    // Stops the control loop, which hands every fan back to the system whichever
    // controller wrote it, and stops listening to other programs; nothing starts
    // the loop again afterwards. The first step of every way out, taken before
    // anything else is waited for; taking it again changes nothing.
    void handBack();
    // A stopped capture is being exported, packed or pruned: waiting for the
    // queues would wait for that.
    bool finalizationUnderWay() const;

    ControlMode mode() const override { return mode_; }
    // Writes the setting, always, and switches the loop; returns before the loop
    // has. Requests that pile up meanwhile reach the loop as the newest one.
    void setMode(ControlMode mode) override;

    AppPresentationStore& presentation() override { return *presentation_; }
    // The user's settings, shared with the views that keep their own keys there.
    QSettings& settings() override { return settings_; }
    LiveDashboardStore& live() override { return *live_; }
    void bindCaptureCard(CaptureCard& card) override;
    CaptureCoordinator& capture() { return *capture_; }
    ProfilingService& profilingService() { return *profilingService_; }
    ControlLoop& controlLoop() { return *controlLoop_; }
    EventRing& eventRing() { return *eventRing_; }
    FanController& fanController() { return *fanController_; }
    NotificationCoordinator& notifications() { return *notifications_; }
    const LaunchOptions& launchOptions() const { return options_; }
    bool acceptsExternalModeControl() const { return acceptsExternalModeControl_; }
    const std::string& buildIdentitySummary() const { return buildIdentitySummary_; }
    // Whether the external-control notifications are being received.
    bool observesExternalControl() const;

    // The persisted mode; anything but one of the four raw values is systemAuto.
    static ControlMode restoredMode(const QSettings& settings);
    static void persistMode(QSettings& settings, ControlMode mode);

    // Notifies the user of the newest runtime event when it is one of the
    // three alerts; each event is looked at once.
    void handleAlerts(const std::optional<RuntimeEvent>& event);
    // The text inside the message's last pair of parentheses, or "fan control
    // path unavailable".
    static std::string fallbackAlertReason(const std::string& message);

    // No core call queued or under way and nothing posted to the main thread
    // waiting; for tests that let the runtime settle.
    bool idle() const;

  private:
    struct CoreReadings {
        ControlMode mode = ControlMode::systemAuto;
        ControlStatus status = ControlStatus::automatic;
        ControlAuthorityState authority = ControlAuthorityState::system;
        std::optional<ControlDecision> previewDecision;
        GPUClockWindowAnalysisConfig gpuConfig;
    };

    void assignMode(ControlMode mode);
    void applyVisibilityGate(DashboardWindowVisibility visibility);
    void runStartup();
    void recordBuildIdentity();
    void seedAdaptiveState();
    void restorePersistedModeIfNeeded(ControlMode persisted);
    void showLoopState(ControlStatus status, ControlAuthorityState authority,
                       const std::vector<RuntimeEvent>& recent, bool clearPreview);
    // Queues one task that gives the loop what pendingLoopCommands_ holds.
    void postLoopCommands();
    void installExternalModeObserver();
    void receiveExternalNotification(const std::string& name, const Json& userInfo);
    void feedTick(std::shared_ptr<const TelemetrySample> sample,
                  std::optional<ControlDecision> decision, const ThrottleAssessment& assessment);
    void refreshFromTick(const TelemetrySample& sample,
                         const std::optional<ControlDecision>& decision,
                         const ThrottleAssessment& assessment,
                         const std::optional<RuntimeEvent>& latestEvent,
                         const std::vector<RuntimeEvent>& recentEvents,
                         const CoreReadings& readings);

    QSettings& settings_;
    const AppBuildInfo buildInfo_;
    const LaunchOptions options_;
    std::shared_ptr<AppCoreFactory> factory_;
    QDBusConnection bus_;
    std::shared_ptr<const Clock> clock_;
    // Tasks posted to the main thread check this first: a task may outlive the runtime.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::unique_ptr<NotificationCoordinator> notifications_;
    std::optional<Uuid> lastNotifiedEventID_;
    std::string buildIdentitySummary_ = "app unknown (unknown), backend unknown, helper unknown";
    ControlMode mode_ = ControlMode::systemAuto;
    std::unique_ptr<AppPresentationStore> presentation_;
    std::unique_ptr<LiveDashboardStore> live_;
    std::shared_ptr<FanController> fanController_;
    bool acceptsExternalModeControl_ = false;
    std::shared_ptr<EventRing> eventRing_;
    std::shared_ptr<ProfilingService> profilingService_;
    std::shared_ptr<ControlLoop> controlLoop_;
    std::unique_ptr<FileRevealer> revealer_;
    std::unique_ptr<CaptureCoordinator> capture_;
    std::unique_ptr<ExternalControlListener> externalControl_;
    PendingLoopCommands pendingLoopCommands_;
    // Written and read on the queue's thread only.
    std::optional<Uuid> subscriptionID_;
    // Held while the loop is started, so that a hand-back on the main thread
    // either comes after the start and stops it, or keeps it from starting.
    std::mutex loopStartGate_;
    bool handedBack_ = false;
    // Last, so that it goes first: nothing runs on the core once the rest is gone.
    std::unique_ptr<CoreTaskQueue> core_;
};

}  // namespace ordax
