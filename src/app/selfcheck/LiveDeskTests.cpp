/*
 * Runs two command-line tests against a desk source's live service: linking this computer, and
 * reading the linked account. Both ask the shared hub for the source's client and finish with 2
 * when there is none. Otherwise the blocking client calls go through callThen, which runs them on
 * a desk worker and brings the result or the exception back to the GUI thread, where the lines are
 * printed and the exit code is handed over. link chains two such steps, start and then wait, on
 * one shared DeskLink, while account makes all its calls in one step and carries the finished
 * lines back. Callbacks outlive the functions that set them up, so the output stream must stay
 * valid until `finished` has been called.
 */
#include "app/selfcheck/LiveDeskTests.h"

#include <QDesktopServices>
#include <QThreadPool>
#include <QUrl>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "app/desk/manager/DeskManager.h"
#include "app/desk/manager/DeskNotification.h"
#include "app/model/GuiThread.h"
#include "app/selfcheck/ReportText.h"
#include "desk/client/DeskClient.h"
#include "desk/client/DeskError.h"
#include "desk/client/DeskLink.h"
#include "foundation/Localization.h"
#include "support/SupportContext.h"
#include "support/TextClip.h"
#include "ui/UI.h"

namespace tavremul::selfcheck::LiveDeskTests {

namespace {

using Finished = std::function<void(int)>;

// Runs blocking desk work on the hub's workers.
void onWorker(std::function<void()> work) {
    DeskManager::workers().start(std::move(work));
}

// The work's result (or its failure) handed to `then` on the GUI thread.
template <class T>
void callThen(std::function<T()> work,
              std::function<void(std::optional<T>, std::exception_ptr)> then) {
    // Either `value` or `error` is set when `then` runs, not both. `then` receives a copy of the
    // value, so T must be copyable.
    onWorker([work = std::move(work), then = std::move(then)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
            value = work();
        } catch (...) {
            // The exception is kept as a pointer so that it can cross threads; the GUI side turns
            // it into text, and nothing escapes the worker's function.
            error = std::current_exception();
        }
        app::postToGuiThread([then, value = std::move(value), error] { then(value, error); });
    });
}

void failWith(std::ostream& out, const std::exception_ptr& error, const Finished& finished) {
    out << "ERROR: " << DeskError::text(error) << std::endl;
    finished(1);
}

// The approval page in the desktop's browser: https anywhere, http only on loopback.
void openInBrowser(const std::string& address) {
    // StrictMode makes a malformed address an invalid URL instead of a repaired one. When the
    // address is refused nothing opens, but the caller has already printed it.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (ui::isOpenableAddress(url)) QDesktopServices::openUrl(url);
}

// An absent number prints as -1, which keeps "not delivered" apart from a real 0.
std::string count(std::optional<std::int64_t> value) {
    return std::to_string(value.value_or(-1));
}

// The lines of the account test; `failed` after the first call that failed.
struct AccountRead {
    std::vector<std::string> lines;
    bool failed = false;
};

// Lines gathered before a failure are kept and the error goes after them. If linkedDevices throws,
// for example, the result holds the label, the summary, four box lines and the ERROR line, seven
// in all, and the tickets are not touched.
AccountRead readAccount(DeskSource source, DeskClient& client, bool openTicket) {
    AccountRead read;
    std::vector<std::string>& lines = read.lines;
    try {
        lines.push_back(label(source) + ": linked=" + (client.isLinked() ? "true" : "false"));
        const auto counts = client.deskCounts(std::nullopt).counts;
        // Takes a pointer to a DeskSummary member, so one lambda serves the five numbers; without
        // counts each of them reads -1.
        const auto field = [&counts](std::int64_t DeskSummary::*member) {
            return count(counts ? std::optional<std::int64_t>((*counts).*member) : std::nullopt);
        };
        lines.push_back("summary: awaiting=" + field(&DeskSummary::awaitingMySignature) +
                        " notMyTurn=" + field(&DeskSummary::notMyTurnYet) +
                        " sent=" + field(&DeskSummary::sentInProgress) +
                        " completed30d=" + field(&DeskSummary::completedLast30d) +
                        " dueSoon=" + field(&DeskSummary::dueSoon));
        for (const char* box : {"awaiting_my_signature", "not_my_turn_yet", "sent", "completed"}) {
            const auto page = client.envelopes(box, std::nullopt, std::nullopt, 1, 5);
            lines.push_back(
                std::string("list ") + box +
                ": total=" + count(page ? std::optional(page->total) : std::nullopt) + " items=" +
                count(page ? std::optional<std::int64_t>(page->items.size()) : std::nullopt));
        }
        const auto devices = client.linkedDevices();
        lines.push_back("linked devices: " +
                        count(devices ? std::optional(devices->linkedCount) : std::nullopt) + "/" +
                        count(devices ? std::optional(devices->maxLinked) : std::nullopt));
        // This is the one step here that creates something on the server, so it runs only on
        // request. It comes before the ticket list is read.
        if (openTicket) {
            const auto opened = client.openSupportTicket(
                connectionTestTicket(CardMonitor::snapshot(), LocalServicesStatus::current()));
            lines.push_back("support ticket opened: id=" +
                            (opened && opened->id ? *opened->id : std::string("-")));
        }
        const auto tickets = client.supportTickets();
        lines.push_back(
            "support tickets: " +
            count(tickets ? std::optional<std::int64_t>(tickets->size()) : std::nullopt));
    } catch (...) {
        lines.push_back("ERROR: " + DeskError::text(std::current_exception()));
        read.failed = true;
    }
    return read;
}

}  // namespace

std::string label(DeskSource source) {
    return deskSiteLabel(source);
}

// The Turkish letters are written as UTF-8 byte escapes. A hex escape swallows every hex digit
// after it, so a letter from a to f directly behind one needs a split literal.
SupportRequest connectionTestTicket(const std::vector<ReaderState>& readers,
                                    const LocalServicesStatus& services) {
    SupportRequest request;
    request.subject = "Tavremul Linux \xE2\x80\x94 ba\xC4\x9Flant\xC4\xB1 denemesi";
    const std::string body =
        "Linux uygulamas\xC4\xB1n\xC4\xB1n destek formu canl\xC4\xB1 sunucuyla denendi. "
        "Yan\xC4\xB1t gerekmez.\n\n\xE2\x80\x94 " +
        localizedFormat("support_tech_header") + " \xE2\x80\x94\n" +
        SupportContext::technicalSummary(readers, services);
    // The limit applies to the assembled body, so the fixed sentences and the header count towards
    // the 5,000 as well as the summary.
    request.body = TextClip::characters(body, 5000);
    request.category = "other";
    request.clientContext = SupportContext::clientContext();
    request.lang = AppLanguage::resolved().code;
    return request;
}

void link(DeskSource source, std::ostream& out, Finished finished) {
    const auto client = DeskManager::shared().client(source);
    if (!client) {
        out << "not configured" << std::endl;
        finished(2);
        return;
    }
    // start and wait run on workers after this function has returned, and both need the same
    // attempt; the shared pointer keeps it alive between them.
    const auto attempt = std::make_shared<DeskLink>(client);
    std::ostream* sink = &out;
    const auto waited = [source, sink, finished](std::optional<LinkStatus> answer,
                                                 std::exception_ptr error) {
        if (error) return failWith(*sink, error, finished);
        const std::optional<std::string> status = answer ? answer->status : std::nullopt;
        const auto account = answer ? answer->account : std::nullopt;
        *sink << "status: " << status.value_or("-")
              << " account: " << (account && account->displayName ? *account->displayName : "-")
              << std::endl;
        // An absent status also compares unequal to "approved", so a missing answer ends with 1
        // like a refusal.
        if (status != "approved") return finished(1);
        DeskManager& hub = DeskManager::shared();
        // `finished` is called only from the hub's callback, once the streams have been stopped
        // and then waited for. `hub` refers to the shared instance, not to a local, so capturing
        // it by reference outlasts this callback.
        hub.connected(source, account, [finished, &hub] {
            // The new link's event stream ends before the process does.
            hub.stop();
            DeskManager::waitForDroppedStreams(std::chrono::seconds(3));
            finished(0);
        });
    };
    const auto started = [attempt, sink, finished, waited](std::optional<LinkStartResponse> answer,
                                                           std::exception_ptr error) {
        if (error) return failWith(*sink, error, finished);
        // The code and address are flushed before the wait begins, because the user needs them to
        // give the answer being waited for.
        const auto approve = answer ? answer->approveUrl : std::nullopt;
        *sink << "match code: " << (answer && answer->matchCode ? *answer->matchCode : "-")
              << "\napprove: " << approve.value_or("-") << std::endl;
        if (approve) openInBrowser(*approve);
        // The wait starts even when no address came back; it occupies a worker, not the GUI
        // thread.
        callThen<LinkStatus>([attempt] { return attempt->wait(); }, waited);
    };
    callThen<LinkStartResponse>([attempt] { return attempt->start(); }, started);
}

void account(DeskSource source, bool openTicket, std::ostream& out, Finished finished) {
    const auto client = DeskManager::shared().client(source);
    if (!client) {
        out << label(source) << ": not configured" << std::endl;
        finished(2);
        return;
    }
    std::ostream* sink = &out;
    callThen<AccountRead>(
        [source, client, openTicket] { return readAccount(source, *client, openTicket); },
        [sink, finished](std::optional<AccountRead> read, std::exception_ptr) {
            // readAccount catches every failure itself.
            *sink << joined(read ? read->lines : std::vector<std::string>{}, "\n") << std::endl;
            // The condition groups as (!read || read->failed), so a missing result also gives 1.
            finished(!read || read->failed ? 1 : 0);
        });
}

}  // namespace tavremul::selfcheck::LiveDeskTests
