#pragma once

// The help page: a header with the tour button, the list of the twelve help sections on the left
// and the chosen section on the right. Most sections are one help text filled with phrases that
// name this desktop's places; two show the file-type tables and the shortcut guide; the FAQ and
// the three legal sections end with a link to their page of the product web site in the
// interface language.

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>
#include <array>
#include <optional>
#include <vector>

#include "app/window/SiteLinks.h"

class QBoxLayout;
class QScrollArea;

namespace tavremul::app {

// A help text: 13 pixels with 5 pixels of extra line spacing, selectable, wrapping onto as many
// lines as it needs. Plain text: nothing in it is read as markup.
class HelpText : public QLabel {
    Q_OBJECT

public:
    explicit HelpText(const QString& text, QWidget* parent = nullptr);

    const QString& plainText() const { return text_; }

private:
    QString text_;
};

class HelpSectionButton;

class HelpPage : public QWidget {
    Q_OBJECT

public:
    enum class Section {
        usage,
        features,
        desk,
        connectedAccounts,
        fileTypes,
        shortcuts,
        faq,
        requirements,
        kvkk,
        privacy,
        eula,
        thirdParty,
    };
    static constexpr std::array allSections = {
        Section::usage,     Section::features,  Section::desk, Section::connectedAccounts,
        Section::fileTypes, Section::shortcuts, Section::faq,  Section::requirements,
        Section::kvkk,      Section::privacy,   Section::eula, Section::thirdParty,
    };

    // The section the next help page opens on: the settings page sets it just before it shows
    // the help page, and the page router takes it (and sets it back to none) when it builds the
    // page. GUI thread.
    static std::optional<Section>& openingSection();

    // The section's title in the interface language.
    static QString title(Section section);
    // The text a text section shows (empty for the file types and the shortcuts).
    static QString text(Section section);
    // The web-site page a section links to, if any.
    static std::optional<SiteLinks::Page> sitePage(Section section);
    // The section's content: the help text (and the site link), or the guide.
    static QWidget* sectionView(Section section);

    explicit HelpPage(Section section = Section::usage, QWidget* parent = nullptr);

    Section section() const { return section_; }
    // Shows another section from its top.
    void setSection(Section section);
    QScrollArea* sectionArea() const { return area_; }
    HelpSectionButton* sectionButton(Section section) const;

private:
    Section section_;
    QScrollArea* area_ = nullptr;
    QBoxLayout* body_ = nullptr;
    std::vector<HelpSectionButton*> buttons_;
};

// One row of the section list: the title over a rounded highlight when chosen.
class HelpSectionButton : public QAbstractButton {
    Q_OBJECT

public:
    HelpSectionButton(HelpPage::Section section, QWidget* parent = nullptr);

    HelpPage::Section section() const { return section_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    HelpPage::Section section_;
};

}  // namespace tavremul::app
