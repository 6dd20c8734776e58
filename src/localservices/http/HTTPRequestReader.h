#pragma once

// The wire side of one loopback HTTP/1.1 exchange, free of sockets: bytes go in as they arrive,
// and out come either "wait for more", a complete request, or the status of a refusal. The
// server feeds it from its connections; the fuzz target feeds it from a byte buffer.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "foundation/Wipe.h"
#include "localservices/http/HTTPBody.h"

namespace tavremul {

class DeferredAnswer;
class ResponseStream;

// One complete request as the handlers see it.
struct ServerRequest {
    std::string method;  // upper-cased
    std::string path;    // target without query and fragment, not percent-decoded
    std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ", "
    HTTPBody body;                               // de-chunked when it came chunked
    // The errno when the body could not be kept (a full disk: ENOSPC); the body is then empty
    // and the handler answers with the reason.
    int bodyError = 0;
    bool remoteIsLoopback = false;
    // Set by the server: lets the handler answer later (absent when no server runs it).
    std::shared_ptr<DeferredAnswer> deferral;

    // The value of the header `name` (any letter case), or nothing when absent.
    std::optional<std::string> header(std::string_view name) const;
};

// One answer: status, headers written in this order, body.
struct ServerResponse {
    ServerResponse() = default;
    ServerResponse(int status, std::vector<std::pair<std::string, std::string>> headers = {},
                   Bytes body = {})
        : status(status), headers(std::move(headers)), body(std::move(body)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // When set, the body is made by it as it is written, and `body` is not sent.
    std::shared_ptr<ResponseStream> stream;
};

class HTTPRequestReader {
public:
    // The head with its blank line must fit in this many bytes, however they arrive; a longer
    // head draws 431.
    static constexpr std::size_t maxHeadBytes = 65536;
    // Largest piece a connection reads at once.
    static constexpr std::size_t maxPiece = 262144;
    // Slack above the body limit that raw (chunked) body bytes may use before 413.
    static constexpr std::int64_t bodySlack = 65536;
    // Longest chunk-size line (size and extensions); a longer one draws 400.
    static constexpr std::size_t maxChunkLine = 4096;

    enum class State { needMore, complete, rejected };

    // `spool`: where a large body goes instead of memory.
    explicit HTTPRequestReader(std::int64_t maxBody, BodySpool spool = BodySpool());

    // Appends `bytes` and advances as far as they allow. Once the state is complete or
    // rejected, later bytes are ignored.
    State feed(ByteView bytes);

    State state() const { return state_; }

    // True exactly once, right after the feed that parsed a head asking for
    // "Expect: 100-continue"; the caller then sends continueAnswer() before anything else.
    bool takeContinue();

    // The status of a refusal (400, 413 or 431; 500 when a large body cannot be kept in a
    // temporary file); meaningful when the state is rejected.
    int rejectStatus() const { return rejectStatus_; }

    // Whether the head has been read (the body may still be coming).
    bool headRead() const { return request_.has_value(); }

    // Whether the head announced a body (chunked, or a Content-Length above 0).
    bool expectsBody() const { return chunked_ || contentLength_ > 0; }

    // The complete request; meaningful when the state is complete.
    ServerRequest& request() { return *request_; }

    // Parses the head (the bytes before the blank line). Nothing when the request line has
    // fewer than two pieces or a line holds a bare CR, a bare LF or a NUL.
    static std::optional<ServerRequest> parseHead(ByteView head);

    // Decodes a chunked body; nothing while it is incomplete or when a chunk size is not a
    // hexadecimal number within 63 bits. Trailers after the last chunk are not looked at.
    static std::optional<Bytes> dechunk(ByteView raw);

    // Reads a chunk-size line (without its CR LF): the hexadecimal size before any ";",
    // trimmed, within 63 bits; nothing when it does not read.
    static std::optional<std::uint64_t> chunkSize(std::string_view line);

    // Reads a Content-Length value: optional sign, decimal digits only, within 64 bits;
    // -1 when it does not read.
    static std::int64_t parseContentLength(std::string_view text);

    static std::string reason(int status);

    // The bytes of an answer, ending its head with Content-Length and "Connection: close"
    // (for a streamed body, the head alone).
    static Bytes serialize(const ServerResponse& response);

    // The interim answer to "Expect: 100-continue".
    static ByteView continueAnswer();

private:
    State reject(int status);
    State stepHead();
    State consumeBody(ByteView data);
    State consumeChunks(ByteView data);
    State finishBody();
    bool scanHeadBytes(std::size_t end);

    std::int64_t maxBody_;
    BodySpool spool_;
    WipedBytes buffer_;  // the head while it arrives
    State state_ = State::needMore;
    int rejectStatus_ = 0;
    std::optional<ServerRequest> request_;

    // Head: how far the blank-line search and the line-byte check have come.
    std::size_t searchFrom_ = 0;
    std::size_t checkedTo_ = 0;

    std::unique_ptr<BodySink> body_;
    std::uint64_t rawReceived_ = 0;  // body bytes as sent (with the chunk framing)
    std::int64_t contentLength_ = 0;
    bool chunked_ = false;
    bool continueDue_ = false;
    bool continueSent_ = false;

    // Chunk decoding: the size line being read, the data bytes still due in this chunk, and
    // the bytes after the data still to skip.
    enum class ChunkPhase { sizeLine, data, afterData };
    ChunkPhase chunkPhase_ = ChunkPhase::sizeLine;
    WipedBytes chunkLine_;
    std::uint64_t chunkLeft_ = 0;
    int skipLeft_ = 0;
};

}  // namespace tavremul
