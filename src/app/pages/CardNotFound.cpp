/*
 * Decides why no signing certificate is available and builds the widget that says so.
 * CardNotFoundLayout::make() turns readers, driver report and certificate error into plain data
 * without touching a widget; the CardNotFound constructor calls it once and lays out the result.
 * The actions of the health-check and help buttons come from two process-wide functions, which the
 * buttons look up when clicked, so they may be set after a block was built.
 */
#include "app/pages/CardNotFound.h"

#include <QBoxLayout>
#include <QGridLayout>

#include "app/pages/CertificateProviders.h"
#include "app/pages/ReportFields.h"
#include "app/pages/Texts.h"
#include "smartcard/CardMonitor.h"
#include "smartcard/CardTypes.h"
#include "ui/Buttons.h"
#include "ui/PageBlocks.h"
#include "ui/Text.h"
#include "ui/UI.h"

namespace tavremul::pages {

namespace {

using Layout = CardNotFoundLayout;

// A function-local static is constructed at first use, so the opener can be set or asked for at
// any point of start-up. It is shared by all blocks, and setting it again replaces the action for
// those already on screen.
std::function<void()>& healthCheckOpener() {
    static std::function<void()> open;
    return open;
}

std::function<void()>& helpOpener() {
    static std::function<void()> open;
    return open;
}

}  // namespace

void CardNotFound::setHealthCheckOpener(std::function<void()> open) {
    healthCheckOpener() = std::move(open);
}

void CardNotFound::setHelpOpener(std::function<void()> open) {
    helpOpener() = std::move(open);
}

// Tests the causes from the outside in: reader, card, answer from the card, driver, certificate.
// Each test relies on the earlier ones having passed, and the first that fails returns its layout,
// so the order must stay. Fields a branch does not set keep their defaults, which is how every
// kind but `certificate` comes out red.
CardNotFoundLayout CardNotFoundLayout::make(const std::vector<ReaderState>& readers,
                                            const nlohmann::json& diagnosis,
                                            const std::optional<CardError>& certificateError) {
    Layout layout;
    if (readers.empty()) {
        layout.kind = Kind::noReader;
        layout.title = QString::fromStdString(CardMonitor::absenceStatement(readers));
        layout.detail = uiText("main_no_reader_desc");
        // Nothing to sign with: where to read on, and the check that finds out why.
        layout.buttons = {Button::help, Button::healthCheck};
        return layout;
    }
    // The first reader holding a card is the one described. With an empty reader A and readers B
    // and C both occupied, everything below is about B, even if B's card is mute and C's is not.
    const auto occupied = std::find_if(readers.begin(), readers.end(),
                                       [](const ReaderState& r) { return r.cardPresent; });
    if (occupied == readers.end()) {
        layout.kind = Kind::notInserted;
        layout.title = QString::fromStdString(CardMonitor::absenceStatement(readers));
        // front() is valid here because the empty list has already returned; with several empty
        // readers only the first is named.
        layout.detail = uiText("main_card_not_inserted_desc", readers.front().reader);
        layout.buttons = {Button::help, Button::healthCheck};
        return layout;
    }
    const ReaderState& reader = *occupied;
    // Comes before the ATR lookup and the driver report: a card that does not answer gets no
    // buttons, as neither a driver nor a provider is suggested for it.
    if (reader.mute) {
        layout.kind = Kind::mute;
        layout.title = uiText("main_card_mute");
        layout.detail = uiText("core_reason_card_mute");
        return layout;
    }

    // An ATR without an entry leaves `type` empty. The title then uses the generic card name, and
    // the provider buttons are offered further down.
    const std::optional<CardTypes::CardType> type = CardTypes::find(reader.atr);
    const std::string typeName =
        type ? type->name + " (" + type->issuer + ")" : localizedFormat("main_card_generic");

    // The presence of "library_error" alone selects the driver layout; its code only refines the
    // title and the buttons.
    if (const auto failure = reportText(diagnosis, "library_error")) {
        layout.kind = Kind::driver;
        const std::optional<std::string> code = reportText(diagnosis, "library_error_code");
        // A report without a code counts as a missing driver. This also guards the later uses of
        // *code: they are reached only when `missing` is false, and then `code` has a value.
        // "NO_TOKEN", for example, gives the "not seen" title and a health-check button but no
        // download.
        const bool missing = !code || *code == "NO_DRIVER";
        const char* key = missing               ? "main_card_inserted_no_driver"
                          : *code == "NO_TOKEN" ? "main_card_inserted_not_seen"
                                                : "main_card_inserted_driver_failed";
        layout.title = uiText(key, typeName);
        layout.detail = ui::fromEngine(*failure);

        const std::optional<CardTypes::Driver> driver = CardTypes::driverForThisSystem(type);
        QString required;
        if (driver) {
            // A size or digest the table does not know yet is left out rather than shown as 0.
            std::string text = driver->name;
            // Integer division rounds down to whole units of 1048576 bytes: 5767168 bytes, which
            // is 5.5 of them, is shown as "5 MB".
            if (driver->bytes > 0) text += " · " + std::to_string(driver->bytes / 1048576) + " MB";
            if (!driver->sha256.empty()) text += " · sha256 " + driver->sha256;
            required = ui::fromEngine(text);
        } else {
            required = uiText("main_driver_unknown_card");
        }
        layout.pairs = {{uiText("main_card_reader"), ui::fromEngine(reader.reader)},
                        {QStringLiteral("ATR"), ui::fromEngine(reader.atr)},
                        {uiText("main_driver_required"), required}};

        // A download is offered only where another driver file can help: none is installed, or the
        // installed one does not fit the architecture. For "ARCH_UNSUPPORTED" the button takes the
        // "universal" title, and the health check is added after it, since `missing` is false.
        if (driver && (missing || *code == "ARCH_UNSUPPORTED")) {
            layout.buttons.append(Button::download);
            layout.downloadTitle =
                uiText(missing ? "main_driver_download" : "main_driver_download_universal");
            layout.downloadURL = ui::fromEngine(driver->url);
        }
        if (!type) layout.buttons.append({Button::providers, Button::providerList});
        if (!missing) layout.buttons.append(Button::healthCheck);
        return layout;
    }

    // Reached when the report holds no library error, so what is left is the certificate. Orange
    // replaces the default red here.
    layout.kind = Kind::certificate;
    layout.tone = Tone::orange;
    layout.title = uiText("main_card_inserted", typeName);
    if (certificateError) {
        layout.detail = ui::fromEngine(certificateError->message());
        if (!type) layout.buttons = {Button::providers, Button::providerList};
    } else {
        layout.detail = uiText("main_card_no_cert_desc");
    }
    return layout;
}

// The layout is computed in the initializer list, and the model is not kept: later changes to it
// do not reach this block.
CardNotFound::CardNotFound(const app::AppModel& model, QWidget* parent)
    : QWidget(parent),
      layout_(
          CardNotFoundLayout::make(model.readers(), model.diagnosis(), model.certificateError())) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(new ui::StatusLine(colorOf(layout_.tone), layout_.title, layout_.detail));

    if (!layout_.pairs.isEmpty()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(4);
        int row = 0;
        for (const auto& [label, value] : layout_.pairs) {
            auto* name = new ui::TextLabel(label, {.level = ui::TextLevel::secondary});
            name->setFixedWidth(160);
            auto* text = new ui::TextLabel(value);
            // Lets the ATR and the driver's digest be selected and copied.
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignTop);
            grid->addWidget(text, row, 1, Qt::AlignTop);
            ++row;
        }
        grid->setColumnStretch(1, 1);
        column->addLayout(grid);
    }

    if (!layout_.buttons.isEmpty()) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        // Buttons appear in the order make() appended them. A new Button value needs its own case,
        // otherwise `b` stays null when it is added to the row.
        for (Layout::Button button : layout_.buttons) {
            ui::DialogButton* b = nullptr;
            switch (button) {
                case Layout::Button::download:
                    // The address is copied into the closure, so the click does not depend on
                    // layout_.
                    b = new ui::DialogButton(layout_.downloadTitle,
                                             [url = layout_.downloadURL] { ui::openAddress(url); });
                    break;
                case Layout::Button::providers:
                    b = new ui::DialogButton(uiText("main_driver_providers"),
                                             [] { openCertificateProviders(); });
                    break;
                case Layout::Button::providerList:
                    b = new ui::DialogButton(uiText("main_driver_btk_list"),
                                             [] { openProviderList(); });
                    break;
                case Layout::Button::healthCheck:
                    // The opener is fetched at the click, not captured, and tested first because
                    // calling an empty std::function throws.
                    b = new ui::DialogButton(uiText("main_open_health_check"), [] {
                        if (healthCheckOpener()) healthCheckOpener()();
                    });
                    break;
                case Layout::Button::help:
                    b = new ui::DialogButton(uiText("main_card_help"), [] {
                        if (helpOpener()) helpOpener()();
                    });
                    b->setObjectName(QStringLiteral("cardHelp"));
                    break;
            }
            buttons->addWidget(b);
        }
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
}

}  // namespace tavremul::pages
