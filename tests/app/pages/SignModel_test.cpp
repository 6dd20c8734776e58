// The file lists of the sign pages: what each operation does to the two lists, the revision and
// the page shown, which alerts follow (queued, after the change is announced), the open panel,
// and the table of signable types with its two views and their screenshots.

#include <gtest/gtest.h>

#include <QBoxLayout>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QSignalSpy>

#include "../QtTestApp.h"  // waitUntil
#include "PagesTestEnvironment.h"
#include "SignPagesTest.h"
#include "TestSupport.h"
#include "app/model/AppModel.h"
#include "app/pages/PlainGroup.h"
#include "app/pages/SignModel.h"
#include "app/pages/SignableFileTypes.h"
#include "foundation/Localization.h"
#include "ui/Appearance.h"
#include "ui/Shapes.h"
#include "ui/Text.h"

using namespace tavremul;
using namespace tavremul::pages;
using namespace tavremul::test;
using app::Page;

namespace {

// Only builds a URL; no file is created at that path, so the list tests work on names alone.
QUrl file(const QString& name) {
    return QUrl::fromLocalFile(QStringLiteral("/home/ayse/Belgeler/") + name);
}

QList<QUrl> files(std::initializer_list<const char*> names) {
    QList<QUrl> list;
    // The names are read as UTF-8 because some, such as "Dilekçe.PDF", hold Turkish letters.
    for (const char* name : names) list << file(QString::fromUtf8(name));
    return list;
}

// The defaulted comparison checks both texts, which lets whole vectors of alerts be compared in
// order.
struct Alert {
    QString message;
    QString informative;
    bool operator==(const Alert&) const = default;
};

// Lets a failed comparison print the alert's two texts instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Alert& a) {
    return out << "[" << a.message << " | " << a.informative << "]";
}

// Gives the model two callbacks in place of real windows: one records each alert, the other
// records each request for an open panel and answers with the files in chosen. A test sets chosen
// first, calls the model, then compares the records.
class SignLists : public ::testing::Test {
protected:
    SignLists() {
        // Starts on a page that is neither sign page, so that a move to one of them can be seen.
        app.setPage(Page::overview);
        model = std::make_unique<SignModel>(
            app,
            [this](const QString& m, const QString& i) {
                alerts.push_back({m, i});
            },
            [this](const QString& title, bool pdfOnly) {
                // The answer is read from chosen at the time of the call, so a test can change it
                // between two calls to choose.
                panels.push_back({title, pdfOnly});
                return chosen;
            });
    }
    // The alerts queued so far (they arrive through the event loop).
    std::vector<Alert> settledAlerts() {
        QCoreApplication::processEvents();
        return alerts;
    }

    // Declared before model, which is built on it, so it is destroyed after model. Keep this
    // order.
    app::AppModel app{noCardAccess()};
    std::unique_ptr<SignModel> model;
    std::vector<Alert> alerts;
    std::vector<std::pair<QString, bool>> panels;
    // Empty until a test fills it, which is how a cancelled panel looks to the model.
    QList<QUrl> chosen;
};

TEST_F(SignLists, ThePdfPageKeepsPdfFilesInAnyLetterCaseAndCountsWhatItSkipped) {
    struct Case {
        const char* name;
        QList<QUrl> given;
        QList<QUrl> kept;
        std::optional<QString> informative;  // the alert's, when files were skipped
    };
    // The extension alone decides: "c.pdf.zip" is skipped because it ends in .zip, and neither
    // "pdf" nor ".pdf" counts as a PDF file. In the third case that leaves two skipped files,
    // hence "2". A single skipped file has a text of its own, without a number.
    const Case cases[] = {
        {"upper-case extension kept, Word file skipped",
         files({"Dilekçe.PDF", "Rapor.docx", "Karar.pdf"}), files({"Dilekçe.PDF", "Karar.pdf"}),
         keyText("main_non_pdf_skipped_desc_one")},
        {"only other files",
         files({"a.docx", "b.xlsx", "c.pdf.zip"}),
         {},
         QString::fromStdString(localizedFormat("main_non_pdf_skipped_desc_many", "3"))},
        {"mixed case, no dot, hidden name", files({"x.Pdf", "pdf", ".pdf", "y.pDF"}),
         files({"x.Pdf", "y.pDF"}),
         QString::fromStdString(localizedFormat("main_non_pdf_skipped_desc_many", "2"))},
        {"nothing skipped", files({"a.pdf"}), files({"a.pdf"}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so each starts from an empty list, no alerts and the
        // overview page. Clearing raises the revision itself, so the revision is read and the spy
        // attached only afterwards.
        model->clear(true);
        alerts.clear();
        app.setPage(Page::overview);
        const int revision = model->revision();
        QSignalSpy revisions(model.get(), &SignModel::revisionChanged);
        model->add(true, c.given);
        EXPECT_EQ(model->pdfFiles(), c.kept);
        EXPECT_TRUE(model->otherFiles().isEmpty());
        // One step for the whole call, however many files were given. It also holds when every
        // file was skipped and the list stays empty, as in the second case, and the page still
        // changes.
        EXPECT_EQ(model->revision(), revision + 1);
        EXPECT_EQ(revisions.count(), 1);
        EXPECT_EQ(app.page(), Page::signPDF);
        // The alert is queued: it comes after the change was announced.
        EXPECT_TRUE(alerts.empty());
        const std::vector<Alert> expected =
            c.informative ? std::vector<Alert>{{keyText("main_non_pdf_skipped"), *c.informative}}
                          : std::vector<Alert>{};
        EXPECT_EQ(settledAlerts(), expected);
    }
}

TEST_F(SignLists, AddKeepsDuplicatesAndClearTouchesOnePageOnly) {
    model->add(false, files({"a.docx", "b.png"}));
    model->add(false, files({"a.docx"}));  // the same file chosen twice is listed twice
    EXPECT_EQ(model->otherFiles(), files({"a.docx", "b.png", "a.docx"}));
    EXPECT_EQ(app.page(), Page::signFile);
    model->add(true, files({"a.pdf"}));
    model->add(true, files({"a.pdf"}));
    EXPECT_EQ(model->pdfFiles(), files({"a.pdf", "a.pdf"}));
    EXPECT_EQ(app.page(), Page::signPDF);
    // Neither duplicates nor files of the right kind for their page raise an alert.
    EXPECT_TRUE(settledAlerts().empty());

    // A page that neither add nor clear would choose, to show that clear leaves the current page
    // alone.
    app.setPage(Page::verify);
    const int revision = model->revision();
    model->clear(true);
    EXPECT_TRUE(model->pdfFiles().isEmpty());
    EXPECT_EQ(model->otherFiles().size(), 3);
    EXPECT_EQ(model->revision(), revision + 1);
    EXPECT_EQ(app.page(), Page::verify);
    model->clear(true);  // an empty list: still a revision
    EXPECT_EQ(model->revision(), revision + 2);
    EXPECT_EQ(model->files(false), model->otherFiles());
}

// Unlike add, acceptExternal drops files that are already listed. The model is not cleared between
// the cases: each expected list contains what the earlier cases left, so their order matters.
TEST_F(SignLists, FilesFromOutsideGoToTheirPagesOnceWithTheSplitAlert) {
    struct Case {
        const char* name;
        QList<QUrl> given;
        QList<QUrl> pdf;
        QList<QUrl> other;
        Page page;
        std::optional<QString> split;  // the number in the alert
    };
    // The alert appears when a hand-over holds both kinds, and its number counts the other files
    // as given. In the last case "i.rtf" and "a.docx" make 2, although "a.docx" is already listed
    // and only "i.rtf" is added. The page is signPDF as soon as one PDF file is among them.
    const Case cases[] = {
        {"two PDF and three other files", files({"a.docx", "b.pdf", "c.png", "d.PDF", "e.zip"}),
         files({"b.pdf", "d.PDF"}), files({"a.docx", "c.png", "e.zip"}), Page::signPDF,
         QStringLiteral("3")},
        {"the same files again: nothing new, same page and alert",
         files({"a.docx", "b.pdf", "c.png", "d.PDF", "e.zip"}), files({"b.pdf", "d.PDF"}),
         files({"a.docx", "c.png", "e.zip"}), Page::signPDF, QStringLiteral("3")},
        {"other files only, one of them twice in the same hand-over",
         files({"f.odt", "f.odt", "g.txt"}), files({"b.pdf", "d.PDF"}),
         files({"a.docx", "c.png", "e.zip", "f.odt", "g.txt"}), Page::signFile, std::nullopt},
        {"a PDF twice in the same hand-over, counted before duplicates drop",
         files({"h.pdf", "h.pdf", "i.rtf", "a.docx"}), files({"b.pdf", "d.PDF", "h.pdf"}),
         files({"a.docx", "c.png", "e.zip", "f.odt", "g.txt", "i.rtf"}), Page::signPDF,
         QStringLiteral("2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        app.setPage(Page::overview);
        const int revision = model->revision();
        model->acceptExternal(c.given);
        EXPECT_EQ(model->pdfFiles(), c.pdf);
        EXPECT_EQ(model->otherFiles(), c.other);
        // One step for each hand-over, even in the second case, where neither list changes.
        EXPECT_EQ(model->revision(), revision + 1);
        EXPECT_EQ(app.page(), c.page);
        const std::vector<Alert> expected =
            c.split ? std::vector<Alert>{{keyText("shell_menu_sign"),
                                          QString::fromStdString(localizedFormat(
                                              "shell_menu_split", c.split->toStdString()))}}
                    : std::vector<Alert>{};
        EXPECT_EQ(settledAlerts(), expected);
    }
}

TEST_F(SignLists, TheOpenPanelOfEachPage) {
    // With chosen still empty, the lists, the revision and the page must all stay as they were.
    model->choose(true);  // cancelled
    EXPECT_TRUE(model->pdfFiles().isEmpty());
    EXPECT_EQ(model->revision(), 0);
    EXPECT_EQ(app.page(), Page::overview);

    chosen = files({"b.pdf", "a.pdf"});
    model->choose(true);
    // The order of the panel's answer is kept, not sorted.
    EXPECT_EQ(model->pdfFiles(), files({"b.pdf", "a.pdf"}));
    chosen = files({"c.docx"});
    model->choose(false);
    EXPECT_EQ(model->otherFiles(), files({"c.docx"}));
    EXPECT_EQ(app.page(), Page::signFile);
    // The cancelled call is recorded as well, so the PDF panel's title appears twice.
    const std::vector<std::pair<QString, bool>> expected = {
        {keyText("main_sign_pdf_picker_title"), true},
        {keyText("main_sign_pdf_picker_title"), true},
        {keyText("main_sign_file_picker_title"), false},
    };
    EXPECT_EQ(panels, expected);
}

// What the product's open panel lists in a folder: the PDF page's panel every PDF file, whatever
// the letter case of its extension, and nothing else; the any-file page's panel all. (Qt's own
// dialog matches without regard to case; the pattern also lets the desktop's dialogs, which
// match to the letter, show "Sözleşme.PDF".)
TEST(SignOpenPanel, ThePdfPanelListsPdfFilesInAnyLetterCase) {
    TempDir dir;
    // Three spellings of the PDF extension, one other type, and one name with ".pdf" in the
    // middle, which must not pass the filter.
    for (const char* name : {"Sözleşme.PDF", "b.pdf", "c.Pdf", "d.docx", "e.pdf.txt"})
        writeFile(dir / name, std::string("x"));
    auto listed = [&](bool pdfOnly) {
        // The panel is made without a parent, so the unique_ptr has to delete it.
        std::unique_ptr<QFileDialog> panel(
            SignModel::makeOpenPanel(QStringLiteral("t"), pdfOnly, nullptr));
        EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFiles);
        // Qt's own dialog is asked for because its list is a child widget that can be found by
        // name and read; a desktop's native dialog offers no such widget.
        panel->setOption(QFileDialog::DontUseNativeDialog);
        panel->setDirectory(QString::fromStdString(dir.path().string()));
        panel->show();
        auto* view = panel->findChild<QListView*>(QStringLiteral("listView"));
        EXPECT_TRUE(view);
        QStringList names;
        // The dialog reads the folder in the background, so the names are collected afresh on each
        // poll until enough have arrived. Waiting for "at least" the number lets a surplus file
        // end the wait and fail the comparison below.
        waitUntil([&] {
            names.clear();
            // The rows are taken under the view's root, which is the folder shown, and not from
            // the top of the file system model.
            const QModelIndex root = view->rootIndex();
            for (int row = 0; row < view->model()->rowCount(root); ++row)
                names << view->model()->index(row, 0, root).data().toString();
            return names.size() >= (pdfOnly ? 3 : 5);
        });
        QCoreApplication::processEvents();
        // The order becomes independent of the dialog's own sorting. Capitals sort before small
        // letters here, which is why "Sözleşme.PDF" leads the expected lists.
        names.sort();
        return names;
    };
    EXPECT_EQ(listed(true), QStringList({"Sözleşme.PDF", "b.pdf", "c.Pdf"}));
    EXPECT_EQ(listed(false),
              QStringList({"Sözleşme.PDF", "b.pdf", "c.Pdf", "d.docx", "e.pdf.txt"}));
}

TEST(SignableFileTypes, TenRowsInTheInterfaceLanguage) {
    const QList<SignableType> rows = SignableFileTypes::files();
    // Stops the test if the count differs, since rows up to index 9 are read below.
    ASSERT_EQ(rows.size(), 10);
    EXPECT_EQ(rows[0], (SignableType{"Microsoft Word", ".doc  .docx  .rtf",
                                     keyText("types_detached_desc")}));
    EXPECT_EQ(rows[3].extensions, ".odt  .ods  .odp  .odg");
    EXPECT_EQ(rows[3].description, keyText("types_odf_sign_desc"));
    EXPECT_EQ(rows[5].extensions, ".jpg  .jpeg  .png  .gif  .bmp  .tif  .tiff");
    EXPECT_EQ(rows[8], (SignableType{keyText("types_pdf_detached"), ".pdf",
                                     keyText("types_pdf_detached_desc")}));
    EXPECT_EQ(rows[9],
              (SignableType{keyText("types_all_other_files"), keyText("types_any_extension"),
                            keyText("types_all_other_desc")}));
    for (const SignableType& row : rows) {
        // A text that begins with "types_" would be a key shown in place of its translation.
        EXPECT_FALSE(row.name.startsWith("types_")) << row.name;
        EXPECT_FALSE(row.description.startsWith("types_")) << row.description;
    }

    // Read again after the interface language changed: the texts of the new language.
    const std::string before = AppLanguage::resolved().code;
    AppLanguage::set("tr");
    // The table is asked for again after each switch: the rows fetched earlier keep the texts of
    // the language they were made in.
    EXPECT_EQ(SignableFileTypes::files()[4].name, QStringLiteral("UYAP belgesi"));
    AppLanguage::set("en");
    EXPECT_EQ(SignableFileTypes::files()[4].name, QStringLiteral("UYAP document"));
    EXPECT_EQ(SignableFileTypes::files()[9].extensions, QStringLiteral("any extension"));
    AppLanguage::set(before);
}

TEST(PlainGroup, RowsOfTheTypeTableWithTheirParts) {
    const QList<SignableType> types = SignableFileTypes::files();
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSizeConstraint(QLayout::SetNoConstraint);  // the window takes the height given
    auto* group = new PlainGroup(QStringLiteral("İmzalanabilir dosyalar"), types);
    layout->addWidget(group);
    page.resize(780, 400);
    page.show();
    QCoreApplication::processEvents();
    // The wrapped texts make the height depend on the width, so the layout is asked for the height
    // at 780 and the width stays the same. Events are processed again to let the new size take
    // effect before the checks and the screenshot.
    page.resize(780, page.heightForWidth(780));  // as tall as its wrapped texts
    QCoreApplication::processEvents();

    ASSERT_EQ(group->rows().size(), 10);
    EXPECT_EQ(group->card()->radius(), 10);
    // Rules stand only between rows, so ten rows have nine.
    EXPECT_EQ(group->card()->findChildren<ui::HairlineRule*>().size(), 9);
    for (qsizetype i = 0; i < types.size(); ++i) {
        SignRow* row = group->rows()[i];
        EXPECT_EQ(row->titleLabel()->text(), types[i].name);
        // ASSERT, because the label is dereferenced on the next line and is null for a row without
        // a detail.
        ASSERT_TRUE(row->detailLabel());
        EXPECT_EQ(row->detailLabel()->text(), types[i].description);
        // The row hands out its trailing widget as a general type; the cast gives null if it is
        // not a label, and the next line catches that.
        auto* extensions = qobject_cast<QLabel*>(row->trailing());
        ASSERT_TRUE(extensions);
        EXPECT_EQ(extensions->text(), types[i].extensions);
        EXPECT_EQ(extensions->textFormat(), Qt::PlainText);
        // The extensions are announced under the name of their type, so that a screen reader can
        // tell which row they belong to.
        EXPECT_EQ(extensions->accessibleName(), types[i].name);
        EXPECT_LE(extensions->width(), PlainGroup::extensionsWidth);
        // Alignment is a set of flags, so the right-hand flag is tested alone and a vertical one
        // may be set beside it.
        EXPECT_TRUE(extensions->alignment() & Qt::AlignRight);
    }
    saveScreenshot(&page, "plain-group");
}

TEST(SignRow, TheDetailLineOnlyWhenThereIsOne) {
    auto* trailing = new QLabel(QStringLiteral("›"));
    // The title looks like markup on purpose. It must stay plain text, so that a file name
    // containing tags is shown letter for letter, and the trailing widget takes the same unaltered
    // text as its accessible name. The empty detail must create no label at all.
    SignRow row(QStringLiteral("<b>Rapor</b>.pdf"), QString(), trailing);
    EXPECT_EQ(row.detailLabel(), nullptr);
    EXPECT_EQ(row.titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(trailing->accessibleName(), QStringLiteral("<b>Rapor</b>.pdf"));
    // A row may also be made without a trailing widget; its detail text then still gets a label,
    // and one that wraps.
    SignRow withDetail(QStringLiteral("a"), QStringLiteral("b"), nullptr);
    ASSERT_TRUE(withDetail.detailLabel());
    EXPECT_TRUE(withDetail.detailLabel()->wordWrap());
}

}  // namespace
