#include "app/pages/SignRun.h"

#include <QFile>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <memory>
#include <utility>

#include "app/AppModel.h"
#include "app/GuiThread.h"
#include "app/MacShare.h"
#include "app/pages/PinEntryView.h"
#include "app/pages/SignModel.h"
#include "app/pages/Texts.h"
#include "foundation/Wipe.h"
#include "localservices/WebPinGate.h"
#include "records/SigningHistory.h"
#include "records/UsageStatistics.h"
#include "secrets/PinSession.h"
#include "signing/DocumentSigning.h"
#include "smartcard/CardError.h"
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

SignResultRow failedRow(QString title, const std::exception& error) {
    return {QUuid::createUuid(), SignResultRow::Kind::failed, std::move(title),
            QString::fromStdString(shortenedErrorText(error.what()))};
}

// The run itself (worker). Returns whether the card refused the PIN.
bool perform(Job& job, const QPointer<SignRun>& run) {
    std::optional<SignerIdentity> signer;
    try {
        signer = job.hooks.signer(job.pin.text);
    } catch (const std::exception& error) {
        postTo(run, [row = failedRow(uiText("main_card_generic"), error)](SignRun& r) {
            r.add(row, {});
        });
        const auto* card = dynamic_cast<const CardError*>(&error);
        return card && card->isPinError();
    }
    wipeString(job.pin.text);

    bool accepted = false;
    for (const fs::path& source : job.documents) {
        postTo(run, [name = fileName(source)](SignRun& r) { r.fileStarted(name); });
        const fs::path target = DocumentSigning::targetPath(source, job.format);
        TimestampOutcome stamp;
        std::optional<PdfLtv::Result> result;
        try {
            result = job.hooks.sign(job.format, source, target, *signer, &stamp);
        } catch (const std::exception& error) {
            postTo(run, [row = failedRow(fileName(source), error)](SignRun& r) { r.add(row, {}); });
            const auto* card = dynamic_cast<const CardError*>(&error);
            if (card && isCardProblem(*card)) return card->isPinError();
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
        const DocumentSigning::ResultDetail detail = DocumentSigning::resultDetail(result, stamp);
        SignResultRow row{QUuid::createUuid(),
                          detail.complete ? SignResultRow::Kind::ok : SignResultRow::Kind::partial,
                          fileName(target), std::nullopt};
        if (detail.detail) row.detail = QString::fromStdString(*detail.detail);
        postTo(run, [row = std::move(row), produced = std::move(produced)](SignRun& r) {
            r.add(row, produced);
        });
    }
    return false;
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
        hooks_.askForPin = [](std::function<void(bool)> then) { askForPIN(std::move(then)); };
    if (!hooks_.signer)
        hooks_.signer = [](const std::string& pin) { return SignerIdentity::card(pin); };
    if (!hooks_.sign) {
        hooks_.sign = [](SignatureFormat format, const fs::path& source, const fs::path& target,
                         const SignerIdentity& signer, TimestampOutcome* stamp) {
            return DocumentSigning::sign(format, source, target, signer, stamp);
        };
    }
    if (!hooks_.pinRefused) hooks_.pinRefused = [] { app::AppModel::shared().raisePinRevision(); };
    if (!hooks_.reveal)
        hooks_.reveal = [](const fs::path& file) { app::MacShare::showInFinder(file); };
    if (!hooks_.email) {
        hooks_.email = [](const std::vector<fs::path>& files, const std::string& subject,
                          const std::string& body) { app::MacShare::email(files, subject, body); };
    }
    // Only this page's own list resets its finished run and format: a file dropped on the other
    // sign page must not take this page's results away.
    connect(&files_, pdf_ ? &SignModel::pdfFilesChanged : &SignModel::otherFilesChanged, this,
            &SignPageModel::listChanged);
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
    for (const QUrl& url : list()) {
        if (names.size() == listedNames) break;
        names << url.fileName();
    }
    return names;
}

std::optional<QString> SignPageModel::moreFilesLine() const {
    const qsizetype more = list().size() - listedNames;
    if (more <= 0) return std::nullopt;
    if (more == 1) return uiText("main_more_files_one");
    return uiText("main_more_files_many", std::to_string(more));
}

void SignPageModel::sign() {
    if (run_.working()) return;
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
    job->pin.text = hooks_.sessionPin();
    for (const QUrl& url : list()) job->documents.push_back(localPath(url));
    run_.begin(static_cast<int>(job->documents.size()));

    QPointer<SignRun> run(&run_);
    QThreadPool* pool = hooks_.pool ? hooks_.pool : QThreadPool::globalInstance();
    pool->start([job, run] {
        const bool refused = perform(*job, run);
        wipeString(job->pin.text);
        postTo(run, [refused, pinRefused = job->hooks.pinRefused](SignRun& r) {
            r.finish();
            if (refused) pinRefused();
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
    setFormatIndex(0);
}

}  // namespace tavremul::pages
