#include "app/OrdaxApplication.hpp"

#include <QApplication>
#include <QSettings>
#include <memory>
#include <string>
#include <vector>

#include "app/AppBuildInfo.hpp"
#include "app/AppCoreFactory.hpp"
#include "app/AppRuntime.hpp"

namespace ordax {

int runOrdaxApplication(QApplication& application) {
    QApplication::setOrganizationName("Ordax");
    QApplication::setApplicationName("Ordax");
    QApplication::setApplicationVersion(kAppShortVersion);

    std::vector<std::string> arguments;
    for (const QString& argument : QApplication::arguments()) {
        arguments.push_back(argument.toStdString());
    }
    QSettings settings;
    AppRuntime runtime(
        AppRuntime::Setup{settings, AppBuildInfo(AppBuildEnvironment::forThisProcess()),
                          std::move(arguments), std::make_shared<ProductCoreFactory>()});
    return application.exec();
}

}  // namespace ordax
