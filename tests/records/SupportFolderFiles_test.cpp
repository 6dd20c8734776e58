// Every store that writes into the support folder, together: the folder is private (also one
// that existed before, open to others) and each file in it is private from its creation, whatever
// the process's umask.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "foundation/Localization.h"
#include "foundation/SupportFolder.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "records/SigningHistory.h"
#include "records/UsageStatistics.h"
#include "smartcard/CardSelection.h"
#include "smartcard/CertificateReminder.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(SupportFolderFiles, EveryStoreWritesPrivateFilesIntoAPrivateFolder) {
    test::ScopedSupportFolder support;
    fs::create_directories(support.folder());
    ASSERT_EQ(::chmod(support.folder().c_str(), 0755), 0);
    const mode_t previousMask = ::umask(022);

    const std::string language = AppLanguage::resolved().code;
    AppLanguage::set(language == "tr" ? "en" : "tr");
    SignatureAppearance appearance;
    appearance.save();
    SignatureAppearance::saveHandSignature(toBytes(std::string("\x89PNG not really")));
    UsageStatistics::resetForTesting();
    UsageStatistics::increment("pdf");
    SigningHistory::resetForTesting();
    SigningHistory::add(SigningHistory::makeEntry("a.pdf", "a_imzali.pdf", "PAdES", "elle"));
    CardSelection::setSelectedSerial(std::string("1234"));
    CertificateReminder::write({{"1234", {}}});
    AppLanguage::set(language);
    ::umask(previousMask);

    EXPECT_EQ(modeOf(support.folder()), 0700u);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(support.folder())) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_TRUE(entry.is_regular_file());
        EXPECT_EQ(modeOf(entry.path()), 0600u);
        ++files;
    }
    // language.txt, imza-gorunumu.json, el-imza.png, istatistik.dat, gecmis.json,
    // secili-kart.txt, certificate-reminders.tsv
    EXPECT_EQ(files, 7);
    SigningHistory::resetForTesting();
    UsageStatistics::resetForTesting();
    CardSelection::setSelectedSerial(std::nullopt);
}

}  // namespace
}  // namespace tavremul
