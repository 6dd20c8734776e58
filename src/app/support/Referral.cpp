/*
 * Runs the share window from a picked channel to a counted share. The view holds one checkable row
 * per channel and an environment of two functions, open and copy, through which a share reaches
 * the desktop. Continue or Return makes an address or a clipboard text from the localized subject
 * and body and hands it to the matching function. A true result raises the usage counter and
 * closes the window, while a false one leaves both alone. The environment is fixed when the view
 * is built, so a test environment has to be set before the window opens.
 */
#include "app/support/Referral.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>

#include "foundation/Localization.h"
#include "records/UsageStatistics.h"
#include "ui/Appearance.h"
#include "ui/Buttons.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"
#include "ui/UI.h"

#ifndef TAVREMUL_GMAIL_HOST
#error "the share hosts are set by the build"
#endif

namespace tavremul::app {

namespace {

// Handed out by reference so that setForTesting writes the same object openReferral reads. As a
// function-local static it is built on the first call, whatever the order of static
// initialisation.
std::optional<Referral::Environment>& referralTestEnvironment() {
    static std::optional<Referral::Environment> environment;
    return environment;
}

// The radio mark: a ring, and a filled dot inside it when chosen; 14 pixels, 1 pixel down.
class RadioMark : public QWidget {
public:
    // The option is read at every paint and not owned. ReferralOption passes itself as both option
    // and parent, so Qt deletes the mark together with the row it points to.
    explicit RadioMark(const ReferralOption* option, QWidget* parent)
        : QWidget(parent), option_(option) {
        setFixedSize(14, 15);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool chosen = option_->isChecked();
        const QColor colour =
            (chosen ? ui::SystemColor::accent : ui::SystemColor::secondaryLabel).resolve(this);
        // The 1.5 pixel pen is centred on the outline, so the ring is inset by half of that.
        // Across, 0.75 - 0.75 = 0 to 13.25 + 0.75 = 14; down, 1 to 15. The stroke just fits the 14
        // by 15 widget.
        const QRectF ring(0.75, 1.75, 12.5, 12.5);
        painter.setPen(QPen(colour, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        if (chosen) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawEllipse(ring.center(), 3.5, 3.5);
        }
    }

private:
    const ReferralOption* option_;
};

}  // namespace

namespace Referral {

// The switch has no default, so a compiler that checks enum switches can point out a channel added
// without texts. The empty pair at the end only serves a value outside the enum.
Texts texts(Channel channel) {
    switch (channel) {
        case Channel::email:
            return {ui::localizedText("win_referral_email"),
                    ui::localizedText("win_referral_email_desc")};
        case Channel::gmail:
            return {QStringLiteral("Gmail"), ui::localizedText("win_referral_gmail_desc")};
        case Channel::outlook:
            return {QStringLiteral("Outlook.com"), ui::localizedText("win_referral_outlook_desc")};
        case Channel::whatsapp:
            return {QStringLiteral("WhatsApp"), ui::localizedText("win_referral_whatsapp_desc")};
        case Channel::copy:
            return {ui::localizedText("win_referral_copy"),
                    ui::localizedText("win_referral_copy_desc")};
    }
    return {};
}

// With 7 shares, 3 are missing and the progress text receives 7 and 3. At 10 nothing is missing,
// and larger counts give a negative number, which also selects the earned text.
QString rewardText(std::int64_t shares) {
    const std::int64_t missing = rewardShares - shares;
    if (missing <= 0) return ui::localizedText("win_referral_reward_earned");
    return QString::fromStdString(localizedFormat("win_referral_reward_progress", shares, missing));
}

// Subject and body pass through here before they join an address: a "&" becomes %26 and cannot
// start a new parameter. A space becomes %20 rather than "+", which a mail program may show as a
// plus sign, and "ş" becomes %C5%9F.
QString encode(const QString& plain) {
    // QByteArray's encoding leaves exactly ALPHA, DIGIT, "-", ".", "_" and "~" alone.
    return QString::fromLatin1(plain.toUtf8().toPercentEncoding());
}

QString address(Channel channel, const QString& subject, const QString& body) {
    // Starts with the bare subject because each address below ends in its own name for that
    // parameter. The "&body=" between the parts stays unencoded, so "A b" and "c" give
    // "A%20b&body=c".
    const QString apart = encode(subject) + QStringLiteral("&body=") + encode(body);
    switch (channel) {
        case Channel::email:
            return QStringLiteral("mailto:?subject=") + apart;
        case Channel::gmail:
            return QStringLiteral(TAVREMUL_GMAIL_HOST "/mail/?view=cm&fs=1&su=") + apart;
        case Channel::outlook:
            return QStringLiteral(TAVREMUL_OUTLOOK_HOST "/mail/0/deeplink/compose?subject=") +
                   apart;
        case Channel::whatsapp:
            // Joined first and encoded afterwards, so the two line feeds travel as %0A%0A.
            return QStringLiteral(TAVREMUL_WHATSAPP_HOST "/?text=") +
                   encode(subject + QStringLiteral("\n\n") + body);
        case Channel::copy:
            break;
    }
    return {};
}

Environment desktopEnvironment() {
    Environment environment;
    environment.open = [](const QString& address) {
        // The address is already percent-encoded, so it is parsed as such and its escapes are not
        // encoded a second time. Strict mode makes malformed text an invalid URL instead of
        // repairing it.
        const QUrl url = QUrl::fromEncoded(address.toLatin1(), QUrl::StrictMode);
        if (!url.isValid()) return false;
        const QString scheme = url.scheme().toLower();
        // The web hosts come from build macros; one set without the https scheme ends here as a
        // failed share, which is not counted.
        if (scheme != QLatin1String("mailto") && scheme != QLatin1String("https")) return false;
        return QDesktopServices::openUrl(url);
    };
    environment.copy = [](const QString& shared) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return false;
        // Clearing first keeps the check below honest: after an earlier share the clipboard may
        // already hold this very text, and a refused setText would then look like a success.
        clipboard->clear();
        clipboard->setText(shared);
        // A clipboard that refused the text (no owner could take it) reads back something else.
        return clipboard->text() == shared;
    };
    return environment;
}

void setForTesting(std::optional<Environment> environment) {
    referralTestEnvironment() = std::move(environment);
}

}  // namespace Referral

void openReferral() {
    const QString title = ui::localizedText("win_referral_title");
    ui::ToolWindow::show(QStringLiteral("referral"), title, 540, 560, true,
                         [](const ui::ToolWindow::CloseFunction& close) {
                             // value_or builds the desktop environment even when a test one is
                             // set; that only creates two function objects and does not touch the
                             // desktop.
                             return new ReferralView(close, referralTestEnvironment().value_or(
                                                                Referral::desktopEnvironment()));
                         });
}

ReferralOption::ReferralOption(Referral::Channel channel, QWidget* parent)
    : QAbstractButton(parent), channel_(channel) {
    setCheckable(true);
    // ReferralView::choose keeps exactly one row checked by setting them all, so the rows need no
    // exclusion of their own.
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    const Referral::Texts shown = Referral::texts(channel);
    setAccessibleName(shown.title);
    setAccessibleDescription(shown.description);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    mark_ = new RadioMark(this, this);
    row->addWidget(mark_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    for (auto* label :
         {new ui::TextLabel(shown.title, {.size = 14}),
          new ui::TextLabel(shown.description, {.size = 12, .level = ui::TextLevel::secondary})}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        column->addWidget(label);
    }
    row->addLayout(column, 1);
    // The mark has no state of its own, so it must be repainted whenever the row's check changes.
    // qOverload<> picks the update without arguments, and the signal's bool is dropped.
    connect(this, &QAbstractButton::toggled, mark_, qOverload<>(&QWidget::update));
}

QSize ReferralOption::sizeHint() const {
    return layout()->sizeHint();
}

void ReferralOption::paintEvent(QPaintEvent*) {
    // The children paint the row; the button itself only shows keyboard focus.
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ui::SystemColor::accent.resolve(this), 1));
    // The half-pixel inset centres the 1 pixel line on the pixels of the edge, so the frame stays
    // sharp and is not cut off.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

ReferralView::ReferralView(std::function<void()> close, Referral::Environment environment,
                           QWidget* parent)
    : QWidget(parent), close_(std::move(close)), environment_(std::move(environment)) {
    QList<QWidget*> rows;
    // options_ has five fixed places filled by the index in allChannels, so a new channel needs
    // the array in the header to grow with it.
    for (std::size_t i = 0; i < Referral::allChannels.size(); ++i) {
        const Referral::Channel channel = Referral::allChannels[i];
        auto* option = new ReferralOption(channel);
        // A click toggles the row before clicked is emitted, so clicking the chosen row unchecks
        // it for a moment; choose then checks it again.
        connect(option, &QAbstractButton::clicked, this, [this, channel] { choose(channel); });
        options_[i] = option;
        rows << option;
    }
    auto* main = new QWidget;
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new ui::BoxGroup(ui::localizedText("win_referral_how"), rows));
    column->addWidget(
        new ui::BoxNote(Referral::rewardText(UsageStatistics::value(Referral::counterKey))));
    column->addStretch(1);

    // Escape dismisses (the Escape binding of the window), Return continues.
    auto* dismiss = new ui::DialogButton(ui::localizedText("win_dismiss"), [this] { close_(); });
    auto* proceedButton =
        new ui::DialogButton(ui::localizedText("win_continue"), [this] { proceed(); });
    proceedButton->setProminent(true);
    dismiss->setObjectName(QStringLiteral("referral-dismiss"));
    proceedButton->setObjectName(QStringLiteral("referral-continue"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::ToolWindowLayout(ui::localizedText("win_referral_title"),
                                               ui::localizedText("win_referral_subtitle"), main,
                                               {dismiss, proceedButton}));
    layout->addWidget(new ui::EscapeKey([this] { close_(); }));
    layout->addWidget(new ui::ReturnKey([this] { proceed(); }));
    // Comes after the rows are made, because choose dereferences every entry of options_.
    choose(Referral::Channel::email);
}

// Safe to call from the clicked handler: setChecked emits toggled, which repaints the marks, but
// not clicked, so choose does not call itself.
void ReferralView::choose(Referral::Channel channel) {
    channel_ = channel;
    for (ReferralOption* option : options_) option->setChecked(option->channel() == channel);
}

ReferralOption* ReferralView::option(Referral::Channel channel) const {
    for (ReferralOption* option : options_)
        if (option->channel() == channel) return option;
    return nullptr;
}

void ReferralView::proceed() {
    const QString subject = ui::localizedText("win_referral_subject");
    const QString body = ui::localizedText("win_referral_body");
    // Each function is tested before its call because an empty std::function throws when called;
    // here it simply counts as not shared.
    const bool shared =
        channel_ == Referral::Channel::copy
            ? environment_.copy && environment_.copy(subject + QStringLiteral("\n\n") + body)
            : environment_.open && environment_.open(Referral::address(channel_, subject, body));
    // Nothing was shared: no message, the window keeps its choice, nothing is counted.
    if (!shared) return;
    UsageStatistics::increment(Referral::counterKey, 1);
    // Closing comes last, so nothing here uses the view once the callback may have torn it down.
    close_();
}

}  // namespace tavremul::app
