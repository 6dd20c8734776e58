#pragma once

// The REST client of one desk source: custody of the source's two tokens (the refresh token in
// the secret vault, the access token in memory only), authorized requests with one single-flight
// token refresh and one retry, and every operation of the desk web service.
//
// Every call blocks the calling thread on the network, so it runs on a worker thread, never on
// the GUI thread. One client is shared by any number of threads at once; its lock guards only
// the token state and is never held across a request, a vault write or the sessionLost call.
// Failures are thrown: DeskError, HttpTransportError (transport), SecretVaultError (vault) and
// Error for an answer above the body cap. DeskError::text turns any of them into text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/client/DeskError.h"
#include "desk/model/DeskAccountModels.h"
#include "desk/model/DeskEnvelopeModels.h"
#include "desk/model/DeskSource.h"
#include "desk/model/DeskSupportModels.h"
#include "foundation/Bytes.h"
#include "net/BlockingHttp.h"
#include "secrets/SecretVault.h"

namespace tavremul {

class DeskClient {
public:
    // The answer of the counts call: no counts after a 304 (the etag is then the one sent).
    struct Counts {
        std::optional<DeskSummary> counts;
        std::optional<std::string> etag;
    };

    // Largest image the support upload takes (exactly this size passes).
    static constexpr std::size_t maxImageBytes = std::size_t(8) << 20;
    // Largest package download kept in memory.
    static constexpr std::size_t maxDownloadBytes = std::size_t(256) << 20;

    // A client for the source of `config`, keeping its refresh token in `vault`. Without a
    // session it makes its own: libcurl, every exchange bounded by 20 s, the header
    // "User-Agent: Tavremul-Desktop/<version>"; a given session is used unchanged. Nothing is
    // read from the vault here.
    DeskClient(DeskSourceConfig config, std::shared_ptr<SecretVault> vault,
               std::shared_ptr<HttpTransport> session = nullptr);
    // Invalidates the client's own session (see invalidateSession).
    ~DeskClient();
    DeskClient(const DeskClient&) = delete;
    DeskClient& operator=(const DeskClient&) = delete;

    const DeskSourceConfig& config() const { return config_; }
    // True when the client made its own session.
    bool ownsSession() const { return static_cast<bool>(cancelled_); }
    // Cancels every request under way on the client's own session and fails every later one
    // with HttpTransportError::Code::cancelled (for an owner that is shutting down). A session
    // given by the caller is left alone.
    void invalidateSession();

    // ---- tokens ----

    // The name of the refresh token's vault item: the source's key followed by "-refresh".
    std::string refreshItem() const;
    // Whether the client holds a non-empty refresh token. Never fails: a vault that cannot be
    // read writes one line to standard error and counts as unlinked (and is tried again later).
    bool isLinked();
    // Forgets both tokens and deletes the refresh token's vault item. Never fails.
    void clearLocal();
    // The access token to present; refreshed first when none is held.
    std::string accessToken();
    // Makes sure a fresh access token is held, given the token the server refused (or none).
    // One refresh request at a time: concurrent callers wait for the one under way and share
    // its outcome.
    void refreshTokens(const std::optional<std::string>& rejected);
    // Called (without arguments, on the thread that found out, with no lock held) each time the
    // server ends the session: the tokens and the vault item are gone by then.
    void setSessionLost(std::function<void()> callback);

    // ---- operations of the desk web service ----
    // An optional result is absent when a 2xx answer has an empty body.

    std::optional<LinkStartResponse> linkStart(const LinkStartRequest& request);
    // Stores the token pair of an "approved" status before returning it.
    std::optional<LinkStatus> linkStatus(const std::string& token, const std::string& binding);
    std::optional<EsignChallenge> esignChallenge();
    // Absent also when the service knows no account for the certificate (404).
    std::optional<TokenPair> esignVerify(const std::string& requestId,
                                         const std::string& signatureBase64,
                                         const std::string& certificateBase64);
    // Links this device with a card session and keeps the tokens of the new link.
    void linkFromEsign(const TokenPair& session, const LinkStartRequest& device);
    Counts deskCounts(const std::optional<std::string>& etag);
    std::optional<EnvelopePage> envelopes(const std::string& box,
                                          const std::optional<std::string>& role,
                                          const std::optional<std::string>& query,
                                          std::int64_t page, std::int64_t pageSize);
    std::optional<EnvelopeDetail> detail(const std::string& envelopeId);
    std::optional<PackageLink> package(const std::string& envelopeId);
    std::optional<EventPage> events(std::int64_t after);
    std::optional<LinkedDeviceList> linkedDevices();
    // Unlinks this device on the site, then forgets the tokens (on every path).
    void disconnect();
    std::optional<SupportTicketDetail> openSupportTicket(const SupportRequest& request);
    std::optional<std::vector<SupportTicketRow>> supportTickets();
    std::optional<SupportTicketDetail> supportTicket(const std::string& id);
    // Uploads one image (at most 8 MiB of JPEG, PNG, HEIC, HEIF or WebP) and returns its id.
    std::string uploadSupportImage(ByteView image, const std::string& type,
                                   const std::optional<std::string>& name);
    // The bytes at a package address: https anywhere, plain http only to a loopback address
    // literal; anything else is refused before a packet is sent. No bearer token goes along.
    Bytes download(const std::string& address);

    // ---- request machinery (every operation is built from these) ----

    // Root text followed by the path, checked: NOT_CONFIGURED unless it is a non-empty address
    // with a scheme that does not begin with "/".
    static std::string url(const std::optional<std::string>& root, std::string_view path);
    // Passes a 2xx answer; otherwise throws the server's DeskError (status, code, key, wait).
    static void check(const HttpResponse& response);
    // The model of a 2xx body: absent for an empty or blank body, BAD_RESPONSE with the status
    // for a body that is not the expected JSON.
    template <class T>
    static std::optional<T> decode(const HttpResponse& response);
    // An answer's body as a JSON value: absent for an empty or blank body, BAD_RESPONSE when it
    // is not JSON.
    static std::optional<DeskJSON::Json> decodeJSON(const HttpResponse& response);

private:
    using Builder = std::function<HttpRequest()>;

    // A request of the client's settings: 60 s, redirects only on the same origin.
    static HttpRequest request(const std::string& address, std::string method = "GET");
    // A POST of a JSON body with the JSON content type.
    static HttpRequest jsonRequest(const std::string& address, const DeskJSON::OrderedJson& body);

    HttpResponse send(HttpRequest request);
    HttpResponse authorized(const Builder& build);
    template <class T>
    std::optional<T> authorizedRead(const std::string& address);
    template <class T>
    std::optional<T> post(const std::string& address, const DeskJSON::OrderedJson& body);
    void store(const std::optional<TokenPair>& pair);
    bool linked();  // with lock_ held
    // One refresh request; sets `sessionEnded` when the server refused the refresh token (the
    // tokens are cleared by then, the owner not yet told).
    void performRefresh(bool& sessionEnded);
    void endSession();         // clearLocal, then notifySessionLost
    void notifySessionLost();  // calls sessionLost, taken under the lock, outside it

    const DeskSourceConfig config_;
    const std::shared_ptr<SecretVault> vault_;
    const std::shared_ptr<std::atomic<bool>> cancelled_;  // set only for an own session
    const std::shared_ptr<HttpTransport> session_;

    std::mutex lock_;
    std::optional<std::string> access_;
    std::optional<std::string> refresh_;
    bool refreshRead_ = false;
    // The last vault failure written to standard error: every poll asks again, and the same
    // failure is written once (until a read succeeds).
    std::string vaultFailureLogged_;
    std::optional<std::shared_future<void>> refreshTask_;
    std::function<void()> sessionLost_;
};

// ---- templates ----

template <class T>
std::optional<T> DeskClient::decode(const HttpResponse& response) {
    const auto json = decodeJSON(response);
    if (!json) return std::nullopt;
    if constexpr (requires { T::fromJSON(*json); }) {
        auto value = T::fromJSON(*json);
        if (!value) throw DeskError::badResponse(static_cast<int>(response.status));
        return value;
    } else {
        // A list of records; one damaged element makes the whole list empty, as it does for a
        // list inside a record.
        if (!json->is_array()) throw DeskError::badResponse(static_cast<int>(response.status));
        return DeskJSON::listFromJSON<typename T::value_type>(*json).value_or(T{});
    }
}

}  // namespace tavremul
