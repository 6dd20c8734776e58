/*
 * Runs one device link attempt: start() sends the request and judges the answer, and wait() polls
 * until a final status, the deadline or a cancel. The two are tied by request_ and accepted_,
 * which start() sets and wait() reads, so start() has to succeed first. The pause between polls
 * and cancel() share a flag, a mutex and a condition variable, which lets another thread end the
 * attempt. The helpers at the end check the approval address and make the binding and the device
 * name.
 */
#include "desk/client/DeskLink.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "desk/client/DeskClient.h"
#include "desk/model/DeskRandom.h"
#include "desk/model/DeskText.h"
#include "desk/model/DeskURL.h"
#include "foundation/Localization.h"
#include "foundation/Utf8.h"
#include "net/BlockingHttp.h"
#include "signature/XmlSupport.h"

namespace tavremul {

namespace {

// An absent status equals none of these, so polling goes on; so does any word not listed here.
bool isFinal(const std::optional<std::string>& status) {
    return status == "approved" || status == "rejected" || status == "expired";
}

LinkStatus expiredStatus() {
    LinkStatus status;
    status.status = "expired";
    return status;
}

// The port an address reaches: its own, or its scheme's default.
std::optional<int> effectivePort(const DeskURL::Components& url) {
    if (url.port) return *url.port;
    // The scheme must be present, which isApprovalURLSafe has checked by then. An https address
    // without a port thus equals one that names port 443.
    return DeskURL::defaultPort(*url.scheme);
}

}  // namespace

DeskLink::DeskLink(std::shared_ptr<DeskClient> client, Time time)
    : client_(std::move(client)), binding_(newBinding()), time_(std::move(time)) {}

LinkStartResponse DeskLink::start() {
    LinkStartRequest device;
    device.deviceName = machineName();
    device.platform = "linux";
    device.deviceKind = "esign_desktop";
    device.appVersion = AppInfo::version();
    device.binding = binding_;
    // Kept before it is judged, so request() can show a refused answer as well.
    request_ = client_->linkStart(device);
    // The tests run left to right, each guarding the next dereference. wait() relies on the result
    // when it reads the token.
    accepted_ = request_ && request_->token && !request_->token->empty() && request_->matchCode &&
                !request_->matchCode->empty() &&
                isApprovalURLSafe(request_->approveUrl, client_->config().webRoot);
    if (!accepted_) throw DeskError::badLinkStart();
    return *request_;
}

LinkStatus DeskLink::wait() {
    // Only an accepted start is polled: an answer refused for its approval address never is.
    if (!accepted_) throw DeskError::badLinkStart();
    const std::string token = *request_->token;
    // Counted from the call of wait(), not from start(). A lifetime of 600 stays 600 s, 0 becomes
    // 30 s and 200000 becomes 86400 s.
    const TimePoint deadline =
        now() + std::chrono::seconds(std::clamp<std::int64_t>(
                    request_->expiresIn, shortestLifetime.count(), longestLifetime.count()));
    std::chrono::seconds interval{std::clamp<std::int64_t>(
        request_->interval, shortestInterval.count(), longestInterval.count())};

    // The deadline is tested before the pause and not after it, so a pause that runs past it is
    // still followed by one last poll, which can catch a late approval.
    while (now() < deadline) {
        pause(interval);
        // Repeats only after a 429, whose longer pause has then already been made; going round the
        // outer loop instead would pause twice.
        for (;;) {
            std::optional<LinkStatus> status;
            try {
                status = client_->linkStatus(token, binding_);
            } catch (const DeskError& e) {
                // A cancel is reported as such even when the poll failed for another reason
                // meanwhile.
                throwIfCancelled();
                if (e.status() != 429) throw;
                // The source asks to slow down: a longer pause for the rest of the attempt.
                if (now() >= deadline) return expiredStatus();
                // From 2 s the pauses grow to 4, 8 and then 15 s, where they stay.
                interval = std::min(interval * 2, longestInterval);
                pause(interval);
                continue;
            } catch (...) {
                throwIfCancelled();
                throw;
            }
            // A cancel made during the poll wins over its answer, even a final one.
            throwIfCancelled();
            if (status && isFinal(status->status)) return *status;
            break;
        }
    }
    return expiredStatus();
}

void DeskLink::cancel() {
    {
        // The flag is set under the lock so that it cannot change between the pause's test of it
        // and its going to sleep, which would lose the wake-up.
        std::scoped_lock guard(pauseLock_);
        cancelled_ = true;
    }
    pauseEnded_.notify_all();
}

// Checks for a cancel on both sides, so none is missed before the next poll. A sleep function
// given by the caller is not cut short; the cancel shows once it returns.
void DeskLink::pause(std::chrono::milliseconds duration) {
    throwIfCancelled();
    if (time_.sleep) {
        time_.sleep(duration);
    } else {
        std::unique_lock guard(pauseLock_);
        // The condition also covers spurious wake-ups and a cancel that came before the wait
        // began.
        pauseEnded_.wait_for(guard, duration, [&] { return cancelled_.load(); });
    }
    throwIfCancelled();
}

void DeskLink::throwIfCancelled() const {
    if (cancelled_)
        throw HttpTransportError(HttpTransportError::Code::cancelled, "device link cancelled");
}

DeskLink::TimePoint DeskLink::now() const {
    return readClock(time_.now);
}

// ---- pure rules ----

bool DeskLink::isApprovalURLSafe(const std::optional<std::string>& address,
                                 const std::optional<std::string>& webRoot) {
    if (!address || !webRoot) return false;
    const auto url = DeskURL::parse(*address);
    const auto root = DeskURL::parse(*webRoot);
    if (!url || !root) return false;
    if (!url->scheme || !root->scheme) return false;
    if (DeskText::asciiLower(*url->scheme) != DeskText::asciiLower(*root->scheme)) return false;
    if (!url->host || !root->host || url->host->empty()) return false;
    if (DeskText::asciiLower(*url->host) != DeskText::asciiLower(*root->host)) return false;
    // Both schemes are equal, so two absent ports (a scheme without a default) are equal too.
    return effectivePort(*url) == effectivePort(*root);
}

std::string DeskLink::newBinding() {
    // 32 bytes give 44 Base64 characters, the last of them one "=", so 43 remain once it is
    // removed.
    std::string text = XmlSupport::base64(DeskRandom::bytes(32));
    std::erase(text, '=');
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

std::string DeskLink::machineName() {
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size()) != 0) return machineName(std::nullopt);
    buffer.back() = '\0';  // a name that filled the buffer may come without its end
    return machineName(std::string_view(buffer.data()));
}

// The name ".node7.lan" gives "node7": the empty piece before the first dot is skipped. A name of
// dots alone gives "Linux". The pieces are views into the repaired copy, so the result is copied
// out before that goes away.
std::string DeskLink::machineName(std::optional<std::string_view> hostName) {
    if (hostName) {
        const std::string name = utf8::lenient(*hostName);
        std::string_view rest = name;
        while (!rest.empty()) {
            const auto dot = rest.find('.');
            const std::string_view piece = rest.substr(0, dot);
            if (!piece.empty()) return std::string(piece);
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
    }
    return "Linux";
}

}  // namespace tavremul
