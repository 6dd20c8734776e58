// What the document-tools page and the settings alerts show for a failure: in Turkish and in
// English, never a text key, never the C library's words (which follow the process locale) and
// never the engine's English descriptions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>

#include "QtTestApp.h"
#include "TestSupport.h"
#include "app/desktop/LoginItem.h"
#include "app/model/ErrorText.h"
#include "app/tools/page/ToolsModel.h"
#include "foundation/Localization.h"
#include "foundation/SafeExtraction.h"
#include "foundation/ZipPackage.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "smartcard/CardError.h"
#include "tools/core/ToolError.h"

// Each failure is thrown for real, caught as an exception_ptr and given to both
// ToolsModel::describe and app::errorText, whose results must be equal. The table supplies the
// exact wording per language and a fragment of the original message that must not leak through.
// The interface language is shared by the whole process, so every test sets it before raising
// anything, and the fixture puts Turkish back afterwards.
TAVREMUL_QT_TEST_APPLICATION;

using namespace tavremul;
namespace fs = std::filesystem;

namespace {

// Catches everything, including the thrown int in the table, which is no std::exception. Returns
// null if raise comes back without throwing.
std::exception_ptr thrown(const std::function<void()>& raise) {
    try {
        raise();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The path includes a folder, while the expected texts name just “Sözleşme.pdf”, so these cases
// also pin that the folder is left out.
fs::filesystem_error fileError(int err) {
    return fs::filesystem_error("cannot open", fs::path("/belgeler/Sözleşme.pdf"),
                                std::error_code(err, std::generic_category()));
}

// One failure with its expected wording. A null text means that the exact wording is not compared
// for that language; the general checks still apply.
struct ErrorCase {
    const char* name;
    // A function rather than a stored exception, so the error is built anew on each use. Errors
    // made from a text key take their message at that moment and would otherwise stay in the first
    // language.
    std::function<void()> raise;
    const char* turkish;  // the tools page's text
    const char* english;
    const char* libraryText;  // what must not show ("" for none)
};

// Wordings are written out here instead of being looked up by key, so a changed or missing
// translation makes the test fail.
const std::vector<ErrorCase>& errorCases() {
    static const std::vector<ErrorCase> cases = {
        {"permission", [] { throw fileError(EACCES); },
         "“Sözleşme.pdf” dosyası okunamadı ya da yazılamadı (izin yok).",
         "The file “Sözleşme.pdf” could not be read or written (permission denied).",
         "Permission denied"},
        {"not a folder", [] { throw fileError(ENOTDIR); },
         "“Sözleşme.pdf” dosyası okunamadı ya da yazılamadı (yoldaki bir öğe klasör değil).",
         "The file “Sözleşme.pdf” could not be read or written (a part of the path is not a "
         "folder).",
         "Not a directory"},
        {"disk full", [] { throw fileError(ENOSPC); },
         "“Sözleşme.pdf” dosyası okunamadı ya da yazılamadı (diskte yer kalmadı).",
         "The file “Sözleşme.pdf” could not be read or written (the disk is full).",
         "No space left"},
        {"file too large", [] { throw fileError(EFBIG); },
         "“Sözleşme.pdf” dosyası okunamadı ya da yazılamadı (dosya çok büyük).",
         "The file “Sözleşme.pdf” could not be read or written (the file is too large).",
         "File too large"},
        {"errno without words", [] { throw fileError(EXDEV); },
         "“Sözleşme.pdf” dosyası okunamadı ya da yazılamadı (sistem hata kodu 18).",
         "The file “Sözleşme.pdf” could not be read or written (system error code 18).",
         "cross-device"},
        {"system error without a file",
         [] { throw std::system_error(std::error_code(ENOENT, std::generic_category()), "x"); },
         "Bir sistem işlemi başarısız oldu (dosya ya da klasör yok).",
         "A system operation failed (no such file or folder).", "No such file"},
        {"damaged PDF", [] { throw PdfSyntaxError("no startxref", 656); },
         "PDF dosyası okunamadı: bozuk ya da desteklenmeyen bir biçimde.",
         "The PDF file could not be read: it is damaged or in an unsupported form.", "startxref"},
        {"unreadable PDF input", [] { throw PdfReadError("Input/output error"); },
         "Dosya okunamadı.", "The file could not be read.", "Input/output"},
        {"damaged zip", [] { throw ZipPackage::ZipError(ZipPackage::ZipError::Kind::malformed); },
         "Arşiv bozuk, şifreli ya da desteklenmeyen bir biçimde.",
         "The archive is damaged, encrypted or in an unsupported form.", "malformed"},
        {"unsafe archive entry",
         [] { throw SafeExtraction::Error(SafeExtraction::Error::Kind::badEntry, "../x"); },
         "Arşiv açılmadı: içindeki “../x” öğesi güvenli değil ya da okunamıyor.",
         "The archive was not opened: its entry “../x” is unsafe or unreadable.", ""},
        {"out of memory", [] { throw std::bad_alloc(); },
         "Bu iş için bellek yetmedi. Başka programları kapatıp yeniden deneyin.",
         "There was not enough memory for this work. Close other programs and try again.",
         "bad_alloc"},
        {"any other exception", [] { throw std::runtime_error("vector::_M_range_check"); },
         "Beklenmeyen bir hata oluştu.", "An unexpected error occurred.", "range_check"},
        {"not an exception", [] { throw 42; }, "Beklenmeyen bir hata oluştu.",
         "An unexpected error occurred.", ""},
        // Errors made from a text key keep their message (made in the language of the moment).
        {"tool error", [] { throw ToolError::fromKey("tools_err_watermark_empty"); },
         "Filigran metni boş olamaz. Bir metin yazıp yeniden deneyin.", nullptr, ""},
        {"card error", [] { throw CardError::fromKey("NO_TOKEN", "core_pkcs11_no_card"); }, nullptr,
         nullptr, ""},
    };
    return cases;
}

class ErrorTextTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stopped in English does not affect the
    // next one.
    void TearDown() override { AppLanguage::set("tr"); }
    // As a fixture member it outlives TearDown, so the language is reset while the folder still
    // exists.
    test::ScopedSupportFolder folder;
};

}  // namespace

TEST_F(ErrorTextTest, EveryFailureIsShownInTheInterfaceLanguage) {
    for (const char* language : {"tr", "en"}) {
        AppLanguage::set(language);
        // Stops here if the switch did not take effect, since every comparison below depends on
        // the language.
        ASSERT_EQ(AppLanguage::resolved().code, language);
        const bool turkish = std::string(language) == "tr";
        for (const ErrorCase& c : errorCases()) {
            // Names the failing row in the output, for example "en: disk full".
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            // Must come after the language is set, because the table's key-based errors are worded
            // when thrown.
            const std::exception_ptr error = thrown(c.raise);
            const std::string tools = tools::ToolsModel::describe(error).toStdString();
            const std::string settings = app::errorText(error);
            // Picks the column for this language and skips the comparison when it is null. The
            // tool error, for instance, is compared word for word in Turkish but not in English.
            if (const char* expected = turkish ? c.turkish : c.english) {
                EXPECT_EQ(tools, expected);
            }
            // The settings alerts use the same words.
            EXPECT_EQ(settings, tools);
            for (const std::string& shown : {tools, settings}) {
                // Matters most for the card error, which has no expected text: an empty string
                // would pass all the searches below.
                EXPECT_FALSE(shown.empty());
                // The three prefixes are those of text keys, so a key shown in place of its text,
                // such as tools_err_watermark_empty, is caught here.
                EXPECT_EQ(shown.find("tools_"), std::string::npos) << shown;
                EXPECT_EQ(shown.find("error_"), std::string::npos) << shown;
                EXPECT_EQ(shown.find("core_"), std::string::npos) << shown;
                // An empty fragment has to be skipped: find("") returns 0, not npos, so the check
                // would fail for any text. The search is case-sensitive, so "Permission denied" is
                // rejected while our own "(permission denied)" passes.
                if (*c.libraryText) {
                    EXPECT_EQ(shown.find(c.libraryText), std::string::npos) << shown;
                }
            }
        }
    }
}

// The login item's own failures carry the cause in our words too.
TEST_F(ErrorTextTest, SystemCausesHaveWordsInBothLanguagesAndUnknownOnesANumber) {
    for (const char* language : {"tr", "en"}) {
        AppLanguage::set(language);
        ASSERT_EQ(AppLanguage::resolved().code, language);
        // Causes that must have words of their own. One that fell back to the numbered text would
        // fail the digit check below.
        for (int err : {ENOENT, EACCES, EPERM, ENOSPC, EDQUOT, EFBIG, EEXIST, ENOTDIR, EISDIR,
                        EROFS, ENAMETOOLONG, EIO, EBUSY, ENOTEMPTY}) {
            const std::string words =
                app::systemErrorText(std::error_code(err, std::generic_category()));
            EXPECT_EQ(words.find("error_sys"), std::string::npos) << words;
            EXPECT_EQ(words.find(std::strerror(err)), std::string::npos) << words;
            // Searches for the bare digits, so for ENOENT, which is 2 on Linux, the words may not
            // contain a "2" anywhere.
            EXPECT_EQ(words.find(std::to_string(err)), std::string::npos) << words;
        }
        // EXDEV has no words of its own and gets the numbered text; its value on Linux is 18. The
        // system category is used here and the generic one above, so both kinds of error code are
        // covered.
        EXPECT_EQ(app::systemErrorText(std::error_code(EXDEV, std::system_category())),
                  localizedFormat("error_sys_other", 18LL));
    }
    AppLanguage::set("en");
    // A LoginItem::Error already carries a localized message, which must come through unchanged
    // instead of becoming the text for unexpected errors. The line break in the path shows that
    // the message is not trimmed or cut at a newline. Both sides are built in English, so they are
    // comparable.
    EXPECT_EQ(app::errorText(thrown([] {
                  throw app::LoginItem::Error(
                      localizedFormat("settings_login_item_unusable_path", std::string("a\nb")));
              })),
              localizedFormat("settings_login_item_unusable_path", std::string("a\nb")));
}
