/*
 * Shows whose certificate is on the card and which provider issued it, with that provider's links,
 * or a list of providers to choose from when the read fails or the issuer is not recognised.
 * Opening the window creates a ProvidersView, whose first show event starts the read on a pool
 * thread. The result travels back through postToGuiThread() to setState(), which stores it and has
 * showState() rebuild the content. Widgets and state_ are touched on the GUI thread only; the
 * worker has its own copy of the certificate source.
 */
#include "app/pages/CertificateProviders.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDateTime>
#include <QPointer>
#include <QThreadPool>
#include <memory>

#include "app/model/GuiThread.h"
#include "app/pages/ReportFields.h"
#include "app/pages/Texts.h"
#include "foundation/CertificateValidity.h"
#include "foundation/Localization.h"
#include "foundation/X500.h"
#include "foundation/X509Cert.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/Pkcs11.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace {

// A name rendered as text, or empty when it cannot be.
template <typename Render>
std::string nameText(Render render) {
    // Swallows any exception, so one name that cannot be rendered leaves an empty field instead of
    // failing the whole read.
    try {
        return render();
    } catch (...) {
        return {};
    }
}

// takeAt() hands over the item but not its widget, so both are disposed of. The widgets go through
// deleteLater(), which leaves their deletion to the event loop. A nested layout's widgets would
// not be reached; showState() adds only widgets and a stretch.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
}

}  // namespace

QString providerListAddress() {
    return QString::fromLatin1(CardMonitor::providerListURL);
}

void openProviderList() {
    ui::openAddress(providerListAddress());
}

// One window at a time: if it is already open it is brought forward and `source` is ignored, so a
// new source takes effect only after the old window is gone. The source is later called on a pool
// thread and must not touch widgets.
QWidget* openCertificateProviders(std::function<CardCertificate()> source) {
    const QString id = QStringLiteral("providers");
    if (QWidget* open = ui::ToolWindow::window(id)) {
        open->raise();
        open->activateWindow();
        return open;
    }
    QWidget* window = ui::ToolWindow::show(
        id, uiText("win_provider_title"), 600, 580, true,
        [source = std::move(source)](const ui::ToolWindow::CloseFunction& close) {
            return new ProvidersView(close, source);
        });
    window->raise();
    window->activateWindow();
    return window;
}

QWidget* openCertificateProviders() {
    return openCertificateProviders([] { return Pkcs11::certificate(); });
}

// content_ and its column must exist before showState(), which fetches the layout from content_.
// Calling it here gives the window its rows before any read has begun.
ProvidersView::ProvidersView(ui::ToolWindow::CloseFunction close, CertificateSource source,
                             QWidget* parent)
    : QWidget(parent), close_(std::move(close)), source_(std::move(source)) {
    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* all = new ui::DialogButton(uiText("win_provider_all_btk"), [] { openProviderList(); });
    auto* done = new ui::DefaultCancelButton(uiText("win_close"), [this] { close_(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::ToolWindowLayout(
        uiText("win_provider_title"), uiText("win_provider_subtitle"), content_, {all, done}));
    showState();
}

// A widget can be shown more than once, for example after being hidden; started_ keeps the card
// read to the first time.
void ProvidersView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (started_) return;
    started_ = true;
    read();
}

// The closure copies the source and a QPointer instead of `this`, because the view may be closed
// while the card is being read. The pointer is tested only in the posted function, on the GUI
// thread where the view is destroyed, so it cannot vanish between test and use. If the post is
// refused at quit, the result is dropped.
void ProvidersView::read() {
    QPointer<ProvidersView> guard(this);
    QThreadPool::globalInstance()->start([source = source_, guard] {
        // Held by shared_ptr because the posted closure must be copyable for std::function and its
        // captures are const; the state can still be moved out through the pointer.
        auto state = std::make_shared<ReadState>(readCertificate(source));
        app::postToGuiThread([guard, state] {
            if (guard) guard->setState(std::move(*state));
        });
    });
}

// Runs on the worker and uses no view's members. Exceptions become a Failed state here, as none
// may leave the pool's task.
ProvidersView::ReadState ProvidersView::readCertificate(const CertificateSource& source) {
    try {
        const CardCertificate certificate = source();
        const X509Cert x509(certificate.der());
        std::string owner = nameText([&] { return X500::commonName(x509.subjectRaw); });
        // Not wrapped in nameText(): a certificate whose validity cannot be read fails as a whole,
        // while an unreadable name only comes out empty.
        const auto [notBefore, notAfter] = SignatureVerifier::validity(x509);
        // The full subject stands in when the common name is absent or could not be rendered.
        if (owner.empty()) owner = nameText([&] { return X500::dotNetString(x509.subjectRaw); });
        const std::string issuer = nameText([&] { return X500::dotNetString(x509.issuerRaw); });
        return Loaded{ui::fromEngine(owner), ui::fromEngine(issuer),
                      dayText(notBefore) + QStringLiteral(" \u2014 ") + dayText(notAfter)};
    } catch (const std::exception& error) {
        return Failed{ui::fromEngine(error.what())};
    } catch (...) {
        // Something thrown that is not a std::exception has no text of its own, so a general card
        // message is shown.
        return Failed{uiText("core_pkcs11_card_operation_failed")};
    }
}

// The signal comes last, so its receivers find both the new state and the rebuilt rows.
void ProvidersView::setState(ReadState state) {
    state_ = std::move(state);
    showState();
    Q_EMIT stateChanged();
}

// A localized phone text takes precedence over the plain number; when the result is empty,
// providerRows() leaves the row out.
QString ProvidersView::phoneText(const CertificateProvider& provider) {
    if (provider.phoneKey) return ui::fromEngine(localizedFormat(*provider.phoneKey));
    return ui::fromEngine(provider.phoneNumber);
}

QList<QWidget*> ProvidersView::providerRows(const CertificateProvider& provider) {
    QList<QWidget*> rows;
    rows.append(ui::boxRow(ui::fromEngine(provider.name), QString(), nullptr));
    rows.append(ui::boxLink(uiText("win_provider_website"), ui::fromEngine(provider.web)));
    rows.append(ui::boxLink(ui::fromEngine(localizedFormat(provider.driverNameKey)),
                            ui::fromEngine(provider.driverURL)));
    rows.append(ui::boxLink(uiText("win_provider_support"), ui::fromEngine(provider.support)));
    const QString phone = phoneText(provider);
    if (!phone.isEmpty()) rows.append(ui::boxInfo(uiText("win_provider_customer_service"), phone));
    if (!provider.email.empty()) {
        rows.append(ui::boxLink(uiText("win_provider_email"),
                                QStringLiteral("mailto:") + ui::fromEngine(provider.email),
                                ui::fromEngine(provider.email)));
    }
    return rows;
}

// Each button copies its driver address, so a click does not rely on the loop's provider
// reference. The buttons share one object name, "driver", which therefore does not identify a
// single provider.
QList<QWidget*> ProvidersView::providerChoice() const {
    QList<QWidget*> rows;
    for (const CertificateProvider& provider : CertificateProvider::all()) {
        auto* driver = new ui::DialogButton(
            uiText("win_provider_driver"),
            [url = provider.driverURL] { ui::openAddress(ui::fromEngine(url)); });
        driver->setObjectName(QStringLiteral("driver"));
        rows.append(ui::boxRow(ui::fromEngine(provider.name), QString(), driver));
    }
    auto* group = new ui::BoxGroup(uiText("win_provider_choose"), rows);
    group->setObjectName(QStringLiteral("providerChoice"));
    return {group, new ui::BoxNote(uiText("win_provider_not_recognized"))};
}

// Rebuilds everything from state_ rather than updating rows, so nothing of the previous state
// remains in the column. The static_cast relies on the constructor having given content_ a
// QVBoxLayout.
void ProvidersView::showState() {
    auto* column = static_cast<QVBoxLayout*>(content_->layout());
    clearLayout(column);
    QList<QWidget*> parts;
    if (std::holds_alternative<Reading>(state_)) {
        parts.append(new ui::BoxGroup(QString(),
                                      {ui::boxStatus(ui::UI::orange, uiText("win_provider_reading"),
                                                     uiText("win_provider_reading_hint"))}));
    } else if (const auto* failed = std::get_if<Failed>(&state_)) {
        parts.append(new ui::BoxGroup(
            QString(),
            {ui::boxStatus(ui::UI::red, uiText("win_provider_read_failed"), failed->reason)}));
        parts.append(providerChoice());
    } else {
        // Reading and Failed are ruled out above, so std::get finds Loaded; a further alternative
        // in the variant would need its own branch before this one, or std::get would throw.
        const auto& loaded = std::get<Loaded>(state_);
        parts.append(
            new ui::BoxGroup(uiText("win_provider_your_certificate"),
                             {ui::boxInfo(uiText("win_provider_owner"), loaded.owner),
                              ui::boxInfo(uiText("win_provider_issuer"), loaded.issuer),
                              ui::boxInfo(uiText("win_provider_validity"), loaded.validity)}));
        // Detection works on the issuer text as displayed, so a change to how readCertificate()
        // renders it also changes what is matched here.
        if (auto provider = CertificateProvider::detect(loaded.issuer.toStdString())) {
            auto* box =
                new ui::BoxGroup(uiText("win_provider_your_provider"), providerRows(*provider));
            box->setObjectName(QStringLiteral("yourProvider"));
            parts.append(box);
            const QString note = ui::fromEngine(localizedFormat(provider->noteKey));
            if (!note.isEmpty()) parts.append(new ui::BoxNote(note));
        } else {
            parts.append(providerChoice());
        }
    }
    for (QWidget* part : parts) column->addWidget(part);
    // The stretch takes up the spare height and keeps the groups at the top; clearLayout() removes
    // it again on the next rebuild.
    column->addStretch(1);
}

}  // namespace tavremul::pages
