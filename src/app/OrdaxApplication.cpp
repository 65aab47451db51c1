#include "app/OrdaxApplication.hpp"

#include <QApplication>
#include <QSettings>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppBuildInfo.hpp"
#include "app/AppCoreFactory.hpp"
#include "app/AppLifecycleController.hpp"
#include "app/AppRuntime.hpp"
#include "app/AppUpdater.hpp"
#include "app/ApplicationCommands.hpp"
#include "app/DashboardWindow.hpp"
#include "app/ExitHandBack.hpp"
#include "app/SingleInstance.hpp"
#include "app/StopSignalListener.hpp"
#include "app/dashboard/DashboardTrendCard.hpp"
#include "app/dashboard/DashboardView.hpp"

namespace ordax {

int runOrdaxApplication(QApplication& application, const platform::StopSignals* stopSignals) {
    QApplication::setOrganizationName("Ordax");
    QApplication::setApplicationName("Ordax");
    QApplication::setApplicationVersion(kShortVersion);
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    if (instance.claim() == SingleInstance::Claim::taken) {
        // Whether or not the running one answers, this launch is done: a
        // second controller of the same fans would only fight the first.
        instance.askOwnerToShowDashboard();
        return 0;
    }

    std::vector<std::string> arguments;
    for (const QString& argument : QApplication::arguments()) {
        arguments.push_back(argument.toStdString());
    }
    QSettings settings;
    AppRuntime runtime(
        AppRuntime::Setup{settings, AppBuildInfo(AppBuildEnvironment::forThisProcess()),
                          std::move(arguments), std::make_shared<ProductCoreFactory>()});
    // Made right after the runtime, so that it covers everything made later as
    // it goes: a display lost while the window is torn down still hands back.
    ExitHandBack exitHandBack([&runtime, &settings] {
        runtime.handBack();
        settings.sync();
    });
    PackageManagedUpdater updater(settings, kShortVersion, kBuildNumber);
    ApplicationCommands commands(updater);

    // Made after everything it shows, so gone before it: the window shows the
    // runtime's stores and both menus offer the commands above.
    AppLifecycleController lifecycle(settings);
    lifecycle.setDashboardViewBuilt(
        [&runtime](DashboardView& view) { installTrendCard(view, runtime); });
    lifecycle.configure(runtime);
    lifecycle.clearLegacyWindowFrameDefaults();

    QObject::connect(&instance, &SingleInstance::showDashboardRequested, &lifecycle,
                     &AppLifecycleController::showDashboardWindow);
    lifecycle.setApplicationActions(commands.actions());
    lifecycle.installStatusItem();
    lifecycle.showDashboardWindow();
    std::optional<StopSignalListener> stopListener;
    if (stopSignals != nullptr) {
        stopListener.emplace(*stopSignals);
    }
    const int status = application.exec();
    exitHandBack.ending(status);
    // Every way out comes here (Quit, the shortcut, a closed window without a
    // tray, a stop signal): the fans go back before anything is waited for.
    runtime.handBack();
    if (runtime.finalizationUnderWay()) {
        // An export of a long capture takes minutes; its journal entry has it
        // finished at the next launch, as after a kill.
        exitHandBack.endNow(status);
    }
    return status;
}

}  // namespace ordax
