#pragma once

// The certificate-provider window: which qualified certificate provider issued the certificate
// on the card and how to reach it (website, driver download, support, telephone, e-mail); when
// the provider cannot be recognised, every known provider with its driver download. Also the one
// action that opens the regulator's list of all certificate service providers, used by the
// overview page, the card-not-found help and this window.

#include <QString>
#include <QWidget>
#include <functional>
#include <variant>

#include "smartcard/CardCertificate.h"
#include "smartcard/CertificateProvider.h"
#include "ui/ToolWindow.h"

namespace tavremul::pages {

// Setting: the https address of the regulator's list of certificate service providers.
QString providerListAddress();

// Opens providerListAddress() with the desktop. GUI thread.
void openProviderList();

class ProvidersView;

// Opens the tool window "providers" (600 × 580, resizable), or brings the open one to the front
// without reading again. Returns the window. GUI thread.
QWidget* openCertificateProviders();
// The same with the certificate taken from `source` (tests).
QWidget* openCertificateProviders(std::function<CardCertificate()> source);

class ProvidersView : public QWidget {
    Q_OBJECT

public:
    struct Reading {
        bool operator==(const Reading&) const = default;
    };
    struct Loaded {
        QString owner;
        QString issuer;
        QString validity;  // "dd.MM.yyyy — dd.MM.yyyy"
        bool operator==(const Loaded&) const = default;
    };
    struct Failed {
        QString reason;
        bool operator==(const Failed&) const = default;
    };
    using ReadState = std::variant<Reading, Loaded, Failed>;
    // Where the signing certificate comes from (the product: the card in use); throws on failure.
    using CertificateSource = std::function<CardCertificate()>;

    ProvidersView(ui::ToolWindow::CloseFunction close, CertificateSource source,
                  QWidget* parent = nullptr);

    const ReadState& state() const { return state_; }

    // Starts the certificate read on a worker; the result comes back on the GUI thread once.
    void read();
    // The read itself: blocking, any thread; never throws.
    static ReadState readCertificate(const CertificateSource& source);

    // The rows of a recognised provider's box.
    static QList<QWidget*> providerRows(const CertificateProvider& provider);
    // The telephone text of a provider: its key's text when it has one, else its number.
    static QString phoneText(const CertificateProvider& provider);

Q_SIGNALS:
    void stateChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void setState(ReadState state);
    void showState();
    QList<QWidget*> providerChoice() const;

    ui::ToolWindow::CloseFunction close_;
    CertificateSource source_;
    ReadState state_ = Reading{};
    QWidget* content_ = nullptr;
    bool started_ = false;
};

}  // namespace tavremul::pages
