#include "app/OrdaxApplication.hpp"

#include <QApplication>
#include <QSettings>

#include "app/AppBuildInfo.hpp"
#include "app/AppPresentationStore.hpp"
#include "app/LiveDashboardStore.hpp"

namespace ordax {

int runOrdaxApplication(QApplication& application) {
    QApplication::setOrganizationName("Ordax");
    QApplication::setApplicationName("Ordax");
    QApplication::setApplicationVersion(kAppShortVersion);

    QSettings settings;
    const AppBuildInfo buildInfo(AppBuildEnvironment::forThisProcess());
    AppPresentationStore presentation(settings);
    LiveDashboardStore live(buildInfo.initialBuildVersionLabel());
    return application.exec();
}

}  // namespace ordax
