#pragma once

// SIGTERM, SIGINT and SIGHUP (the end of the session or of the terminal that started it) end
// the application the way its quit item does: the signal handler only writes a byte into a
// pipe, and the GUI thread, woken by it, asks the event loop to quit, so the one stop at quit
// runs (services stopped, background work and the card driver waited for).

#include <QObject>

class QSocketNotifier;

namespace tavremul::app {

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers of SIGTERM, SIGINT and SIGHUP (not of SIGHUP when it is ignored, as
    // under nohup); one instance per process.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // The last signal received (0 for none).
    int received() const { return received_; }

Q_SIGNALS:
    void quitRequested(int signal);

private:
    QSocketNotifier* notifier_ = nullptr;
    int received_ = 0;
    // SIGHUP was ignored when the program started (nohup) and is left so.
    bool hangUpIgnored_ = false;
};

}  // namespace tavremul::app
