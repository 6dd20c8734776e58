#pragma once

// The model of the support page: the new-ticket form, the user's ticket list and the ticket
// opened for reading, with the four support actions (send a ticket, load the list, open one
// ticket, pick a screenshot). Every ticket operation goes through the desk client of the
// product's own desk source, which the page hands in only while that source is linked.
//
// All state lives on the GUI thread. The desk calls block, so each runs on a worker and its
// outcome comes back to the GUI thread, where every field changes. A send uploads the screenshot
// first and opens the ticket only when the upload succeeded; the request is put together on the
// GUI thread after the upload, so edits made meanwhile go with it. The form is reset only by a
// successful send; a failed one leaves everything for another try.

#include <QObject>
#include <QString>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/client/DeskClient.h"
#include "foundation/Bytes.h"
#include "support/SupportContext.h"

namespace tavremul::app {

class SupportState : public QObject {
    Q_OBJECT

public:
    using Kind = SupportContext::Kind;

    // Limits in user-perceived characters: the subject and the message as typed, and the text
    // sent (message and technical note together).
    static constexpr std::size_t subjectLimit = 200;
    static constexpr std::size_t bodyLimit = 4000;
    static constexpr std::size_t sentBodyLimit = 5000;
    // The largest screenshot taken (exactly this size passes); the picker reads at most one
    // byte more.
    static constexpr std::size_t imageLimit = DeskClient::maxImageBytes;

    struct Image {
        Bytes data;
        std::string type;  // MIME type
        std::string name;  // file name
        bool operator==(const Image&) const = default;
    };

    // What the state needs of the world; tests replace parts of it.
    struct Environment {
        // Runs blocking desk work off the GUI thread.
        std::function<void(std::function<void()>)> background;
        // Hands work back to the GUI thread (from any thread).
        std::function<void(std::function<void()>)> toGui;
        // A modal alert with a title and a text (GUI thread).
        std::function<void(const QString& title, const QString& text)> alert;
        // The open panel for one screenshot file; none when cancelled.
        std::function<std::optional<std::filesystem::path>()> pickFile;
        // The technical note of this moment (card readers and local services).
        std::function<std::string()> technicalSummary;
        // The client context of this moment.
        std::function<SupportClientContext()> clientContext;
        // The interface language code, "tr" or "en".
        std::function<std::string()> language;

        // The desk workers, the GUI thread's queue, the application alert, a file dialog, the
        // card monitor's readers and the local services' state.
        static Environment product();
    };

    // The one state of the support page, made on first use (GUI thread), kept for the life of
    // the process, so the form and the list survive switching pages.
    static SupportState& shared();

    explicit SupportState(Environment environment = Environment::product(),
                          QObject* parent = nullptr);

    // ---- the form ----
    Kind kind() const { return kind_; }
    const std::string& subject() const { return subject_; }
    const std::string& body() const { return body_; }
    bool includeTechnical() const { return includeTechnical_; }
    const std::optional<Image>& image() const { return image_; }
    // Sets the kind; choosing a problem also turns the technical note on (nothing turns it off).
    void choose(Kind kind);
    // Keep the first 200 (subject) or 4000 (message) characters of the text.
    void setSubject(const std::string& text);
    void setBody(const std::string& text);
    void setIncludeTechnical(bool on);
    void removeImage();

    // ---- the list and the opened ticket ----
    const std::optional<std::vector<SupportTicketRow>>& tickets() const { return tickets_; }
    const std::optional<std::string>& listError() const { return listError_; }
    bool reading() const { return reading_; }
    const std::optional<SupportTicketDetail>& detail() const { return detail_; }
    // The refresh button: forgets the list and its error (then call readTickets).
    void forgetList();
    // The card's close button.
    void closeDetail();
    // The desk account went away: the list, the opened ticket and the last send's result were
    // that account's and go with it; answers still on their way for it are dropped.
    void forgetAccount();

    // ---- the last send ----
    const std::optional<std::string>& result() const { return result_; }
    bool sending() const { return sending_; }

    // ---- actions (GUI thread; each returns at once) ----

    // Checks the form (a subject or message that is empty after trimming gives the
    // "support_required" alert and sends nothing), then uploads the screenshot, if any, and
    // opens the ticket. Not refused while a send runs (the page disables its button).
    void send(std::shared_ptr<DeskClient> client);
    // Loads the list once: nothing while a list is held, an error is shown or a load runs.
    void readTickets(std::shared_ptr<DeskClient> client);
    // Loads one ticket into detail(); nothing for no id. A later answer wins.
    void open(std::shared_ptr<DeskClient> client, const std::optional<std::string>& id);
    // Lets the user pick a screenshot and takes it (see takeImage).
    void chooseImage();
    // Takes the file as the screenshot: a file over the limit gives the "errors_media_too_large"
    // alert, an unreadable one its read error; either leaves the screenshot held before.
    // At most imageLimit + 1 bytes are read, whatever the file claims to be.
    void takeImage(const std::filesystem::path& file);

    // The technical note of this moment, as a ticket would carry it.
    std::string technicalSummary() const { return environment_.technicalSummary(); }
    // The text sent for the form as it stands: the trimmed message, with the technical note
    // when it is on, cut to 5000 characters.
    std::string messageText() const;
    // The user text of a failed desk call: the time-out text for a timed-out request, otherwise
    // DeskError::text.
    static std::string text(const std::exception_ptr& error);

Q_SIGNALS:
    // kind, subject, body, includeTechnical or image changed.
    void formChanged();
    // tickets or listError changed.
    void listChanged();
    void detailChanged();
    void resultChanged();
    void sendingChanged();

private:
    void openTicket(const std::shared_ptr<DeskClient>& client,
                    const std::optional<std::string>& mediaId);
    void sent(const std::shared_ptr<DeskClient>& client,
              const std::optional<SupportTicketDetail>& answer);
    void sendFailed(const std::shared_ptr<DeskClient>& client, const std::exception_ptr& error);
    void alert(const char* titleKey, const std::string& text) const;
    // Runs `work` on a worker, then `done` with its outcome on the GUI thread while this
    // state exists.
    template <class T>
    void run(std::function<T()> work,
             std::function<void(std::optional<T>, std::exception_ptr)> done);

    Environment environment_;
    Kind kind_ = Kind::question;
    std::string subject_;
    std::string body_;
    bool includeTechnical_ = false;
    std::optional<Image> image_;
    std::optional<std::vector<SupportTicketRow>> tickets_;
    std::optional<std::string> listError_;
    std::optional<SupportTicketDetail> detail_;
    std::optional<std::string> result_;
    bool sending_ = false;
    bool reading_ = false;
    // Raised by forgetAccount(); an answer asked for under an older value is dropped.
    unsigned account_ = 0;
};

}  // namespace tavremul::app
