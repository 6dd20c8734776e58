#pragma once

// The signing run of the two sign pages, without widgets: what a page offers for its list (the
// formats, the heading, the names shown), the PIN gate before a run, and the run itself, which
// signs every listed file with the card on a worker and reports one result row per file.
//
// A run signs its own copy of the list. It stops at the first card problem (a wrong or blocked
// PIN, a removed card, a refusing driver), so that a refused PIN is never offered to the card
// again for the files after it; a file that fails for a reason of its own gets its red row and
// the run goes on. Every signed file raises its usage counter and is entered in the signing
// history (route "elle").
//
// The models and their runs live on the GUI thread. The run works on a thread pool with copies
// of what it needs and hands every row back in its own queued step; the GUI thread never waits
// for the card or a file.

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/PdfLtv.h"
#include "pdf/stamp/SignatureAppearance.h"
#include "signature/SignerIdentity.h"
#include "signature/TimestampClient.h"
#include "signing/DocumentSigning.h"
#include "signing/SignatureFormat.h"

class QThreadPool;

namespace tavremul::pages {

class SignModel;

struct SignResultRow {
    enum class Kind { ok, partial, failed };

    QUuid id = QUuid::createUuid();
    Kind kind = Kind::ok;
    QString title;  // the produced file's name, the source's name, or a fixed heading
    std::optional<QString> detail;
    // Signed without the timestamp that was asked for: the row says so in two words and the
    // run's summary says once what that means; the reason, for that summary.
    bool withoutTimestamp = false;
    QString timestampReason;
};

// An error text as a result row shows it: beyond 180 user-perceived characters, its first 180
// followed by "…"; shorter texts unchanged.
std::string shortenedErrorText(std::string_view text);

// The state of one page's run: the rows of the last run in the order they arrived, what it
// produced (for the Show and E-mail buttons), whether it is under way and whether its card is
// shown, and how far it has come.
class SignRun : public QObject {
    Q_OBJECT

public:
    explicit SignRun(QObject* parent = nullptr) : QObject(parent) {}

    const QList<SignResultRow>& rows() const { return rows_; }
    const std::vector<std::filesystem::path>& outputs() const { return outputs_; }
    bool working() const { return working_; }
    bool visible() const { return visible_; }
    // Files of the run finished so far (signed or failed), of `total()`; and the name of the
    // file being signed now (empty between files).
    int done() const { return done_; }
    int total() const { return total_; }
    const QString& current() const { return current_; }

    // No rows, no outputs, not working, not shown. The files signed so far stay known.
    void reset();

    // The sources this page has signed, in a format, since the application started (or since
    // forgetSigned): they are not signed again in that format unless the user asks.
    void markSigned(const std::filesystem::path& source, SignatureFormat format);
    bool isSigned(const std::filesystem::path& source, SignatureFormat format) const;
    void forgetSigned() { signed_.clear(); }

    // The counts of the summary line under the rows: files signed (with or without their
    // timestamp), files that failed (or were not tried), and signed files without a timestamp.
    struct Summary {
        int signedFiles = 0;
        int failed = 0;
        int withoutTimestamp = 0;
    };
    Summary summary() const;
    // Why the first file signed without its timestamp went without (empty when none did).
    QString timestampReason() const;

    // The run's steps on the GUI thread, in the order the run reaches them.
    void begin(int total);
    void fileStarted(const QString& name);
    void add(SignResultRow row, const std::vector<std::filesystem::path>& produced);
    void finish();

Q_SIGNALS:
    void changed();

private:
    QList<SignResultRow> rows_;
    std::vector<std::filesystem::path> outputs_;
    std::set<std::pair<std::filesystem::path, SignatureFormat>> signed_;
    bool working_ = false;
    bool visible_ = false;
    int done_ = 0;
    int total_ = 0;
    QString current_;
};

// What one page needs of the rest of the system; every empty member takes the product's own.
struct SignHooks {
    // The session PIN (PinSession), read when a run starts.
    std::function<std::string()> sessionPin;
    // The PIN dialog; the continuation learns whether the session then holds a PIN.
    std::function<void(std::function<void(bool)>)> askForPin;
    // The signer of the card in use for a PIN (SignerIdentity::card).
    std::function<SignerIdentity(const std::string& pin)> signer;
    // One file signed (DocumentSigning::sign with the signer made as part of it: in a PDF run
    // the first file's signing makes it, from `signer`, and the later ones get it as made).
    std::function<std::optional<PdfLtv::Result>(
        SignatureFormat, const std::filesystem::path&, const std::filesystem::path&,
        const DocumentSigning::SignerSource&, TimestampOutcome*, DocumentSigning::SignNotes*)>
        sign;
    // After a run that the card ended with a PIN refusal (GUI thread): the session may have
    // forgotten the PIN, so the views that show it read it again.
    std::function<void()> pinRefused;
    // After a run that a card problem ended (GUI thread): the card's state is read again.
    std::function<void()> cardChanged;
    // Whether the card in use is still there (Pkcs11::cards; worker), asked after a card problem
    // that is not about the PIN.
    std::function<bool()> cardPresent;
    // Asked before a run when every readable file of the list was signed already: whether to
    // sign them again (a question box).
    std::function<bool()> confirmResign;
    // The settings of the visible stamp (SignatureAppearance::load), read before a PDF run.
    std::function<SignatureAppearance()> appearance;
    // Asked once before a PDF run when the stamp would lie over what the pages draw in
    // `covered` of its `total` files: 0 moves the stamp to the nearest empty place in those
    // files, 1 signs with the stamp where it is, 2 signs nothing (Alert::ask).
    std::function<int(int covered, int total)> askStampPlacement;
    // The result card's buttons (DesktopShare).
    std::function<void(const std::filesystem::path&)> reveal;
    std::function<void(const std::vector<std::filesystem::path>&, const std::string& subject,
                       const std::string& body)>
        email;
    // Where runs work (the global pool when null).
    QThreadPool* pool = nullptr;
};

// One sign page's state: the PDF page (`pdf` true) signs SignModel's PDF list in a PDF format,
// the any-file page its other list in a detached, XML or OpenDocument format. One model per
// page lives as long as the application, so a run goes on, and its rows stay, while the user
// visits other pages; a page's view is only a window on it.
class SignPageModel : public QObject {
    Q_OBJECT

public:
    // The model of the PDF page or the any-file page over SignModel::shared(); made on first use.
    static SignPageModel& shared(bool pdf);

    SignPageModel(bool pdf, SignModel& files, SignHooks hooks = {}, QObject* parent = nullptr);

    bool pdf() const { return pdf_; }
    SignModel& files() { return files_; }
    // The page's list: SignModel's PDF list or its other list.
    const QList<QUrl>& list() const;
    SignRun& run() { return run_; }

    // The formats offered for the list, in order: on the PDF page the two PDF formats, on the
    // any-file page the OpenDocument one (only when every file is an OpenDocument file), then
    // detached and XML.
    std::vector<SignatureFormat> options() const;
    int formatIndex() const { return formatIndex_; }
    void setFormatIndex(int index);
    // The format a run would use: the option at the index held within the options.
    std::optional<SignatureFormat> chosenFormat() const;

    // The heading of the file card ("3 PDFs selected").
    QString countTitle() const;
    // The names of every listed file, in list order.
    QStringList listedFileNames() const;

    // Why a listed file cannot be signed, found when it was listed (absent while it is being
    // looked at, and for a file that can be signed): it cannot be opened or read, it is empty,
    // or on the PDF page it has no PDF header.
    std::optional<QString> problemOf(const QUrl& file) const;
    // The check itself: reads the file's first bytes. Blocking; any thread.
    static std::optional<QString> check(const std::filesystem::path& file, bool pdf);
    // Whether the file was signed in the chosen format by an earlier run of this page.
    bool isSigned(const QUrl& file) const;
    // The question asked when the stamp would cover the pages' text in `covered` of `total`
    // files: its words and its answers (move, keep, cancel).
    struct StampQuestion {
        QString message;
        QString informative;
        QStringList answers;
    };
    static StampQuestion stampQuestion(int covered, int total);

    // Whether the sign button is at work before a run: the stamp's place is being checked.
    bool preparing() const { return preparing_; }
    // Files listed whose check has not come back yet (a run signs them and reports a problem
    // in its row).
    bool checksPending() const { return !checking_.isEmpty(); }
    // The files a run would sign now: the readable ones not signed yet, in list order.
    std::vector<std::filesystem::path> pendingFiles() const;

    // The sign button: nothing while a run is under way. When every readable file was signed
    // already, only after the user confirms signing them again. On the PDF page the stamp's
    // place is checked first on a worker: where it would cover what the page draws, the user
    // is asked once for the whole run whether to move it to the nearest empty place. With a
    // session PIN the run starts, otherwise the PIN dialog opens and a PIN saved there starts
    // it.
    void sign();
    // Starts a run, in the chosen format, with the session PIN (an empty one makes the run's
    // single red row), of the files not signed yet (all readable files after the user asked to
    // sign again); nothing while a run is under way or when nothing can be offered.
    void start();

    // The result card's buttons: the first produced file in the file manager; every produced
    // file in a new e-mail.
    void showOutputs();
    void emailOutputs();

Q_SIGNALS:
    void formatIndexChanged();
    // The check before a run began or ended.
    void preparingChanged();
    // A listed file's check came back, or a run marked files signed.
    void fileStatesChanged();

private:
    void listChanged();
    void checkNewFiles();
    void checkStamp();
    void stampChecked(
        const std::vector<std::pair<std::filesystem::path, std::optional<SignatureAppearance>>>&
            moves,
        int covered);
    void askPinThenStart();

    bool pdf_;
    SignModel& files_;
    SignHooks hooks_;
    SignRun run_;
    int formatIndex_ = 0;
    bool signAgain_ = false;
    bool preparing_ = false;
    // The stamp's settings for the files the user had it moved on, for the next run.
    std::map<std::filesystem::path, SignatureAppearance> stampChoices_;
    // The check of every file listed so far, by local path; a path being checked has no entry.
    QHash<QString, std::optional<QString>> checked_;
    QSet<QString> checking_;
};

}  // namespace tavremul::pages
