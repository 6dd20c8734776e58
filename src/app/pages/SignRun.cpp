#include "app/pages/SignRun.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "app/desktop/DesktopShare.h"
#include "app/model/AppModel.h"
#include "app/model/GuiThread.h"
#include "app/pages/PdfPreview.h"
#include "app/pages/PinEntryView.h"
#include "app/pages/SignModel.h"
#include "app/pages/StampClearance.h"
#include "app/pages/Texts.h"
#include "app/window/Alert.h"
#include "app/window/MainWindow.h"
#include "foundation/ErrorText.h"
#include "foundation/Wipe.h"
#include "localservices/WebPinGate.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfReader.h"
#include "records/SigningHistory.h"
#include "records/UsageStatistics.h"
#include "secrets/PinSession.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardError.h"
#include "smartcard/Pkcs11.h"
#include "support/TextClip.h"

namespace fs = std::filesystem;

namespace tavremul::pages {

namespace {

constexpr std::size_t shownErrorCharacters = 180;

fs::path localPath(const QUrl& url) {
    return fs::path(QFile::encodeName(url.toLocalFile()).toStdString());
}

QString fileName(const fs::path& path) {
    return QFile::decodeName(path.filename().c_str());
}

// Everything a run needs, copied for the worker.
struct Job {
    SignatureFormat format = SignatureFormat::detached;
    std::vector<fs::path> documents;
    std::map<fs::path, SignatureAppearance> stampChoices;
    WipedText pin;
    SignHooks hooks;
};

// Runs a step on the GUI thread unless the run has gone by then. Any thread.
void postTo(const QPointer<SignRun>& run, std::function<void(SignRun&)> step) {
    app::postToGuiThread([run, step = std::move(step)] {
        if (run) step(*run);
    });
}

// A problem of the card rather than of the document (a wrong or blocked PIN, a removed card, a
// refusing driver): the run stops at it, so that a refused PIN is not offered again.
bool isCardProblem(const CardError& error) {
    return error.isPinError() || error.code().has_value();
}

// The row of a failure, worded by its cause in the interface language: never the engine's own
// English words ("no startxref"), which go to standard error only.
SignResultRow failedRow(QString title, std::exception_ptr error = std::current_exception()) {
    return {QUuid::createUuid(),
            SignResultRow::Kind::failed,
            std::move(title),
            QString::fromStdString(shortenedErrorText(userMessage(std::move(error)))),
            false,
            QString()};
}

// Whether anything stands at `path`, a dangling link included.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found || ec.value() == EACCES;
}

// Where a signed file goes without replacing anything: the dispatcher's name, else the next free
// one ("sozlesme_imzali (2).pdf", "sozlesme.txt (2).p7s"; the verifier finds a numbered detached
// signature's file without the number).
fs::path freeTarget(const fs::path& wanted) {
    if (!taken(wanted)) return wanted;
    const fs::path folder = wanted.parent_path();
    const std::string stem = wanted.stem().string();
    const std::string ext = wanted.extension().string();
    for (int n = 2;; ++n) {
        const fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!taken(candidate)) return candidate;
    }
}

// After the card stopped the run, one row for every file that was not tried, so that the user
// sees what is left to sign.
void listNotTried(const std::vector<fs::path>& documents, std::size_t from,
                  const QPointer<SignRun>& run) {
    for (std::size_t i = from; i < documents.size(); ++i) {
        SignResultRow row{QUuid::createUuid(),
                          SignResultRow::Kind::failed,
                          fileName(documents[i]),
                          uiText("main_sign_not_signed"),
                          false,
                          QString()};
        postTo(run, [row = std::move(row)](SignRun& r) { r.add(row, {}); });
    }
}

// A card that went away while the run signed: the card layer sees another token list then
// ("no card", or "choose one of several"), which the user should read as what it is.
CardError asRemoved(const CardError& error) {
    const auto& code = error.code();
    if (code == "NO_TOKEN" || code == "CARD_SELECTION_REQUIRED" || code == "DEVICE_REMOVED")
        return CardError::fromKey("DEVICE_REMOVED", "core_pkcs11_device_removed");
    return error;
}

// How a run ended: whether the card refused the PIN, and whether the card stopped it at all.
struct Ending {
    bool pinRefused = false;
    bool cardProblem = false;
};

// The run itself (worker).
Ending perform(Job& job, const QPointer<SignRun>& run) {
    // The card's signer is made once for the run: in a PDF run while the first file is read (the
    // card session overlaps the hashing), in any other run before the first file. Made by the
    // signing's own thread at most once at a time; read here only after that signing returned.
    std::optional<SignerIdentity> signer;
    std::exception_ptr signerFailure;
    const DocumentSigning::SignerSource makeSigner = [&job, &signer, &signerFailure] {
        if (!signer) {
            try {
                signer = job.hooks.signer(job.pin.text);
            } catch (...) {
                signerFailure = std::current_exception();
                throw;
            }
            wipeString(job.pin.text);
        }
        return *signer;
    };
    // A signer that could not be made ends the run with one row, before any file's own.
    const auto signerFailed = [&run, &signerFailure]() -> Ending {
        postTo(run, [row = failedRow(uiText("main_card_generic"), signerFailure)](SignRun& r) {
            r.add(row, {});
        });
        try {
            std::rethrow_exception(signerFailure);
        } catch (const CardError& card) {
            return {card.isPinError(), true};
        } catch (...) {
            return {};
        }
    };
    const bool pdf =
        job.format == SignatureFormat::pdfEmbedded || job.format == SignatureFormat::pdfLongTerm;
    if (!pdf) {
        try {
            (void)makeSigner();
        } catch (const std::exception&) {
            return signerFailed();
        }
    }

    bool accepted = false;
    for (std::size_t index = 0; index < job.documents.size(); ++index) {
        const fs::path& source = job.documents[index];
        postTo(run, [name = fileName(source)](SignRun& r) { r.fileStarted(name); });
        // A signed file is never replaced: an earlier run's output stays as it was.
        const fs::path target = freeTarget(DocumentSigning::targetPath(source, job.format));
        TimestampOutcome stamp;
        DocumentSigning::SignNotes notes;
        if (const auto chosen = job.stampChoices.find(source); chosen != job.stampChoices.end())
            notes.appearance = chosen->second;
        std::optional<PdfLtv::Result> result;
        try {
            result = job.hooks.sign(job.format, source, target, makeSigner, &stamp, &notes);
        } catch (const CardError& error) {
            if (signerFailure) return signerFailed();
            if (!isCardProblem(error)) {
                postTo(run, [row = failedRow(fileName(source))](SignRun& r) { r.add(row, {}); });
                continue;
            }
            // A driver's own words for a card that is gone vary ("device error", "general
            // error"): when the card in use is no longer there, that is what the row says.
            const bool gone = !error.isPinError() && !job.hooks.cardPresent();
            const CardError shown =
                gone ? CardError::fromKey("DEVICE_REMOVED", "core_pkcs11_device_removed")
                     : asRemoved(error);
            postTo(run, [row = failedRow(fileName(source), std::make_exception_ptr(shown))](
                            SignRun& r) { r.add(row, {}); });
            listNotTried(job.documents, index + 1, run);
            return {error.isPinError(), true};
        } catch (const std::exception&) {
            if (signerFailure) return signerFailed();
            postTo(run, [row = failedRow(fileName(source))](SignRun& r) { r.add(row, {}); });
            continue;
        }
        // The card took the PIN the user gave the application: web callers held back after
        // wrong PINs of their own may try again.
        if (!accepted) WebPinGate::userEnteredPin();
        accepted = true;

        std::vector<fs::path> produced{target};
        if (job.format == SignatureFormat::detached) produced.push_back(source);
        UsageStatistics::increment(UsageStatistics::category(source.string()), 1);
        SigningHistory::add(SigningHistory::makeEntry(source.string(), target.string(),
                                                      std::string(labelKey(job.format)),
                                                      SigningHistory::routeByHand));
        // A missing timestamp is said in two words on the row; what it means and what to do
        // is said once, under the rows, however many files went without.
        const bool withoutTimestamp = stamp.requested && !stamp.added;
        TimestampOutcome rowStamp = stamp;
        if (withoutTimestamp) rowStamp.requested = false;
        const DocumentSigning::ResultDetail detail =
            DocumentSigning::resultDetail(result, rowStamp, notes);
        const bool complete = detail.complete && !withoutTimestamp;
        SignResultRow row{QUuid::createUuid(),
                          complete ? SignResultRow::Kind::ok : SignResultRow::Kind::partial,
                          fileName(target),
                          std::nullopt,
                          false,
                          QString()};
        if (detail.detail) row.detail = QString::fromStdString(*detail.detail);
        if (withoutTimestamp) {
            row.withoutTimestamp = true;
            row.timestampReason = QString::fromStdString(
                stamp.error ? *stamp.error : localizedFormat("core_tsa_reason_no_answer"));
            const QString shortNote = uiText("main_sign_row_no_timestamp");
            row.detail =
                row.detail ? *row.detail + QStringLiteral(" \u00b7 ") + shortNote : shortNote;
        }
        postTo(run, [row = std::move(row), produced = std::move(produced), source,
                     format = job.format](SignRun& r) {
            r.markSigned(source, format);
            r.add(row, produced);
        });
    }
    return {};
}

}  // namespace

std::string shortenedErrorText(std::string_view text) {
    std::string head = TextClip::characters(text, shownErrorCharacters);
    // One more character than allowed tells whether anything was cut.
    if (TextClip::characters(text, shownErrorCharacters + 1) == head) return head;
    return head + "\u2026";
}

// ---------------------------------------------------------------------------------------------
// SignRun

void SignRun::reset() {
    rows_.clear();
    outputs_.clear();
    working_ = false;
    visible_ = false;
    done_ = 0;
    total_ = 0;
    current_.clear();
    Q_EMIT changed();
}

void SignRun::begin(int total) {
    rows_.clear();
    outputs_.clear();
    working_ = true;
    visible_ = true;
    done_ = 0;
    total_ = total;
    current_.clear();
    Q_EMIT changed();
}

void SignRun::fileStarted(const QString& name) {
    current_ = name;
    Q_EMIT changed();
}

void SignRun::add(SignResultRow row, const std::vector<fs::path>& produced) {
    rows_.append(std::move(row));
    outputs_.insert(outputs_.end(), produced.begin(), produced.end());
    done_ = std::min(done_ + 1, std::max(total_, 1));
    current_.clear();
    Q_EMIT changed();
}

void SignRun::finish() {
    working_ = false;
    current_.clear();
    Q_EMIT changed();
}

void SignRun::markSigned(const fs::path& source, SignatureFormat format) {
    signed_.insert({source, format});
}

bool SignRun::isSigned(const fs::path& source, SignatureFormat format) const {
    return signed_.count({source, format}) > 0;
}

SignRun::Summary SignRun::summary() const {
    Summary counts;
    for (const SignResultRow& row : rows_) {
        switch (row.kind) {
            case SignResultRow::Kind::ok:
            case SignResultRow::Kind::partial:
                ++counts.signedFiles;
                break;
            case SignResultRow::Kind::failed:
                ++counts.failed;
                break;
        }
        if (row.withoutTimestamp) ++counts.withoutTimestamp;
    }
    return counts;
}

QString SignRun::timestampReason() const {
    for (const SignResultRow& row : rows_)
        if (row.withoutTimestamp) return row.timestampReason;
    return {};
}

// ---------------------------------------------------------------------------------------------
// SignPageModel

SignPageModel& SignPageModel::shared(bool pdf) {
    static SignPageModel* pages[2] = {nullptr, nullptr};
    SignPageModel*& model = pages[pdf ? 1 : 0];
    if (!model) model = new SignPageModel(pdf, SignModel::shared());
    return *model;
}

SignPageModel::SignPageModel(bool pdf, SignModel& files, SignHooks hooks, QObject* parent)
    : QObject(parent), pdf_(pdf), files_(files), hooks_(std::move(hooks)) {
    if (!hooks_.sessionPin) hooks_.sessionPin = [] { return PinSession::current().pin; };
    if (!hooks_.askForPin)
        hooks_.askForPin = [](std::function<void(bool)> then) {
            askForSigningPIN(std::move(then));
        };
    if (!hooks_.signer)
        hooks_.signer = [](const std::string& pin) { return SignerIdentity::card(pin); };
    if (!hooks_.sign) {
        hooks_.sign = [](SignatureFormat format, const fs::path& source, const fs::path& target,
                         const DocumentSigning::SignerSource& makeSigner, TimestampOutcome* stamp,
                         DocumentSigning::SignNotes* notes) {
            return DocumentSigning::sign(format, source, target, makeSigner, stamp, {}, notes);
        };
    }
    if (!hooks_.pinRefused) hooks_.pinRefused = [] { app::AppModel::shared().raisePinRevision(); };
    if (!hooks_.cardChanged) hooks_.cardChanged = [] { app::AppModel::shared().readCard(); };
    if (!hooks_.cardPresent) {
        hooks_.cardPresent = [] {
            const std::vector<Pkcs11::CardInfo> cards = Pkcs11::cards();
            return std::any_of(cards.begin(), cards.end(), [](const auto& c) { return c.inUse; });
        };
    }
    if (!hooks_.confirmResign) {
        hooks_.confirmResign = [] {
            QMessageBox box(QMessageBox::Question, QStringLiteral("Tavremul"),
                            uiText("main_sign_again_title"), QMessageBox::NoButton,
                            app::MainWindow::window());
            box.setTextFormat(Qt::PlainText);
            box.setInformativeText(uiText("main_sign_again_body"));
            QPushButton* again =
                box.addButton(uiText("main_sign_again_confirm"), QMessageBox::AcceptRole);
            box.addButton(uiText("win_cancel"), QMessageBox::RejectRole);
            box.setDefaultButton(again);
            box.exec();
            return box.clickedButton() == again;
        };
    }
    if (!hooks_.appearance) hooks_.appearance = [] { return SignatureAppearance::load(); };
    if (!hooks_.askStampPlacement) {
        hooks_.askStampPlacement = [](int covered, int total) {
            const StampQuestion q = stampQuestion(covered, total);
            return app::Alert::ask(q.message, q.informative, q.answers);
        };
    }
    if (!hooks_.reveal)
        hooks_.reveal = [](const fs::path& file) { app::DesktopShare::showInFileManager(file); };
    if (!hooks_.email) {
        hooks_.email = [](const std::vector<fs::path>& files, const std::string& subject,
                          const std::string& body) {
            app::DesktopShare::email(files, subject, body);
        };
    }
    // Only this page's own list resets its finished run and format: a file dropped on the other
    // sign page must not take this page's results away.
    connect(&files_, pdf_ ? &SignModel::pdfFilesChanged : &SignModel::otherFilesChanged, this,
            &SignPageModel::listChanged);
    checkNewFiles();
}

namespace {

// The cause of a failed open or read, in the interface language (never the C library's words).
QString unreadableText(int error) {
    return uiText("main_sign_file_unreadable",
                  systemErrorText(std::error_code(error, std::generic_category())));
}

std::optional<QString> checkFile(const fs::path& file, bool pdf) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadableText(errno);
    QByteArray head(1024, '\0');
    ssize_t got = 0;
    do {
        got = ::read(fd, head.data(), static_cast<std::size_t>(head.size()));
    } while (got < 0 && errno == EINTR);
    const int readError = errno;
    ::close(fd);
    // A folder opens, and says what it is at the first read.
    if (got < 0) return unreadableText(readError);
    head.truncate(static_cast<qsizetype>(got));
    if (head.isEmpty()) return uiText("main_sign_file_empty");
    if (!pdf) return std::nullopt;
    if (!head.contains("%PDF-")) return uiText("main_sign_not_a_pdf");
    // Read as signing reads it: strictly, and where that fails with the repair that signing
    // then makes a clean copy with. A file neither reads cannot be signed.
    for (const bool repair : {false, true}) {
        try {
            PdfReader::Options options;
            options.strict = !repair;
            options.repair = repair;
            PdfReader reader(PdfInput::openFile(file), options);
            if (reader.pages().empty()) continue;
            return std::nullopt;
        } catch (const PdfReadError&) {
            return unreadableText(EIO);
        } catch (const Error&) {
            // The next reading, or the sentence below.
        }
    }
    return uiText("main_sign_pdf_damaged");
}

}  // namespace

std::optional<QString> SignPageModel::check(const fs::path& file, bool pdf) {
    // Runs in a pool task: nothing may escape it. Memory running out, or a fault of the reader,
    // is said in our words.
    try {
        return checkFile(file, pdf);
    } catch (...) {
        return QString::fromStdString(errorText(std::current_exception()));
    }
}

SignPageModel::StampQuestion SignPageModel::stampQuestion(int covered, int total) {
    return {uiText("main_sign_stamp_covers_title"),
            uiText("main_sign_stamp_covers_body", std::to_string(covered), std::to_string(total)),
            {uiText("main_sign_stamp_move"), uiText("main_sign_stamp_keep"), uiText("win_cancel")}};
}

std::optional<QString> SignPageModel::problemOf(const QUrl& file) const {
    return checked_.value(file.toLocalFile(), std::nullopt);
}

bool SignPageModel::isSigned(const QUrl& file) const {
    const std::optional<SignatureFormat> format = chosenFormat();
    return format && run_.isSigned(localPath(file), *format);
}

std::vector<fs::path> SignPageModel::pendingFiles() const {
    std::vector<fs::path> pending;
    for (const QUrl& url : list()) {
        if (problemOf(url) || (!signAgain_ && isSigned(url))) continue;
        pending.push_back(localPath(url));
    }
    return pending;
}

void SignPageModel::checkNewFiles() {
    QThreadPool* pool = hooks_.pool ? hooks_.pool : QThreadPool::globalInstance();
    QPointer<SignPageModel> self(this);
    for (const QUrl& url : list()) {
        const QString path = url.toLocalFile();
        if (checked_.contains(path) || checking_.contains(path)) continue;
        checking_.insert(path);
        pool->start([self, path, file = localPath(url), pdf = pdf_] {
            auto problem = std::make_shared<std::optional<QString>>(check(file, pdf));
            app::postToGuiThread([self, path, problem] {
                if (!self) return;
                self->checking_.remove(path);
                self->checked_.insert(path, *problem);
                Q_EMIT self->fileStatesChanged();
            });
        });
    }
}

const QList<QUrl>& SignPageModel::list() const {
    return files_.files(pdf_);
}

std::vector<SignatureFormat> SignPageModel::options() const {
    std::vector<fs::path> paths;
    paths.reserve(static_cast<std::size_t>(list().size()));
    for (const QUrl& url : list()) paths.push_back(localPath(url));
    std::vector<SignatureFormat> kept;
    for (SignatureFormat format : DocumentSigning::options(paths)) {
        const bool pdfFormat =
            format == SignatureFormat::pdfEmbedded || format == SignatureFormat::pdfLongTerm;
        if (pdfFormat == pdf_) kept.push_back(format);
    }
    return kept;
}

void SignPageModel::setFormatIndex(int index) {
    if (index == formatIndex_) return;
    formatIndex_ = index;
    Q_EMIT formatIndexChanged();
}

std::optional<SignatureFormat> SignPageModel::chosenFormat() const {
    const std::vector<SignatureFormat> offered = options();
    if (offered.empty()) return std::nullopt;
    const int last = static_cast<int>(offered.size()) - 1;
    return offered[static_cast<std::size_t>(std::clamp(formatIndex_, 0, last))];
}

QString SignPageModel::countTitle() const {
    const qsizetype n = list().size();
    if (n == 1) return uiText(pdf_ ? "main_selected_pdf_one" : "main_selected_file_one");
    return uiText(pdf_ ? "main_selected_pdf_many" : "main_selected_file_many", std::to_string(n));
}

QStringList SignPageModel::listedFileNames() const {
    QStringList names;
    for (const QUrl& url : list()) names << url.fileName();
    return names;
}

void SignPageModel::sign() {
    if (run_.working() || preparing_) return;
    signAgain_ = false;
    stampChoices_.clear();
    if (pendingFiles().empty()) {
        // Everything readable was signed by an earlier run: only on the user's word again.
        const bool anySigned = std::any_of(list().begin(), list().end(),
                                           [this](const QUrl& url) { return isSigned(url); });
        if (!anySigned || !hooks_.confirmResign()) return;
        signAgain_ = true;
    }
    if (pdf_) {
        checkStamp();
        return;
    }
    askPinThenStart();
}

void SignPageModel::checkStamp() {
    const SignatureAppearance settings = hooks_.appearance();
    if (!settings.visible) {
        askPinThenStart();
        return;
    }
    preparing_ = true;
    Q_EMIT preparingChanged();
    // The pages are drawn by QtPdf on the previews' worker, never on the GUI thread.
    QPointer<SignPageModel> self(this);
    PdfPreview::onWorker([self, files = pendingFiles(), settings] {
        using Move = std::pair<fs::path, std::optional<SignatureAppearance>>;
        auto moves = std::make_shared<std::vector<Move>>();
        int covered = 0;
        // The answer always comes back, or the sign button would wait for it forever: a file
        // whose page cannot be looked at (memory running out on a huge page, say) counts as
        // not covered.
        try {
            for (const fs::path& file : files) {
                std::optional<StampClearance::Finding> finding;
                try {
                    finding = StampClearance::examine(file, settings);
                } catch (...) {
                    continue;
                }
                if (!finding || !finding->covers) continue;
                ++covered;
                moves->push_back({file, finding->freeOrigin
                                            ? std::optional(finding->moved(settings))
                                            : std::nullopt});
            }
        } catch (...) {
        }
        app::postToGuiThread([self, moves, covered] {
            if (self) self->stampChecked(*moves, covered);
        });
    });
}

void SignPageModel::stampChecked(
    const std::vector<std::pair<fs::path, std::optional<SignatureAppearance>>>& moves,
    int covered) {
    preparing_ = false;
    Q_EMIT preparingChanged();
    if (covered > 0) {
        // Once for the whole run, however many of its files the stamp would cover.
        const int answer =
            hooks_.askStampPlacement(covered, static_cast<int>(pendingFiles().size()));
        if (answer == 2) return;
        if (answer == 0) {
            for (const auto& [file, moved] : moves)
                if (moved) stampChoices_[file] = *moved;
        }
    }
    askPinThenStart();
}

void SignPageModel::askPinThenStart() {
    std::string pin = hooks_.sessionPin();
    const bool hasPin = !pin.empty();
    wipeString(pin);
    if (hasPin) {
        start();
        return;
    }
    QPointer<SignPageModel> self(this);
    hooks_.askForPin([self](bool saved) {
        if (saved && self) self->start();
    });
}

void SignPageModel::start() {
    const std::optional<SignatureFormat> format = chosenFormat();
    if (!format || run_.working()) return;
    auto job = std::make_shared<Job>();
    job->format = *format;
    job->hooks = hooks_;
    job->documents = pendingFiles();
    job->stampChoices = std::move(stampChoices_);
    stampChoices_.clear();
    signAgain_ = false;
    if (job->documents.empty()) return;
    job->pin.text = hooks_.sessionPin();
    run_.begin(static_cast<int>(job->documents.size()));

    QPointer<SignRun> run(&run_);
    QThreadPool* pool = hooks_.pool ? hooks_.pool : QThreadPool::globalInstance();
    pool->start([job, run] {
        const Ending ending = perform(*job, run);
        wipeString(job->pin.text);
        postTo(run, [ending, pinRefused = job->hooks.pinRefused,
                     cardChanged = job->hooks.cardChanged](SignRun& r) {
            r.finish();
            if (ending.pinRefused) pinRefused();
            // The card may have gone: the overview and the sidebar read it again now rather
            // than at the reader monitor's next change.
            if (ending.cardProblem) cardChanged();
        });
    });
}

void SignPageModel::showOutputs() {
    if (!run_.outputs().empty()) hooks_.reveal(run_.outputs().front());
}

void SignPageModel::emailOutputs() {
    const auto& outputs = run_.outputs();
    if (outputs.empty()) return;
    hooks_.email(
        outputs,
        localizedFormat(outputs.size() == 1 ? "main_email_subject_one" : "main_email_subject_many"),
        localizedFormat("main_email_body"));
}

void SignPageModel::listChanged() {
    // A run under way keeps its card: it signs its own copy of the list, and its rows and
    // produced files stay with it until the next run or the next change after it.
    if (!run_.working()) run_.reset();
    // An emptied list starts afresh: files listed again are signed again.
    if (list().isEmpty() && !run_.working()) {
        run_.forgetSigned();
        checked_.clear();
    }
    setFormatIndex(0);
    checkNewFiles();
}

}  // namespace tavremul::pages
