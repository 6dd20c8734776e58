#pragma once

// What every GoogleTest program of the pages runs in: one Qt application without windows (fonts
// for the reports, the event loop for the verification state's queued results), a support
// folder of its own and Turkish as the interface language; made before the first test, gone
// after the last.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "records/UsageStatistics.h"

namespace tavremul::test {

class PagesTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        app_ = std::make_unique<QApplication>(argc_, argv_);
        support_ = std::make_unique<ScopedSupportFolder>();
        AppLanguage::resetForTesting();
        AppLanguage::set("tr");
    }
    void TearDown() override {
        AppLanguage::resetForTesting();
        UsageStatistics::resetForTesting();
        support_.reset();
        app_.reset();
    }

private:
    inline static char name_[] = "pages_test";
    inline static char* argv_[] = {name_, nullptr};
    inline static int argc_ = 1;
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<ScopedSupportFolder> support_;
};

inline ::testing::Environment* const pagesTestEnvironment =
    ::testing::AddGlobalTestEnvironment(new PagesTestEnvironment);

}  // namespace tavremul::test
