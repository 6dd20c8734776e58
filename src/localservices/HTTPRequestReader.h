#pragma once

// The wire side of one loopback HTTP/1.1 exchange, free of sockets: bytes go in as they arrive,
// and out come either "wait for more", a complete request, or the status of a refusal. The
// server feeds it from its connections; the fuzz target feeds it from a byte buffer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

// One complete request as the handlers see it.
struct HTTPRequest {
    std::string method;  // upper-cased
    std::string path;    // target without query and fragment, not percent-decoded
    std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ", "
    Bytes body;                                  // de-chunked when it came chunked
    bool remoteIsLoopback = false;

    // The value of the header `name` (any letter case), or nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// One answer: status, headers written in this order, body.
struct HTTPResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
};

class HTTPRequestReader {
public:
    // Bytes of a head that may arrive before its blank line; one more draws 431.
    static constexpr std::size_t maxHeadBytes = 65536;
    // Largest piece a connection reads at once.
    static constexpr std::size_t maxPiece = 262144;
    // Slack above the body limit that raw (chunked) body bytes may use before 413.
    static constexpr std::int64_t bodySlack = 65536;

    enum class State { needMore, complete, rejected };

    explicit HTTPRequestReader(std::int64_t maxBody);

    // Appends `bytes` and advances as far as they allow. Once the state is complete or
    // rejected, later bytes are ignored.
    State feed(ByteView bytes);

    State state() const { return state_; }

    // True exactly once, right after the feed that parsed a head asking for
    // "Expect: 100-continue"; the caller then sends continueAnswer() before anything else.
    bool takeContinue();

    // The status of a refusal (400, 413 or 431); meaningful when the state is rejected.
    int rejectStatus() const { return rejectStatus_; }

    // The complete request; meaningful when the state is complete.
    HTTPRequest& request() { return *request_; }

    // Bytes received so far (head and raw body).
    std::size_t bufferedBytes() const { return buffer_.size(); }

    // Parses the head (the bytes before the blank line). Nothing when the request line has
    // fewer than two pieces or a line holds a bare CR, a bare LF or a NUL.
    static std::optional<HTTPRequest> parseHead(ByteView head);

    // Decodes a chunked body; nothing while it is incomplete or its next chunk size is
    // unreadable. Trailers after the last chunk are not looked at.
    static std::optional<Bytes> dechunk(ByteView raw);

    // Reads a Content-Length value: optional sign, decimal digits only, within 64 bits;
    // -1 when it does not read.
    static std::int64_t parseContentLength(std::string_view text);

    static std::string reason(int status);

    // The bytes of an answer, ending its head with Content-Length and "Connection: close".
    static Bytes serialize(const HTTPResponse& response);

    // The interim answer to "Expect: 100-continue".
    static ByteView continueAnswer();

private:
    State reject(int status);
    State stepHead();
    State stepBody();
    bool scanHeadBytes(std::size_t end);

    std::int64_t maxBody_;
    Bytes buffer_;
    State state_ = State::needMore;
    int rejectStatus_ = 0;
    std::optional<HTTPRequest> request_;

    // Head: how far the blank-line search and the line-byte check have come.
    std::size_t searchFrom_ = 0;
    std::size_t checkedTo_ = 0;

    std::size_t bodyStart_ = 0;
    std::int64_t contentLength_ = 0;
    bool chunked_ = false;
    bool continueDue_ = false;
    bool continueSent_ = false;

    // Incremental chunk decoding: position of the next chunk-size line (relative to the body
    // start), where its CR LF search resumes, the decoded chunks so far, and whether an
    // unreadable chunk size stopped it for good.
    std::size_t chunkPos_ = 0;
    std::size_t chunkSearchFrom_ = 0;
    Bytes decoded_;
    bool chunkStuck_ = false;
};

}  // namespace tavremul
