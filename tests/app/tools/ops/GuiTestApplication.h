#pragma once

// One QGuiApplication on the offscreen platform for a whole test program (image plugins and
// fonts need it), made before the first test and kept until the process ends.

#include <QGuiApplication>
#include <QImage>
#include <QString>
#include <ostream>

#include <gtest/gtest.h>

#include "TestSupport.h"

inline std::ostream& operator<<(std::ostream& out, const QString& text) {
    return out << text.toStdString();
}

namespace tavremul::test {

class GuiApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Whatever a test reads or writes in a support folder stays in a private one.
        supportHome_ = new ScopedSupportFolder();
        if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tavremul-tools-test";
        static char* argv[] = {name, nullptr};
        application_ = new QGuiApplication(argc, argv);
    }
    void TearDown() override { delete supportHome_; }

private:
    QGuiApplication* application_ = nullptr;  // lives until the process ends
    ScopedSupportFolder* supportHome_ = nullptr;
};

}  // namespace tavremul::test

namespace tavremul::test {

// One application for the whole program, however many of its files ask for it.
inline ::testing::Environment* guiApplicationEnvironment() {
    static ::testing::Environment* const environment =
        ::testing::AddGlobalTestEnvironment(new GuiApplicationEnvironment);
    return environment;
}

}  // namespace tavremul::test

#define TAVREMUL_GUI_CONCAT_(a, b) a##b
#define TAVREMUL_GUI_CONCAT(a, b) TAVREMUL_GUI_CONCAT_(a, b)

// Each use gets a name of its own: the files of a folder may be compiled as one unit.
#define TAVREMUL_GUI_TEST_APPLICATION                                          \
    [[maybe_unused]] static ::testing::Environment* const TAVREMUL_GUI_CONCAT( \
        tavremulGuiEnvironment, __COUNTER__) = ::tavremul::test::guiApplicationEnvironment()
