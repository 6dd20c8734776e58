#pragma once

// The GoogleTest tests of the pages need a Qt application (fonts for the reports, the event loop
// for the verification state's queued results) but no window: one QApplication for the whole
// test program, made before the first test and gone after the last.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace tavremul::test {

class QtApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = std::make_unique<QApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    inline static char name_[] = "pages_test";
    inline static char* argv_[] = {name_, nullptr};
    inline static int argc_ = 1;
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace tavremul::test
