// Renders the main window through WindowSnapshotView to PNG files for people to look at: every
// page in light and in dark at the window's default size, the sidebar in its desk states (a
// configured but unlinked source, a linked one with 7 and with 120 envelopes awaiting), every
// page in the main window at its smallest size, the overview without
// a card reader, the tour's four steps and Qt's own file dialog (its texts in the interface
// language).
//
// usage: tavremul_app_screens <output folder> [tr|en]
#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QTimer>
#include <functional>
#include <iostream>

#include "../DeskState.h"
#include "app/desk/manager/DeskManager.h"
#include "app/model/AppModel.h"
#include "app/model/QtTranslations.h"
#include "app/pages/OverviewPage.h"
#include "app/shell/WindowSnapshotView.h"
#include "app/window/Tour.h"
#include "foundation/Localization.h"
#include "smartcard/CardError.h"
#include "ui/Appearance.h"
#include "ui/ToolWindow.h"

using namespace tavremul;
using namespace tavremul::app;

namespace {

QDir output;

void save(const QImage& image, const QString& name) {
    const QString path = output.filePath(name + ".png");
    if (!image.save(path)) {
        std::cerr << "screens: cannot write " << path.toStdString() << "\n";
        std::exit(1);
    }
    std::cout << name.toStdString() << ".png " << image.width() << "x" << image.height() << "\n";
}

QString appearanceName(ui::Appearance appearance) {
    return appearance == ui::Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

// A card layer that finds one reader with no card in it.
CardAccess emptyReader() {
    return CardAccess{
        [] {
            return std::vector<ReaderState>{{"ACS ACR39U ICC Reader", false, {}, false}};
        },
        [] { return nlohmann::json::object(); }, [] { return std::vector<Pkcs11::CardInfo>{}; },
        []() -> CardCertificate { throw CardError("none", "NO_TOKEN"); }, [] {}};
}

// A card layer that finds no reader at all.
CardAccess noReader() {
    return CardAccess{[] { return std::vector<ReaderState>{}; },
                      [] { return nlohmann::json::object(); },
                      [] { return std::vector<Pkcs11::CardInfo>{}; },
                      []() -> CardCertificate { throw CardError("none", "NO_TOKEN"); }, [] {}};
}

// Turns the event loop until `done` holds, looking again each time `sender` sends `signal` (at
// most 30 s); whether it holds.
template <typename Sender, typename Signal>
bool waitForSignal(Sender* sender, Signal signal, const std::function<bool()>& done) {
    if (done()) return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(sender, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    limit.start(30000);
    loop.exec();
    return done();
}

// Waits for the overview the snapshot view shows to have its own read back (PIN and services).
void overviewSettled() {
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* page = qobject_cast<pages::OverviewPage*>(widget);
        if (!page || !page->isVisible()) continue;
        if (!waitForSignal(page, &pages::OverviewPage::snapshotShown,
                           [page] { return page->snapshot().has_value(); }))
            std::cerr << "screens: the overview's own read did not come back\n";
    }
    // Rows made for the snapshot are shown a turn of the event loop later.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tavremul_app_screens <output folder> [tr|en]\n";
        return 2;
    }
    QApplication application(argc, argv);
    AppLanguage::set(argc > 2 ? argv[2] : "tr");  // stored in the private support folder
    const std::string language = AppLanguage::resolved().code;
    if (!QtTranslations::install(language) && language == "tr") {
        std::cerr << "screens: Qt's Turkish texts are not installed\n";
        return 1;
    }
    output = QDir(QString::fromLocal8Bit(argv[1]));
    output.mkpath(QStringLiteral("."));
    ui::applyAppearance(ui::Appearance::light);

    AppModel model(emptyReader());
    AppModel::CardReadResult read;
    read.readers = {{"ACS ACR39U ICC Reader", false, {}, false}};
    model.apply(read);
    const QSize size(1100, 880);
    for (ui::Appearance appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        const QString suffix = QLatin1Char('-') + appearanceName(appearance);
        for (Page page : allPages()) {
            model.setPage(page);
            save(WindowSnapshotView::render(model, page, size, appearance),
                 QStringLiteral("page-") + QLatin1String(rawValue(page).data()) + suffix);
        }
        // Every page in the smallest window.
        for (Page page : allPages()) {
            model.setPage(page);
            save(WindowSnapshotView::render(model, page, QSize(820, 560), appearance),
                 QStringLiteral("smallest-") + QLatin1String(rawValue(page).data()) + suffix);
        }

        // No card reader at all: the overview points to the help, the PIN actions are off.
        {
            // The picture shows the card read's answer, not the moment before it: a real read
            // through the model, awaited on its signal.
            AppModel bare(noReader());
            bare.readCard();
            if (!waitForSignal(&bare, &AppModel::readingChanged,
                               [&bare] { return !bare.reading(); })) {
                std::cerr << "screens: the card read did not finish\n";
                return 1;
            }
            save(
                WindowSnapshotView::render(bare, Page::overview, size, appearance, overviewSettled),
                QStringLiteral("overview-no-reader") + suffix);
        }

        // Qt's own file dialog, as the tools' save panels show it.
        {
            ui::applyAppearance(appearance);
            QFileDialog dialog(nullptr, QStringLiteral("Tavremul"));
            dialog.setOption(QFileDialog::DontUseNativeDialog);
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setDirectory(output.absolutePath());
            dialog.selectFile(QStringLiteral("birlesik.pdf"));
            dialog.resize(760, 480);
            dialog.show();
            QApplication::processEvents();
            save(dialog.grab().toImage(), QStringLiteral("file-dialog") + suffix);
            dialog.close();
            ui::applyAppearance(ui::Appearance::light);
        }

        // The desk states of the sidebar.
        model.setPage(Page::connectedAccounts);
        test::setDeskState({{DeskSource::tavremul}, false, 0, true});
        save(WindowSnapshotView::render(model, Page::connectedAccounts, size, appearance),
             QStringLiteral("desk-configured") + suffix);
        model.setPage(Page::deskAwaiting);
        test::setDeskState({{DeskSource::tavremul, DeskSource::marovelt}, true, 7, true});
        save(WindowSnapshotView::render(model, Page::deskAwaiting, size, appearance),
             QStringLiteral("desk-linked-7") + suffix);
        test::setDeskState({{DeskSource::tavremul}, true, 120, true});
        save(WindowSnapshotView::render(model, Page::deskAwaiting, QSize(820, 560), appearance),
             QStringLiteral("desk-linked-99plus-smallest") + suffix);
        test::setDeskState({});

        // The tour's steps in their window.
        ui::applyAppearance(appearance);
        Tour::show();
        QWidget* window = ui::ToolWindow::window(QString::fromLatin1(Tour::windowId));
        auto* view = window ? window->findChild<TourView*>() : nullptr;
        if (!view) {
            std::cerr << "screens: the tour did not open\n";
            return 1;
        }
        for (int step = 0; step < 4; ++step) {
            QApplication::processEvents();
            save(window->grab().toImage(), QStringLiteral("tour-%1").arg(step + 1) + suffix);
            if (step < 3) view->next();
        }
        window->close();
        QApplication::processEvents();
        ui::applyAppearance(ui::Appearance::light);
    }
    return 0;
}
