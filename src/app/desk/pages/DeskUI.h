#pragma once

// The one model behind the desk list pages: for each desk source and each of the two list pages
// (sent, completed) one page of envelopes read 25 at a time, the search texts of both pages, the
// role filter of the completed page, the envelope whose detail is open, and the notice about the
// last saved package. It also runs the package download the completed list and the detail page
// offer, then verifies the signed files inside.
//
// Every read runs on a worker and its outcome comes back to the GUI thread, where it applies only
// while it is still the newest read of its list (each read gets a fresh token; a later page turn,
// search or reset replaces it) or the detail it was made for is still open. The awaiting list is
// not kept here: the hub keeps it current.

#include <QObject>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/Page.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"

namespace tavremul {

class DeskManager;

class DeskUI : public QObject {
    Q_OBJECT

public:
    static constexpr std::int64_t pageSize = 25;

    struct ListKey {
        app::Page page = app::Page::deskSent;
        DeskSource source = DeskSource::tavremul;
        auto operator<=>(const ListKey&) const = default;
    };

    struct ListState {
        std::optional<EnvelopePage> result;  // the last page read successfully
        std::int64_t page = 1;               // the page to read, from 1
        bool loading = false;
        std::optional<QString> error;  // the newest read's failure
        QUuid token = QUuid::createUuid();
    };

    struct Detail {
        DeskSource source = DeskSource::tavremul;
        std::string id;
        std::optional<EnvelopeDetail> value;
        std::optional<QString> error;
        bool loading = true;
    };

    struct Environment {
        DeskManager* hub = nullptr;                             // the shared hub when null
        std::function<void(std::function<void()>)> background;  // runs blocking work
        std::function<void(std::function<void()>)> toGui;       // back to the GUI thread
        // The folder panel; absent when the user cancels.
        std::function<std::optional<std::filesystem::path>()> chooseFolder;
        // A modal alert: message and informative text.
        std::function<void(const QString&, const QString&)> alert;
        // Verification of the unpacked signed files (the verification page).
        std::function<void(const std::vector<std::filesystem::path>&)> verify;
        // Shows the saved archive in the file manager.
        std::function<void(const std::filesystem::path&)> showInFolder;
    };
    static Environment productEnvironment();

    // Made on first use (GUI thread), kept for the life of the process.
    static DeskUI& shared();

    explicit DeskUI(Environment environment, QObject* parent = nullptr);

    const std::map<ListKey, ListState>& lists() const { return lists_; }
    const QString& searchSent() const { return searchSent_; }
    const QString& searchCompleted() const { return searchCompleted_; }
    // "all", "sent" or "signed".
    const QString& completedRole() const { return completedRole_; }
    const std::optional<QString>& notice() const { return notice_; }
    const std::optional<Detail>& detail() const { return detail_; }

    // The completed page's role picker; the page calls reset(deskCompleted) after it.
    void setCompletedRole(const QString& role);
    // After a source was disconnected: every list and the detail are dropped.
    void forgetAll();

    // Makes and loads the missing list states of a list page, one per linked source.
    void ensureLoaded(app::Page page);
    // Drops every list state of the page, then ensureLoaded(page).
    void reset(app::Page page);
    // Stores the page's search text as typed, then reset(page).
    void search(app::Page page, const QString& text);
    // Moves the key's page by `step`, not below 1, and reads it.
    void turnPage(const ListKey& key, std::int64_t step);
    void openDetail(DeskSource source, const std::optional<std::string>& id);
    void closeDetail();
    // Asks for a folder, downloads, checks and unpacks the envelope's package there, verifies
    // its signed files and shows the archive in the file manager; a failure is an alert.
    void downloadPackage(DeskSource source, const std::optional<std::string>& id,
                         const std::optional<std::string>& title);

    // The unpacked files worth verifying (signed documents), in order.
    static std::vector<std::filesystem::path> verifiable(
        const std::vector<std::filesystem::path>& files);

Q_SIGNALS:
    // After every change of a published field.
    void changed();

private:
    DeskManager& hub() const;
    void load(const ListKey& key);

    Environment environment_;
    std::map<ListKey, ListState> lists_;
    QString searchSent_;
    QString searchCompleted_;
    QString completedRole_ = QStringLiteral("all");
    std::optional<QString> notice_;
    std::optional<Detail> detail_;
};

}  // namespace tavremul
