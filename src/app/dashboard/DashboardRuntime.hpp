#pragma once

#include <QObject>

#include "shared/ControlMode.hpp"

class QSettings;

namespace ordax {

class AppPresentationStore;
class CaptureCard;
class LiveDashboardStore;

// What the dashboard reads of the application that shows it, and the one thing it writes (the
// cooling preference). The application's runtime provides it; the dashboard knows nothing else of
// the application. Main thread only.
class DashboardRuntime : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

    virtual ControlMode mode() const = 0;
    // Persists the mode and hands it to the control loop; modeChanged follows.
    virtual void setMode(ControlMode mode) = 0;
    virtual AppPresentationStore& presentation() = 0;
    virtual LiveDashboardStore& live() = 0;
    virtual QSettings& settings() = 0;
    // Shows the capture state on the card from now on, and sends the card's requests on.
    virtual void bindCaptureCard(CaptureCard& card) = 0;

  signals:
    void modeChanged(ordax::ControlMode mode);
};

}  // namespace ordax
