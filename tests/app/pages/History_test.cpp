// The history page: the search (file names and formats, not folders), day groups with their
// Turkish and English names, the rows of files that are gone, verification only for the
// extensions the verifier reads, clearing with its question, the page following history changes
// and the search kept between showings; light and dark screenshots ("screens/" beside the test).

#include <gtest/gtest.h>

#include <random>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "../QtTestApp.h"  // waitUntil
#include "PagesTestEnvironment.h"
#include "SignPagesTest.h"
#include "TestSupport.h"
#include "app/pages/HistoryPage.h"
#include "app/pages/Texts.h"
#include "records/SigningHistory.h"
#include "ui/PageBlocks.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
using namespace std::chrono;
using Entry = SigningHistory::Entry;
namespace fs = std::filesystem;

namespace {

// Noon of 17 December 2026, local time (the tests run in Europe/Istanbul).
system_clock::time_point noon(int daysBack = 0) {
    // Days are taken off the calendar date before the time of day is set, so the result is 12:00
    // local however many days back it lies. The local zone is the one in force at the call, so a
    // ScopedTimeZone has to exist before entries are made.
    const QDateTime at(QDate(2026, 12, 17).addDays(-daysBack), QTime(12, 0));
    return system_clock::time_point(milliseconds(at.toMSecsSinceEpoch()));
}

// The source path is the same for every entry; tests tell entries apart by output, format, day and
// route. The minute moves an entry later than noon on its day, which lets two entries share a day
// without sharing a time.
Entry entry(const fs::path& output, const char* format, int daysBack = 0,
            const char* route = SigningHistory::routeByHand, int minute = 0) {
    return Entry{noon(daysBack) + minutes(minute), "/kaynak", output.string(), format, route};
}

// The output file names of a list, in order.
std::vector<std::string> outputNames(const std::vector<Entry>& list) {
    // Only the last part of each path is kept, so the expected lists stay short and still show
    // both which entries came through and in what order.
    std::vector<std::string> out;
    for (const Entry& e : list) out.push_back(fs::path(e.output).filename().string());
    return out;
}

// Each case filters the same three entries, and whole vectors are compared, so a filter that found
// the right names in another order would fail as well.
TEST(HistoryFilter, MatchesFileNamesAndFormatsNotFolders) {
    const std::vector<Entry> all = {
        entry("/evrak/Kira Sozlesmesi_imzali.pdf", "core_format_pdf_embedded"),
        entry("/evrak/fatura.xml.xsig", "core_format_verazez"),
        entry("/Kira/rapor.pdf.p7s", "core_format_detached"),
    };
    // The format's label is fetched through uiText, not written out, so the query follows the
    // language in use. mid(1, 3) takes its second to fourth characters, which proves that a match
    // may start inside the format name.
    const QString xades = uiText("core_format_verazez");
    struct Case {
        QString search;
        std::vector<std::string> expected;
    };
    // An empty search and one of blanks only both return the full list. The upper-case query with
    // blanks around it shows that the text is trimmed and letter case ignored before matching.
    const Case cases[] = {
        {"", {"Kira Sozlesmesi_imzali.pdf", "fatura.xml.xsig", "rapor.pdf.p7s"}},
        {" \t ", {"Kira Sozlesmesi_imzali.pdf", "fatura.xml.xsig", "rapor.pdf.p7s"}},
        {"kira", {"Kira Sozlesmesi_imzali.pdf"}},  // the folder "/Kira" alone finds nothing
        {"  FATURA\t", {"fatura.xml.xsig"}},
        {xades.mid(1, 3), {"fatura.xml.xsig"}},
        {"evrak", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.search.toStdString());
        EXPECT_EQ(outputNames(HistoryList::filtered(all, c.search)), c.expected);
    }
}

// Letter case folds by the Turkish rules (İ/i, I/ı) as well as the simple ones, and Turkish
// diacritics fold on both sides: a query typed without them finds a name written with them and
// the other way round, also when the name is stored decomposed.
TEST(HistoryFilter, FoldsTurkishLetterCaseAndDiacritics) {
    // The names with and without diacritics lie side by side on purpose: a query that folds
    // correctly has to return both the Turkish spelling and the plain "sozlesme-eski.pdf", in list
    // order.
    const std::vector<Entry> all = {
        entry("/e/I\u015eIK_imzali.pdf", "core_format_pdf_embedded"),
        entry("/e/Imza.pdf", "core_format_pdf_embedded"),
        entry("/e/\u0130zin.pdf", "core_format_pdf_embedded"),
        entry("/e/dilek\u00e7e.pdf", "core_format_pdf_embedded"),
        entry("/e/S\u00f6zle\u015fme.pdf", "core_format_pdf_embedded"),
        entry("/e/sozlesme-eski.pdf", "core_format_pdf_embedded"),
        entry("/e/G\u00fcm\u00fc\u015f \u00c7a\u011fr\u0131.pdf", "core_format_pdf_embedded"),
        // "ö" and "ş" decomposed: o + U+0308, s + U+0327.
        entry("/e/o\u0308s\u0327le.pdf", "core_format_pdf_embedded"),
    };
    // The punctuation in some queries narrows the result. "Imza." leaves out "_imzali.pdf", where
    // an "l" follows instead of the dot, and the query ending in a hyphen finds the "-eski" file
    // but not the one whose name ends there. The last query folds to "ozs", which no folded name
    // contains, although "osle" and "sozlesme" come close.
    const std::pair<QString, std::vector<std::string>> cases[] = {
        {"\u0131\u015f\u0131k", {"I\u015eIK_imzali.pdf"}},
        {"I\u015e\u0131k", {"I\u015eIK_imzali.pdf"}},
        {"\u0131mza.", {"Imza.pdf"}},
        {"Imza.", {"Imza.pdf"}},
        {"izin", {"\u0130zin.pdf"}},
        {"\u0130Z\u0130N", {"\u0130zin.pdf"}},
        {"D\u0130LEK\u00c7E", {"dilek\u00e7e.pdf"}},
        {"dilekce", {"dilek\u00e7e.pdf"}},
        {"zz", {}},
        {"sozlesme", {"S\u00f6zle\u015fme.pdf", "sozlesme-eski.pdf"}},
        {"S\u00d6ZLE\u015eME", {"S\u00f6zle\u015fme.pdf", "sozlesme-eski.pdf"}},
        {"s\u00f6zle\u015fme-", {"sozlesme-eski.pdf"}},
        {"gumus cagri", {"G\u00fcm\u00fc\u015f \u00c7a\u011fr\u0131.pdf"}},
        {"G\u00dcM\u00dc\u015e \u00c7A\u011eRI", {"G\u00fcm\u00fc\u015f \u00c7a\u011fr\u0131.pdf"}},
        {"\u00e7a\u011fri", {"G\u00fcm\u00fc\u015f \u00c7a\u011fr\u0131.pdf"}},
        {"osle", {"o\u0308s\u0327le.pdf"}},
        {"\u00f6\u015fle", {"o\u0308s\u0327le.pdf"}},
        {"\u00f6zs", {}},
    };
    for (const auto& [search, expected] : cases) {
        SCOPED_TRACE(search.toStdString());
        EXPECT_EQ(outputNames(HistoryList::filtered(all, search)), expected);
    }
}

// Over generated names: each name is found by its own text in any case, with its Turkish letters
// written plainly, and by a plain name's Turkish spelling.
TEST(HistoryFilter, EveryNameIsFoundByItsPlainSpelling) {
    // The two strings are read by the same index, so their order must match: position 2 pairs the
    // dotless small ı with i, and position 8 pairs the dotted capital İ with I.
    const QString turkish =
        QStringLiteral("\u00e7\u011f\u0131\u00f6\u015f\u00fc\u00c7\u011e\u0130\u00d6\u015e\u00dc");
    const QString plain = QStringLiteral("cgiosuCGIOSU");
    // A fixed seed gives the same 200 names on every run, so a failure can be repeated; the trace
    // below prints the name concerned.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        QString name, plainName;
        const int length = 3 + static_cast<int>(random() % 8);
        for (int i = 0; i < length; ++i) {
            // Values 0 to 11 choose a Turkish letter and its plain twin. Values 12 to 17 give the
            // letters m to r, which go into both names unchanged, so the two names stay equal in
            // length.
            const int pick = static_cast<int>(random() % 18);
            if (pick < 12) {
                name += turkish[pick];
                plainName += plain[pick];
            } else {
                name += QChar(u'a' + pick);  // letters without a Turkish form
                plainName += QChar(u'a' + pick);
            }
        }
        const std::vector<Entry> all = {
            entry(fs::path("/e") / (name + QStringLiteral(".pdf")).toStdString(),
                  "core_format_pdf_embedded")};
        SCOPED_TRACE(name.toStdString());
        for (const QString& query : {plainName, plainName.toUpper(), plainName.toLower(), name}) {
            EXPECT_EQ(HistoryList::filtered(all, query).size(), 1u) << query.toStdString();
        }
        // The other direction: the stored name is now plain and the query carries the Turkish
        // letters, so folding the query alone or the name alone would not pass both halves.
        const std::vector<Entry> plainEntry = {
            entry(fs::path("/e") / (plainName + QStringLiteral(".pdf")).toStdString(),
                  "core_format_pdf_embedded")};
        EXPECT_EQ(HistoryList::filtered(plainEntry, name).size(), 1u);
    }
}

TEST(HistoryDays, GroupsInFirstSeenOrderWithNamesInBothLanguages) {
    // Set before the list is built, because both the entries' times and the grouping by day depend
    // on the local zone.
    ScopedTimeZone zone("Europe/Istanbul");
    const std::vector<Entry> list = {
        entry("/a.pdf", "f", 0, SigningHistory::routeByHand, 30),
        entry("/b.pdf", "f", 0),
        entry("/c.pdf", "f", 1),
        entry("/d.pdf", "f", 9),
        entry("/e.pdf", "f", 1),  // out of order: joins yesterday's group
    };
    const auto groups = HistoryList::days(list);
    // Fatal, since the lines below index up to group 2. The five entries lie 0, 0, 1, 9 and 1 days
    // back, which gives groups of two, two and one.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].entries.size(), 2u);
    EXPECT_EQ(groups[1].entries.size(), 2u);
    EXPECT_EQ(groups[1].entries[1].output, "/e.pdf");
    EXPECT_EQ(groups[2].day, QDate(2026, 12, 8));

    // dayName gets the current day as an argument, so the names do not depend on when the test
    // runs. Nine days before the 17th is the 8th, old enough to be written out as a date with its
    // weekday.
    const QDate today(2026, 12, 17);
    struct Case {
        const char* language;
        QString today, yesterday, older;
    };
    const Case cases[] = {
        {"tr", "Bugün", "Dün", "8 Aralık 2026, Salı"},
        {"en", "Today", "Yesterday", "8 December 2026, Tuesday"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // The groups hold dates and no text, so the same groups can be named in both languages;
        // the name is chosen when dayName is called.
        AppLanguage::set(c.language);
        EXPECT_EQ(HistoryList::dayName(groups[0].day, today), c.today);
        EXPECT_EQ(HistoryList::dayName(groups[1].day, today), c.yesterday);
        EXPECT_EQ(HistoryList::dayName(groups[2].day, today), c.older);
    }
    // The language is shared by the whole process, so Turkish is put back for the tests that run
    // afterwards. The checks above do not stop the test, so this line is reached even when one
    // fails.
    AppLanguage::set("tr");
}

TEST(HistoryRows, MissingFilesAndVerifiableExtensions) {
    TempDir dir;
    struct Case {
        const char* name;
        bool create;
        bool verify;
    };
    // Verification needs both a file on disk and a readable extension: the last case has a good
    // extension but no file. Only the final extension counts, so "b.docx.p7s" can be verified and
    // "i.docx" cannot, and upper-case extensions are accepted.
    const Case cases[] = {
        {"a_imzali.pdf", true, true},
        {"b.docx.p7s", true, true},
        {"C.XSIG", true, true},
        {"d_imzali.odt", true, true},
        {"e.ods", true, true},
        {"f.odp", true, true},
        {"g.odg", true, true},
        {"h.UDF", true, true},
        {"i.docx", true, false},
        {"noextension", true, false},
        {"gone_imzali.pdf", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        // One byte is enough, because the row is judged by the file's presence and name; a "pdf"
        // holding just "x" still counts as one that can be verified.
        if (c.create) writeFile(file, std::string("x"));
        const HistoryList::Row row = HistoryList::row(
            entry(file, "core_format_detached", 0, SigningHistory::routeFolderWatch));
        EXPECT_EQ(row.exists, c.create);
        EXPECT_EQ(row.tone, c.create ? Tone::green : Tone::gray);
        EXPECT_EQ(row.canReveal, c.create);
        EXPECT_EQ(row.canVerify, c.verify);
        EXPECT_EQ(row.title, QString::fromUtf8(c.name));
        // The last part of the detail line depends on the file: its folder while it exists, the
        // notice that it is missing otherwise. The time before it reads 12:00 in whatever zone the
        // test runs, since the entry is made from local noon.
        const QString tail =
            c.create ? QString::fromStdString(dir.path().string()) : uiText("history_missing");
        EXPECT_EQ(row.detail, QStringLiteral("12:00 · ") + uiText("core_format_detached") +
                                  QStringLiteral(" · ") + uiText("history_from_folder") +
                                  QStringLiteral(" · ") + tail);
    }
}

// The history and the last search outlive a page, so both are emptied around each test; otherwise
// rows or a filter left by one test would show up in the next.
class HistoryPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        SigningHistory::resetForTesting();
        HistoryPage::lastSearch().clear();
    }
    void TearDown() override {
        HistoryPage::lastSearch().clear();
        SigningHistory::clear();
        SigningHistory::resetForTesting();
    }
    std::unique_ptr<HistoryPage> show() {
        // The page takes its clock as a function. It reads 13:00 on the day of noon(), so entries
        // made with daysBack 0 and 1 fall under today and yesterday whatever the real date is.
        auto page = std::make_unique<HistoryPage>([] { return noon() + hours(1); });
        page->resize(860, 700);
        page->show();
        return page;
    }
    QStringList groupTitles(QWidget* page) {
        QStringList titles;
        // The first label found inside a group is taken as its title, so a label placed before the
        // title would change what the tests compare. Groups without any label are left out of the
        // list.
        for (auto* group : page->findChildren<ui::SettingsGroup*>()) {
            if (auto* title = group->findChild<QLabel*>()) titles.append(title->text());
        }
        return titles;
    }
    // Members are built before SetUp and destroyed after TearDown, so the zone is in force for all
    // entries and pages of a test.
    ScopedTimeZone zone{"Europe/Istanbul"};
    TempDir dir;
};

TEST_F(HistoryPageTest, EmptyHistoryThenSigningsArriveWhileShown) {
    auto page = show();
    EXPECT_FALSE(page->clearButton()->isEnabled());
    EXPECT_TRUE(groupTitles(page.get()).contains(uiText("history_group")));
    saveScreenshot(page.get(), QStringLiteral("history-empty"), Background::followsAppearance);

    // Only this one of the three signed files is created, so the screenshot shows a present file
    // beside two missing ones. The entries are added oldest first, while the page is expected to
    // list today first.
    writeFile(dir / "kira_imzali.pdf", std::string("x"));
    SigningHistory::add(entry(dir / "eski_imzali.pdf", "core_format_pdf_embedded", 3));
    SigningHistory::add(
        entry(dir / "kira.docx.p7s", "core_format_detached", 1, SigningHistory::routeFolderWatch));
    SigningHistory::add(entry(dir / "kira_imzali.pdf", "core_format_pdf_embedded"));
    // The page learns of additions through events, so the test waits for its own list to reach
    // three instead of reading it straight after the last add.
    ASSERT_TRUE(waitUntil([&] { return page->entries().size() == 3; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->clearButton()->isEnabled());
    const QStringList titles = groupTitles(page.get());
    // Only the first two titles are compared by text; the third is a written-out date, and for
    // that one the count is enough.
    EXPECT_EQ(titles.mid(0, 2),
              (QStringList{uiText("history_today"), uiText("history_yesterday")}));
    EXPECT_EQ(titles.size(), 3);
    saveScreenshot(page.get(), QStringLiteral("history-rows"));

    // A search with no hits keeps Clear enabled; the text comes back on the next page.
    page->searchField()->setText(QStringLiteral("yok-boyle-bir-dosya"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(groupTitles(page.get()).contains(uiText("history_group")));
    EXPECT_TRUE(page->clearButton()->isEnabled());
    // The first page is destroyed before the second is made, so the search text can only have come
    // from what HistoryPage keeps between pages.
    page.reset();
    page = show();
    EXPECT_EQ(page->searchField()->text(), QStringLiteral("yok-boyle-bir-dosya"));
}

TEST_F(HistoryPageTest, ClearAsksFirstAndCancelKeepsEverything) {
    SigningHistory::add(entry(dir / "a_imzali.pdf", "core_format_pdf_embedded"));
    auto page = show();
    ASSERT_EQ(page->entries().size(), 1u);

    // confirmClear returns while the question is still open. The QPointer turns null once the
    // window is destroyed, which is how the test knows that the answer has been dealt with.
    QPointer<QWidget> question = page->confirmClear();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(question));
    saveScreenshot(question, QStringLiteral("history-clear-question"));
    QTest::keyClick(question, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !question; }));
    // Both the stored history and the page's own list are checked, since either could have been
    // emptied without the other.
    EXPECT_EQ(SigningHistory::entries().size(), 1u);
    EXPECT_EQ(page->entries().size(), 1u);

    question = page->confirmClear();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(question));
    // Return accepts the question, where Escape above declined it, so the same window is answered
    // both ways with the same entry at stake.
    QTest::keyClick(question, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !question; }));
    EXPECT_TRUE(page->entries().empty());
    EXPECT_FALSE(page->clearButton()->isEnabled());
    SigningHistory::resetForTesting();  // read the file again
    EXPECT_TRUE(SigningHistory::entries().empty());
}

}  // namespace
