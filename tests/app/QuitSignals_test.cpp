// The quit signals' handlers: SIGHUP ignored at start (nohup) stays ignored while the handlers
// are installed and after they are taken down; otherwise it quits like SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include "QtTestApp.h"
#include "app/shell/QuitSignals.h"

TAVREMUL_QT_TEST_APPLICATION;

namespace {

using tavremul::app::QuitSignals;

void (*hangUpHandler())(int) {
    struct sigaction now {};
    ::sigaction(SIGHUP, nullptr, &now);
    return now.sa_handler;
}

TEST(QuitSignals, HangUpIgnoredAtStartStaysIgnored) {
    struct sigaction saved {};
    ::sigaction(SIGHUP, nullptr, &saved);
    for (const auto start : {SIG_IGN, SIG_DFL}) {
        SCOPED_TRACE(start == SIG_IGN ? "ignored" : "default");
        ::signal(SIGHUP, start);
        {
            QuitSignals signals;
            if (start == SIG_IGN)
                EXPECT_EQ(hangUpHandler(), SIG_IGN);
            else
                EXPECT_NE(hangUpHandler(), SIG_DFL);  // the program's own handler
        }
        EXPECT_EQ(hangUpHandler(), start);
    }
    ::sigaction(SIGHUP, &saved, nullptr);
}

}  // namespace
