/*
 * Holds the state behind the sent and completed lists and the open envelope, and emits changed()
 * so that pages can redraw. A read marks its state as loading, calls the client through
 * environment_.background and returns through toGui, where the outcome is dropped if that state
 * has since been replaced. Search, role and page number are inputs that the next load() picks up;
 * changing the role alone reads nothing. Package downloads go through the hub instead and end in
 * an alert, or in a notice, verification and the file manager.
 */
#include "app/desk/pages/DeskUI.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <algorithm>
#include <iterator>
#include <memory>

#include "app/desk/manager/DeskManager.h"
#include "app/desktop/DesktopShare.h"
#include "app/pages/VerifyDispatch.h"
#include "app/pages/VerifyState.h"
#include "desk/client/DeskError.h"
#include "foundation/Localization.h"

namespace tavremul {

namespace fs = std::filesystem;

namespace {

QString deskUIText(const char* key) {
    return QString::fromStdString(localizedFormat(key));
}

QString failureText(const std::exception_ptr& error) {
    return QString::fromStdString(DeskError::text(error));
}

bool isListPage(app::Page page) {
    return page == app::Page::deskSent || page == app::Page::deskCompleted;
}

}  // namespace

// Leaves `hub` null, so hub() looks up the shared manager at each call.
DeskUI::Environment DeskUI::productEnvironment() {
    const DeskManager::Environment desk = DeskManager::productEnvironment();
    Environment environment;
    environment.background = desk.background;
    environment.toGui = desk.toGui;
    environment.chooseFolder = []() -> std::optional<fs::path> {
        QFileDialog panel(QApplication::activeWindow(), deskUIText("desk_package_picker_title"));
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly);
        panel.setLabelText(QFileDialog::LookIn, deskUIText("desk_package_picker_title"));
        // The emptiness test guards front() below, which needs at least one entry.
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return fs::path(panel.selectedFiles().front().toStdString());
    };
    environment.alert = [](const QString& message, const QString& informative) {
        QMessageBox alert;
        // By default QMessageBox renders text that looks like HTML as markup; this shows messages
        // literally.
        alert.setTextFormat(Qt::PlainText);
        alert.setText(message);
        alert.setInformativeText(informative);
        alert.exec();
    };
    environment.verify = [](const std::vector<fs::path>& files) {
        pages::VerifyState::shared().run(files);
    };
    environment.showInFolder = [](const fs::path& file) {
        app::DesktopShare::showInFileManager(file);
    };
    return environment;
}

DeskUI& DeskUI::shared() {
    // Never deleted, so no destructor runs during static destruction, when the application object
    // may already be gone.
    static DeskUI* model = new DeskUI(productEnvironment());
    return *model;
}

DeskUI::DeskUI(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {}

DeskManager& DeskUI::hub() const {
    return environment_.hub ? *environment_.hub : DeskManager::shared();
}

void DeskUI::setCompletedRole(const QString& role) {
    if (completedRole_ == role) return;
    // The lists still hold results of the former role until reset() reads them again.
    completedRole_ = role;
    Q_EMIT changed();
}

void DeskUI::forgetAll() {
    // Reads still under way find no entry when they return and are dropped. The search texts, role
    // and notice stay.
    lists_.clear();
    detail_.reset();
    Q_EMIT changed();
}

void DeskUI::ensureLoaded(app::Page page) {
    if (!isListPage(page)) return;
    // In the order of sources: tavremul before marovelt.
    for (DeskSource source : hub().linkedSources()) {
        const ListKey key{page, source};
        // An existing state is left alone even if its read failed, so calling this again does not
        // retry; reset() or turnPage() does.
        if (lists_.contains(key)) continue;
        // The entry must exist before load(), which returns at once for an unknown key.
        lists_[key] = ListState{};
        load(key);
    }
}

void DeskUI::load(const ListKey& key) {
    auto found = lists_.find(key);
    if (found == lists_.end()) return;
    ListState& state = found->second;
    // The previous result is kept while loading, so a page can go on showing it.
    state.loading = true;
    state.error.reset();
    state.token = QUuid::createUuid();
    Q_EMIT changed();

    const bool completed = key.page == app::Page::deskCompleted;
    const std::string box = completed ? "completed" : "sent";
    const std::optional<std::string> role =
        completed ? std::optional(completedRole_.toStdString()) : std::nullopt;
    const std::string query = (completed ? searchCompleted_ : searchSent_).toStdString();
    const std::int64_t page = state.page;
    const QUuid token = state.token;
    const auto client = hub().client(key.source);

    // The worker gets copies of all it needs and merely carries `self` along. The pointer is
    // tested inside toGui, on the thread where this object lives and could be destroyed.
    QPointer<DeskUI> self(this);
    auto toGui = environment_.toGui;
    environment_.background([client, box, role, query, page, token, key, self, toGui] {
        std::optional<EnvelopePage> read;
        std::exception_ptr error;
        try {
            // Thrown inside the try, so a missing client is reported like any failed read.
            if (!client) throw DeskError::notConfigured();
            read = client->envelopes(box, role, query, page, pageSize);
        } catch (...) {
            error = std::current_exception();
        }
        toGui([self, key, token, read = std::move(read), error] {
            if (!self) return;
            auto found = self->lists_.find(key);
            // Turning quickly from page 1 to 2 and then 3 starts two reads. The answer for page 2
            // carries the older token and is dropped, even if it arrives last.
            if (found == self->lists_.end() || found->second.token != token) return;
            ListState& state = found->second;
            if (error) {
                // A failure keeps the last good result, while state.page already names the page
                // that failed: with page 1 shown and page 2 failing, the next step counts from 2.
                state.error = failureText(error);
            } else {
                if (read) state.result = read;
                state.error.reset();
            }
            state.loading = false;
            Q_EMIT self->changed();
        });
    });
}

void DeskUI::reset(app::Page page) {
    // Fresh states start at page 1, which matters after a search: the old page number may not
    // exist in the new result.
    std::erase_if(lists_, [page](const auto& entry) { return entry.first.page == page; });
    // Announces the emptied lists; with no linked source this is the only signal.
    Q_EMIT changed();
    ensureLoaded(page);
}

// The parameter `deskUIText` is the search text here and hides the helper function of that name.
void DeskUI::search(app::Page page, const QString& deskUIText) {
    (page == app::Page::deskCompleted ? searchCompleted_ : searchSent_) = deskUIText;
    reset(page);
}

void DeskUI::turnPage(const ListKey& key, std::int64_t step) {
    auto found = lists_.find(key);
    if (found == lists_.end()) return;
    // A step of -1 on page 1 stays at 1 but still reads again. No upper limit is applied here.
    found->second.page = std::max<std::int64_t>(1, found->second.page + step);
    load(key);
}

void DeskUI::openDetail(DeskSource source, const std::optional<std::string>& id) {
    if (!id) return;
    // Replaces any open detail at once, so the former envelope's content never appears under the
    // new id.
    detail_ = Detail{source, *id, std::nullopt, std::nullopt, true};
    Q_EMIT changed();

    const auto client = hub().client(source);
    QPointer<DeskUI> self(this);
    auto toGui = environment_.toGui;
    environment_.background([client, source, id = *id, self, toGui] {
        std::optional<EnvelopeDetail> read;
        std::exception_ptr error;
        try {
            if (!client) throw DeskError::notConfigured();
            read = client->detail(id);
        } catch (...) {
            error = std::current_exception();
        }
        toGui([self, source, id, read = std::move(read), error] {
            // There is no token here: id and source together identify the read, since two sources
            // might use the same id.
            if (!self || !self->detail_ || self->detail_->id != id ||
                self->detail_->source != source) {
                return;
            }
            Detail& detail = *self->detail_;
            // Unlike a list, a detail keeps no earlier value beside an error.
            detail.value = error ? std::nullopt : read;
            detail.error = error ? std::optional(failureText(error)) : std::nullopt;
            detail.loading = false;
            Q_EMIT self->changed();
        });
    });
}

void DeskUI::closeDetail() {
    if (!detail_) return;
    detail_.reset();
    Q_EMIT changed();
}

std::vector<fs::path> DeskUI::verifiable(const std::vector<fs::path>& files) {
    std::vector<fs::path> out;
    std::copy_if(files.begin(), files.end(), std::back_inserter(out),
                 [](const fs::path& file) { return pages::VerifyDispatch::isVerifiable(file); });
    return out;
}

void DeskUI::downloadPackage(DeskSource source, const std::optional<std::string>& id,
                             const std::optional<std::string>& title) {
    if (!id) return;
    const auto folder = environment_.chooseFolder();
    // Cancelling the folder choice ends the call silently, before anything is requested.
    if (!folder) return;
    QPointer<DeskUI> self(this);
    // The callback emits changed() and may open an alert, so it has to run on the GUI thread.
    hub().downloadPackage(source, *id, title, *folder, [self](DeskManager::PackageOutcome outcome) {
        if (!self) return;
        // An absent download means failure, with the reason in `error`; the previous notice is
        // left as it was.
        if (!outcome.download) {
            self->environment_.alert(deskUIText("desk_package_failed"), failureText(outcome.error));
            return;
        }
        const PackageDownload& download = *outcome.download;
        self->notice_ = QString::fromStdString(
            localizedFormat("desk_package_saved", download.zip.filename().string()));
        Q_EMIT self->changed();
        // Verification is skipped when nothing in the package qualifies, but the archive is shown
        // either way.
        if (auto files = verifiable(download.files); !files.empty()) {
            self->environment_.verify(files);
        }
        self->environment_.showInFolder(download.zip);
    });
}

}  // namespace tavremul
