#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace ordax::test {

// An X server of the test's own: its windows meet no other test, and it can be
// killed under the program.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        // The server picks a free display number and writes it to its output.
        server_.start("Xvfb",
                      {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!server_.waitForStarted(30'000)) {
            return;
        }
        QElapsedTimer waited;
        waited.start();
        while (!server_.canReadLine() && server_.state() == QProcess::Running &&
               waited.elapsed() < 60'000) {
            server_.waitForReadyRead(1000);
        }
        const QString number = QString::fromUtf8(server_.readLine()).trimmed();
        if (!number.isEmpty()) {
            name_ = QStringLiteral(":") + number;
        }
    }
    ~PrivateDisplay() { kill(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Empty when Xvfb could not be started.
    const QString& name() const { return name_; }
    // As when the server crashes or the session ends: no goodbye to its clients.
    void kill() {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished(10'000);
        }
    }

    // Runs a Python script that acts on windows (press-keys, close-window …) on this display,
    // and waits for its end.
    void runScript(const QString& script, const QStringList& arguments) const {
        QProcess act;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DISPLAY", name_);
        act.setProcessEnvironment(environment);
        act.start("python3", QStringList{script} + arguments);
        act.waitForFinished(30'000);
    }

  private:
    QProcess server_;
    QString name_;
};

}  // namespace ordax::test
