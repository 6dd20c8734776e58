/*
 * Builds the content of the version window from the release history. openVersionInfo gives
 * ToolWindow a factory, which passes the window's close function to VersionView for its close
 * button. The constructor makes one box of notes per release, in the order ReleaseHistory::all()
 * returns them, and sets that list with the two buttons in a ToolWindowLayout.
 */
#include "app/support/VersionWindow.h"

#include <QVBoxLayout>

#include "app/desktop/UpdatePrompt.h"
#include "app/support/ReleaseHistory.h"
#include "foundation/Localization.h"
#include "ui/Buttons.h"
#include "ui/Text.h"
#include "ui/ToolWindow.h"

namespace tavremul::app {

namespace {}  // namespace

void openVersionInfo() {
    ui::ToolWindow::show(
        QStringLiteral("version"), ui::localizedText("win_version_title"), 600, 620, true,
        [](const ui::ToolWindow::CloseFunction& close) { return new VersionView(close); });
}

VersionView::VersionView(std::function<void()> close, QWidget* parent) : QWidget(parent) {
    auto* releases = new QWidget;
    auto* list = new QVBoxLayout(releases);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (const ReleaseHistory::Release& release : ReleaseHistory::all()) {
        QList<QWidget*> notes;
        for (const std::string& note : release.notes)
            notes << new ui::TextLabel(QString::fromStdString(note), {.size = 13});
        // The current release gets a heading text of its own; both texts take version and date.
        auto* box = new ui::BoxGroup(
            QString::fromStdString(localizedFormat(
                release.current ? "win_version_heading_current" : "win_version_heading",
                release.version, release.date)),
            notes);
        // Named after the version, so one release's box can be looked up among the children.
        box->setObjectName(QString::fromStdString(release.version));
        list->addWidget(box);
    }
    // Takes up the spare height, so a short history stays at the top instead of spreading out.
    list->addStretch(1);

    check_ = new ui::DialogButton(ui::localizedText("win_version_check_updates"),
                                  [] { UpdatePrompt::check(true); });
    check_->setObjectName(QStringLiteral("version-check"));
    close_ = new ui::DefaultCancelButton(ui::localizedText("win_close"), std::move(close));
    close_->setObjectName(QStringLiteral("version-close"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ui::ToolWindowLayout(
        ui::localizedText("win_version_title"),
        QString::fromStdString(localizedFormat("win_version_subtitle", AppInfo::version())),
        releases, {check_, close_}));
}

}  // namespace tavremul::app
