#pragma once

// The referral window ("referral", 540 × 560): the user picks one of five ways to recommend the
// application and continues; the mail program, Gmail or Outlook.com in the browser, or WhatsApp
// opens with a ready message, or the text goes to the clipboard. Only a share that really
// happened (the address was opened, the clipboard holds the text) raises the usage counter
// "tavsiye"; the note under the list shows the way to the reward at 10 shares.

#include <QAbstractButton>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace tavremul::app {

// Opens the referral window on the mail channel, or brings the open one to the front with its
// choice kept. GUI thread.
void openReferral();

namespace Referral {

enum class Channel { email, gmail, outlook, whatsapp, copy };
inline constexpr std::array allChannels = {Channel::email, Channel::gmail, Channel::outlook,
                                           Channel::whatsapp, Channel::copy};

// The usage counter of completed shares and the number of shares that earns the reward.
inline constexpr const char* counterKey = "tavsiye";
inline constexpr std::int64_t rewardShares = 10;

struct Texts {
    QString title;
    QString description;
};
// A channel's title and description in the interface language (the three service names are
// the same in every language).
Texts texts(Channel channel);

// The note under the list for `shares` completed shares: the earned text from 10 on, else the
// progress text with the shares made and those still missing.
QString rewardText(std::int64_t shares);

// Percent-encodes every byte of the UTF-8 text except the 66 unreserved characters of RFC 3986
// (letters, digits, "-", ".", "_", "~"), with upper-case hexadecimal digits.
QString encode(const QString& text);

// The share address of an address channel (not `copy`): the mail, Gmail and Outlook.com
// addresses carry subject and body in their own parameters, WhatsApp one text of subject, two
// line feeds and body.
QString address(Channel channel, const QString& subject, const QString& body);

// How a share reaches the desktop; tests replace it.
struct Environment {
    // Opens an address; whether the desktop took it.
    std::function<bool(const QString& address)> open;
    // Puts the text on the clipboard; whether the clipboard holds it afterwards.
    std::function<bool(const QString& text)> copy;
};
// The real one: only a valid mailto or https address is handed to the desktop; the clipboard
// is cleared, given the text and read back.
Environment desktopEnvironment();
// Tests only: the environment of windows opened from now on (nullopt: the real one).
void setForTesting(std::optional<Environment> environment);

}  // namespace Referral

// One channel of the list: a radio mark, the title over the description; a click anywhere in
// the row chooses it.
class ReferralOption : public QAbstractButton {
    Q_OBJECT

public:
    ReferralOption(Referral::Channel channel, QWidget* parent = nullptr);

    Referral::Channel channel() const { return channel_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Referral::Channel channel_;
    QWidget* mark_ = nullptr;
};

// The window's content: the channel list, the reward note, Dismiss (Escape) and Continue
// (Return).
class ReferralView : public QWidget {
    Q_OBJECT

public:
    ReferralView(std::function<void()> close, Referral::Environment environment,
                 QWidget* parent = nullptr);

    Referral::Channel channel() const { return channel_; }
    void choose(Referral::Channel channel);
    ReferralOption* option(Referral::Channel channel) const;

    // Shares through the chosen channel; on success counts the share and closes the window, on
    // failure leaves everything as it was.
    void proceed();

private:
    std::function<void()> close_;
    Referral::Environment environment_;
    Referral::Channel channel_ = Referral::Channel::email;
    std::array<ReferralOption*, 5> options_{};
};

}  // namespace tavremul::app
