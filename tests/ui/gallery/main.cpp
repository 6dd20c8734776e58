// Renders the design system to PNG files for people to look at: a sample page built from every
// block, a dialog and a tool window, in light and in dark (the same widgets, switched), and the
// splash at three moments (it looks the same under both appearances).
//
// usage: tavremul_ui_gallery <output folder>
#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QStandardPaths>
#include <chrono>
#include <iostream>

#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/DropZone.h"
#include "ui/ModalDialog.h"
#include "ui/PageBlocks.h"
#include "ui/Splash.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

using namespace tavremul::ui;

namespace {

// Stays a default QDir until main gives it the folder from the command line; save builds its paths
// from it, so nothing may be saved before that.
QDir output;

// Works on hidden widgets too, because grab renders the widget itself and does not copy the
// screen. A failed write ends the whole run, so callers have no result to check.
void save(QWidget* widget, const QString& name) {
    // Delivers queued layout and appearance events first, so the picture shows the settled state
    // and not the one before the last switch.
    QApplication::processEvents();
    const QString path = output.filePath(name + ".png");
    const QImage image = widget->grab().toImage();
    if (!image.save(path)) {
        std::cerr << "gallery: cannot write " << path.toStdString() << "\n";
        std::exit(1);
    }
    // The size printed is in device pixels: at a scale factor of 2, a 1100x1320 window is reported
    // as 2200x2640.
    std::cout << name.toStdString() << ".png " << image.width() << "x" << image.height() << "\n";
}

// A sidebar-coloured strip where the main window's sidebar will stand.
class SidebarStrip : public QWidget {
public:
    SidebarStrip() { setFixedWidth(232); }

protected:
    void paintEvent(QPaintEvent*) override {
        // The colour is resolved at each paint, not stored, so the strip follows an appearance
        // switch without being rebuilt.
        QPainter(this).fillRect(rect(), UI::sidebarFill.resolve(this));
    }
};

QWidget* samplePage() {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    column->addWidget(new Band(UI::green, "İmza geçerli",
                               "Belge 12.03.2025 14:05'te Ayşe Yılmaz tarafından imzalandı ve o "
                               "andan beri değiştirilmedi. Zaman damgası ve uzun süreli doğrulama "
                               "verileri belgeye eklenmiş."));
    column->addWidget(new StatusLine(UI::orange, "Kart okuyucu bulundu, kart takılı değil",
                                     "ACS ACR39U ICC Reader"));
    // Covers a title with markup in it together with an empty second text.
    column->addWidget(new StatusLine(UI::red, "<b>Sürücü</b> yüklenemedi", ""));

    auto* toggle = new QLabel("Açık");
    column->addWidget(new SettingsGroup(
        "Yerel hizmetler",
        {new RowContent(new StatusDot(UI::green), "İmza hizmeti (5050)",
                        "127.0.0.1 üzerinde çalışıyor", toggle),
         new RowContent(new StatusDot(UI::gray), "Güvenli imza hizmeti (5051)", ""),
         clickRow("key.fill", "PIN değiştir", "Kartın PIN'ini yenileyin", {}),
         clickRow("doc.fill", "İmza geçmişi", "", {})},
        new DialogButton("Yenile", {})));

    auto* cardText = new TextLabel(
        "Kart: AKİS v2.5 · Seri 4A3F9C · Sertifika 14.09.2026'ya kadar geçerli. Bu kart metni "
        "sarılır ve kartın içinde 22 × 18 piksel boşlukla durur.",
        {.size = 13});
    column->addWidget(new CardBox(cardText));

    column->addWidget(new DropZone({"PDF dosyalarını buraya bırakın", "veya", "Dosya seç"},
                                   {"PDF", "Word", "OpenDocument", "XML", "Zip", "Görüntü"}, 240,
                                   {}, {}));
    // Kept in a variable because the drag event below must be sent to this very widget.
    auto* targeted =
        new DropZone({"Doğrulanacak dosyaları bırakın", "veya", "Dosya seç"}, {}, 170, {}, {});
    column->addWidget(targeted);
    // Show the highlight of a drag of files hovering over the second zone.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QDir::tempPath())});
    // The event only points to the mime data, so `files` must live until delivery is over.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    // sendEvent runs the handler before it returns, so both locals are still alive then. No leave
    // or drop event follows, so nothing here ends the hover before the light and dark pictures are
    // taken.
    QApplication::sendEvent(targeted, &enter);

    auto* page = new PageShell("Genel bakış",
                               "Kartınızın, sertifikanızın ve yerel imza "
                               "hizmetlerinin durumu bir bakışta.",
                               content, true);
    // The main window: sidebar, then the page area with its padding.
    auto* window = new QWidget;
    window->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(new SidebarStrip);
    auto* area = new QVBoxLayout;
    area->setContentsMargins(40, 48, 40, 24);
    area->addWidget(page);
    row->addLayout(area, 1);
    // With this width the page gets 1100 - 232 for the strip - 80 for the side margins = 788
    // pixels, and 1320 - 48 - 24 = 1248 in height.
    window->resize(1100, 1320);
    window->show();
    return window;
}

// The builder receives `close` and hands it to both buttons. Nothing in the run clicks them, so
// the same dialog is still there for the second appearance.
QWidget* sampleDialog() {
    return ModalDialog::show("İmza geçmişini temizle", 420, [](auto close) {
        auto* field = new QLineEdit;
        field->setPlaceholderText("Onaylamak için TEMİZLE yazın");
        return new DialogBody(
            "İmza geçmişi silinsin mi?",
            "Bu bilgisayarda imzaladığınız belgelerin listesi silinir. İmzalı dosyalar "
            "yerinde kalır.",
            field, {new DialogButton("Vazgeç", close), new DefaultCancelButton("Temizle", close)});
    });
}

QWidget* sampleToolWindow() {
    return ToolWindow::show("health", "Sağlık denetimi", 600, 560, true, [](auto close) {
        auto* main = new QWidget;
        auto* column = new QVBoxLayout(main);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(new BoxGroup(
            "Kart ve sürücü",
            {boxStatus(UI::green, "Kart okuyucu", "ACS ACR39U ICC Reader"),
             boxStatus(UI::orange, "PKCS#11 sürücüsü",
                       "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so bulundu; kart yanıt "
                       "vermiyor"),
             boxStatus(UI::red, "Sertifika", "")}));
        column->addWidget(new BoxNote("Kartı çıkarıp yeniden takmak çoğu sorunu giderir."));
        // An empty group title, with the info, link and button rows that the group above does not
        // use.
        column->addWidget(new BoxGroup(
            "", {boxInfo("Sürüm", "0.1.0"), boxInfo("Destek klasörü", "~/.local/share/Tavremul"),
                 boxLink("Yardım", "https://example.com/yardim", "Yardım sayfası"),
                 boxRow("Tanılama paketi", "Masaüstüne bir zip dosyası yazar",
                        new DialogButton("Oluştur", {}))}));
        return new ToolWindowLayout(
            "Sağlık denetimi", "Bu bilgisayarda imza için gereken her şeyin durumu.", main,
            {new DialogButton("Kopyala", {}), new DefaultCancelButton("Kapat", close)});
    });
}

// Draws one fixed moment of the splash by feeding the view a made-up clock: the first reading is
// `start` and each later one is `ms` after it. For 900 a view measuring from its first reading
// sees 900 ms elapsed, however slow the machine is.
void renderSplash(double ms) {
    const auto start = std::chrono::steady_clock::time_point{};
    // The cast brings the fractional milliseconds to the clock's own tick, so `at` and `start`
    // have one type, as the two returns of the lambda below require.
    const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(ms));
    // Captured by reference, so it must outlive the view; being declared earlier, it is destroyed
    // later.
    bool started = false;
    SplashView view([&] {
        if (started) return at;
        started = true;
        return start;
    });
    view.resize(SplashPresenter::defaultFrame.size());
    // Padded to four digits so that the files sort by time: 900 gives splash-0900, 1600 gives
    // splash-1600.
    save(&view, QString("splash-%1").arg(static_cast<int>(ms), 4, 10, QChar('0')));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Checked after QApplication is built, because that removes Qt's own options, such as
    // -platform, from argc and argv.
    if (argc != 2) {
        std::cerr << "usage: tavremul_ui_gallery <output folder>\n";
        return 2;
    }
    output = QDir(QString::fromLocal8Bit(argv[1]));
    // Creates missing parent folders as well and succeeds when the folder already exists.
    if (!output.mkpath(".")) {
        std::cerr << "gallery: cannot create " << argv[1] << "\n";
        return 1;
    }
    applyAppearance(Appearance::light);
    QWidget* page = samplePage();
    QWidget* dialog = sampleDialog();
    QWidget* tool = sampleToolWindow();
    // Both passes use the same three widgets, so the dark pictures also show whether live widgets
    // follow a switch.
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        applyAppearance(appearance);
        const QString suffix = appearance == Appearance::light ? "light" : "dark";
        save(page, "page-" + suffix);
        save(dialog, "dialog-" + suffix);
        save(tool, "toolwindow-" + suffix);
    }
    // Runs with the dark appearance still applied from the last pass of the loop.
    for (double ms : {900.0, 1600.0, 2500.0}) renderSplash(ms);
    return 0;
}
