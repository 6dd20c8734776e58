/*
 * Turns termination signals into an ordinary quit of the event loop. The handler runs where almost
 * no call is allowed, so it only passes the signal number through a pipe; the notifier then does
 * the rest on the object's thread.
 */
#include "app/shell/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace tavremul::app {

namespace {

int pipeEnds[2] = {-1, -1};

void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // The pipe does not block: when it is full the byte is dropped, but those already waiting
    // still wake the notifier.
    [[maybe_unused]] ssize_t n = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // Without a pipe no handler is installed, and the signals keep their existing actions.
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        // Drains the pipe, so SIGINT followed by SIGTERM before the wake-up gives one quit, with
        // SIGTERM reported.
        unsigned char byte = 0;
        while (::read(pipeEnds[0], &byte, 1) == 1) received_ = byte;
        Q_EMIT quitRequested(received_);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Started under nohup (SIGHUP ignored): the terminal going away must not end the program.
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler == SIG_IGN)
        hangUpIgnored_ = true;
    else
        ::sigaction(SIGHUP, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (!hangUpIgnored_) ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace tavremul::app
