#pragma once

// The application object of the shell's tests: one QApplication on the offscreen platform for
// the whole test program, made before the first test with a private support folder, and a
// bounded wait that keeps the event loop turning (queued calls from workers arrive through it).

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <ostream>

#include <QRect>
#include <QSize>
#include <QString>

#include <gtest/gtest.h>

#include "TestSupport.h"

// Qt values in test messages.
inline std::ostream& operator<<(std::ostream& out, const QString& text) {
    return out << text.toStdString();
}
inline std::ostream& operator<<(std::ostream& out, const QSize& size) {
    return out << size.width() << "x" << size.height();
}
inline std::ostream& operator<<(std::ostream& out, const QRect& rect) {
    return out << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
}

namespace tavremul::test {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Whatever a test writes without a support folder of its own stays in a private one.
        supportHome_ = new ScopedSupportFolder();
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tavremul-test";
        static char* argv[] = {name, nullptr};
        application_ = new QApplication(argc, argv);
    }
    void TearDown() override { delete supportHome_; }

private:
    QApplication* application_ = nullptr;  // lives until the process ends
    ScopedSupportFolder* supportHome_ = nullptr;
};

// Turns the event loop until `done` holds or `ms` milliseconds have passed; whether it held.
// Between turns the thread sleeps in the event loop until an event comes or a short tick passes
// (a condition a worker sets without posting anything is seen on the next tick): a waiting test
// must leave the processor to the work it waits for, which on a small machine shares its cores.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        // What those events posted in turn (a new child widget shows on the next turn).
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // The turn that made `done` true may have ended before what it posted (a new child widget
    // shows on the next turn): on a loaded machine, the caller would see the widget unshown.
    QCoreApplication::sendPostedEvents();
    return true;
}

}  // namespace tavremul::test

namespace tavremul::test {

// One application for the whole program, however many of its files ask for it.
inline ::testing::Environment* qtApplicationEnvironment() {
    static ::testing::Environment* const environment =
        ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);
    return environment;
}

}  // namespace tavremul::test

#define TAVREMUL_TEST_CONCAT_(a, b) a##b
#define TAVREMUL_TEST_CONCAT(a, b) TAVREMUL_TEST_CONCAT_(a, b)

// Named by every test file that needs the application. The files of a folder share one test
// program and may be compiled as one unit, so each use gets a name of its own.
#define TAVREMUL_QT_TEST_APPLICATION                                            \
    [[maybe_unused]] static ::testing::Environment* const TAVREMUL_TEST_CONCAT( \
        tavremulQtEnvironment, __COUNTER__) = ::tavremul::test::qtApplicationEnvironment()
