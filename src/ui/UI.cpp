/*
 * Turns hex texts into colours and decides which addresses reach the desktop. openAddress parses
 * strictly, asks isOpenableAddress, and shows a modal alert if either that check or the desktop
 * says no. Bad input raises no exception here: a colour falls back to black, an address to the
 * alert.
 */
#include "ui/UI.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <cstdint>

#include "foundation/Localization.h"

namespace tavremul::ui {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The standard unsigned parse: optional "+", one or more digits, nothing else, fits 32 bits.
std::uint32_t parseHex32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = hexDigit(c);
        if (digit < 0) return 0;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so value stays below 2^32 before the next multiplication by 16
        // and can't wrap in 64 bits, however long the text.
        if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

// "localhost", "::1" or a dotted IPv4 address in 127.0.0.0/8.
bool isLoopbackHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    if (host == QLatin1String("::1")) return true;
    const QStringList octets = host.split(QLatin1Char('.'));
    // Shortened forms such as "127.1" have fewer than four parts and are refused.
    if (octets.size() != 4) return false;
    for (const QString& octet : octets) {
        bool ok = false;
        const int value = octet.toInt(&ok, 10);
        if (!ok || value < 0 || value > 255 || octet.size() > 3) return false;
    }
    return octets.front() == QLatin1String("127");
}

}  // namespace

QColor colorFromHex(std::string_view hex) {
    if (!hex.empty() && hex.front() == '#') hex.remove_prefix(1);
    const std::uint32_t value = parseHex32(hex);
    // "#309AFF" reads as 0x309AFF and gives 48, 154, 255. The top byte of an eight-digit text is
    // ignored.
    return QColor(static_cast<int>((value >> 16) & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                  static_cast<int>(value & 0xFF));
}

bool isOpenableAddress(const QUrl& url) {
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return !url.host().isEmpty();
    if (scheme == QLatin1String("http")) return isLoopbackHost(url.host());
    // The path holds the recipient, so "mailto:?subject=x" is refused.
    if (scheme == QLatin1String("mailto")) return !url.path().isEmpty();
    return false;
}

void openAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    if (isOpenableAddress(url) && QDesktopServices::openUrl(url)) return;
    QMessageBox alert;
    alert.setTextFormat(Qt::PlainText);
    alert.setText(QString::fromStdString(localizedFormat("main_url_open_failed")));
    // QMessageBox creates its informative label in this call, so the lookup below has to come
    // after it.
    alert.setInformativeText(QString::fromStdString(
        localizedFormat("main_url_open_failed_desc", address.toStdString())));
    // The address may come from outside: both lines stay plain text.
    if (auto* informative = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    alert.exec();
}

}  // namespace tavremul::ui
