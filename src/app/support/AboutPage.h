#pragma once

// The about page: the product and its running version, the maker's contact card, the button that
// recommends the application, and a word on the maker's other products. It holds no state; the
// product site's address follows the interface language in effect when the page is built.

#include <QString>
#include <QWidget>

namespace tavremul::app {

// The maker's contact values, constants of the build.
namespace Company {
inline constexpr const char* phone = "+90 312 555 01 26";
inline constexpr const char* email = "destek@tavremul.com";
inline constexpr const char* emailAddress = "mailto:destek@tavremul.com";
inline constexpr const char* site = "tavremulyazilim.com.tr";
inline constexpr const char* siteAddress = "https://www.tavremulyazilim.com.tr/";
}  // namespace Company

// The contact card: the introduction, the company, address, phone, e-mail and the two web sites,
// and the copyright line. The introduction, the company, the address and the phone number can
// be selected and copied; the labels cannot.
class CompanyInfo : public QWidget {
    Q_OBJECT

public:
    explicit CompanyInfo(QWidget* parent = nullptr);
};

class AboutPage : public QWidget {
    Q_OBJECT

public:
    explicit AboutPage(QWidget* parent = nullptr);

    // The version line: "main_about_version" with the running version and "Linux".
    static QString versionLine();
};

}  // namespace tavremul::app
