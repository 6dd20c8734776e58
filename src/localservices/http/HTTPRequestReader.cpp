/*
 * Parses one HTTP/1.1 request that arrives in pieces of any size, and turns an answer into bytes.
 * feed() gathers the head in a buffer up to the blank line, parses it, then passes the rest to a
 * BodySink, either counted by Content-Length or unpacked chunk by chunk. The state leaves needMore
 * once, for complete or for rejected with an HTTP status, and later bytes are ignored. The head
 * has to come first because it decides the framing and whether a sink is made. Sizes are tested as
 * bytes arrive, so an oversized request is refused before all of it is collected.
 */
#include "localservices/http/HTTPRequestReader.h"
#include "localservices/http/ResponseStream.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "localservices/http/ServiceText.h"

namespace tavremul {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
    // parseHead() stores names in lower case, so lowering the asked name makes the lookup ignore
    // case.
    auto it = headers.find(ServiceText::asciiLower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

HTTPRequestReader::HTTPRequestReader(std::int64_t maxBody, BodySpool spool)
    : maxBody_(maxBody), spool_(std::move(spool)) {}

HTTPRequestReader::State HTTPRequestReader::feed(ByteView bytes) {
    if (state_ != State::needMore) return state_;
    // A parsed head means that every further byte belongs to the body.
    if (request_) return consumeBody(bytes);
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return stepHead();
}

bool HTTPRequestReader::takeContinue() {
    // Reading clears the flag, so the interim answer is reported as due at most once per request.
    bool due = continueDue_;
    continueDue_ = false;
    return due;
}

HTTPRequestReader::State HTTPRequestReader::reject(int status) {
    rejectStatus_ = status;
    state_ = State::rejected;
    // Swapping with an empty temporary frees the storage at once, where clear() would keep it
    // allocated with its contents.
    WipedBytes().swap(buffer_);
    WipedBytes().swap(chunkLine_);
    body_.reset();
    return state_;
}

// Checks the head bytes in [checkedTo_, end) for a NUL, a bare LF or a bare CR. A CR that is
// the last byte received so far stays undecided until the next byte comes.
bool HTTPRequestReader::scanHeadBytes(std::size_t end) {
    // Starting where the last scan stopped keeps the total work linear when the head trickles in
    // byte by byte.
    std::size_t i = checkedTo_;
    for (; i < end; ++i) {
        std::uint8_t c = buffer_[i];
        if (c == 0) return false;
        if (c == '\n' && (i == 0 || buffer_[i - 1] != '\r')) return false;
        if (c == '\r') {
            if (i + 1 < buffer_.size()) {
                if (buffer_[i + 1] != '\n') return false;
            } else {
                break;
            }
        }
    }
    checkedTo_ = i;
    return true;
}

HTTPRequestReader::State HTTPRequestReader::stepHead() {
    std::string_view all(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    std::size_t blank = all.find(kBlankLine, searchFrom_);
    if (blank == std::string_view::npos) {
        // Up to three bytes of the four-byte blank line may already be here. With 10 bytes ending
        // in CR LF CR, the next search starts at 7 and finds the match once the LF arrives.
        searchFrom_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
        if (!scanHeadBytes(buffer_.size())) return reject(400);
        if (buffer_.size() > maxHeadBytes) return reject(431);
        return State::needMore;
    }
    // The limit holds whatever pieces the head came in: a head that arrives in one write is
    // held to the same bound as one that arrives byte by byte.
    if (blank + kBlankLine.size() > maxHeadBytes) return reject(431);
    if (!scanHeadBytes(blank)) return reject(400);
    auto parsed = parseHead(ByteView(buffer_.data(), blank));
    if (!parsed) return reject(400);
    request_ = std::move(parsed);

    if (auto te = request_->header("transfer-encoding")) {
        // Chunked framing wins over a Content-Length: the announced size is still checked below,
        // but neither sizes the sink nor ends the body.
        chunked_ = ServiceText::asciiLower(*te).find("chunked") != std::string::npos;
    }
    auto cl = request_->header("content-length");
    // A missing header counts as 0, which without chunking means that the request has no body.
    contentLength_ = cl ? parseContentLength(*cl) : 0;
    if (contentLength_ < 0) return reject(400);
    if (contentLength_ > maxBody_) return reject(413);

    if (!continueSent_) {
        auto expect = request_->header("expect");
        if (expect && ServiceText::asciiLower(*expect) == "100-continue") {
            continueSent_ = true;
            continueDue_ = true;
        }
    }
    if (!chunked_ && contentLength_ == 0) {
        // No body: bytes after the blank line are ignored, nothing is kept for a body.
        WipedBytes().swap(buffer_);
        state_ = State::complete;
        return state_;
    }
    body_ = std::make_unique<BodySink>(
        spool_, chunked_
                    ? std::nullopt
                    : std::optional<std::uint64_t>(static_cast<std::uint64_t>(contentLength_)));

    // What came after the blank line is the first piece of the body; the head's buffer is
    // given back (and overwritten) once that is taken.
    WipedBytes head;
    // The local buffer keeps the view passed below valid even if consumeBody() rejects the
    // request, which empties buffer_.
    head.swap(buffer_);
    const std::size_t bodyStart = blank + kBlankLine.size();
    return consumeBody(ByteView(head.data() + bodyStart, head.size() - bodyStart));
}

HTTPRequestReader::State HTTPRequestReader::consumeBody(ByteView data) {
    // The raw count includes chunk size lines and line breaks, so it is allowed bodySlack bytes
    // more than the body itself. This also bounds a chunked body made of many tiny chunks.
    const std::uint64_t limit =
        maxBody_ < 0 ? 0
                     : static_cast<std::uint64_t>(maxBody_) + static_cast<std::uint64_t>(bodySlack);
    if (rawReceived_ + data.size() > limit) return reject(413);
    rawReceived_ += data.size();
    if (chunked_) return consumeChunks(data);

    // With 10 bytes announced and 7 collected, a piece of 5 gives up 3 and its last 2 are dropped.
    // The sink counts bytes even after a disk failure, so the end is still reached.
    const std::uint64_t due = static_cast<std::uint64_t>(contentLength_) - body_->size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(due, data.size()));
    body_->append(data.first(take));
    if (body_->size() < static_cast<std::uint64_t>(contentLength_)) return State::needMore;
    return finishBody();  // bytes after the body are ignored
}

HTTPRequestReader::State HTTPRequestReader::consumeChunks(ByteView data) {
    // One piece may hold several chunks or a fraction of one; each phase takes what it can and
    // keeps its progress in members for the next call.
    while (!data.empty()) {
        switch (chunkPhase_) {
            case ChunkPhase::sizeLine: {
                // Up to the CR LF that ends the line; a CR of the last piece may pair with an
                // LF at the start of this one.
                std::size_t end = 0;
                bool found = false;
                for (; end < data.size(); ++end) {
                    // If one piece ends in "1A" and a CR and the next starts with the LF, the CR
                    // is found at the end of chunkLine_.
                    const bool crBefore = end > 0
                                              ? data[end - 1] == '\r'
                                              : !chunkLine_.empty() && chunkLine_.back() == '\r';
                    if (data[end] == '\n' && crBefore) {
                        found = true;
                        break;
                    }
                }
                chunkLine_.insert(chunkLine_.end(), data.begin(),
                                  data.begin() + static_cast<std::ptrdiff_t>(end));
                // The extra 1 leaves room for the CR, which is stored along with the line. The
                // test also runs on unfinished lines, so a line without an end cannot grow without
                // bound.
                if (chunkLine_.size() > maxChunkLine + 1) return reject(400);
                if (!found) return State::needMore;
                data = data.subspan(end + 1);
                chunkLine_.pop_back();  // the CR
                auto size = chunkSize(std::string_view(
                    reinterpret_cast<const char*>(chunkLine_.data()), chunkLine_.size()));
                WipedBytes().swap(chunkLine_);
                if (!size) return reject(400);
                if (*size == 0) return finishBody();  // trailers are not awaited
                // A chunk that cannot fit is refused now, not after its bytes came.
                const auto cap = static_cast<std::uint64_t>(std::max<std::int64_t>(maxBody_, 0));
                // Subtracting from the cap avoids an overflow that adding a huge size could cause.
                // With a cap of 100 and 90 bytes collected, a size line of "10" means 16, more
                // than the 10 left, and gives 413.
                if (*size > cap - std::min(body_->size(), cap)) return reject(413);
                chunkLeft_ = *size;
                chunkPhase_ = ChunkPhase::data;
                break;
            }
            case ChunkPhase::data: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, data.size()));
                body_->append(data.first(take));
                chunkLeft_ -= take;
                data = data.subspan(take);
                if (chunkLeft_ == 0) {
                    chunkPhase_ = ChunkPhase::afterData;
                    skipLeft_ = 2;
                }
                break;
            }
            case ChunkPhase::afterData: {
                // The two bytes after the data (the line break) are skipped unread.
                const std::size_t skip = std::min<std::size_t>(skipLeft_, data.size());
                skipLeft_ -= static_cast<int>(skip);
                data = data.subspan(skip);
                if (skipLeft_ == 0) chunkPhase_ = ChunkPhase::sizeLine;
                break;
            }
        }
    }
    return State::needMore;
}

HTTPRequestReader::State HTTPRequestReader::finishBody() {
    // finish() must run before failure() is read, since mapping the file can itself fail and set
    // the errno.
    auto body = body_->finish();
    // A body that could not be kept (a full disk) still completes the request: its handler
    // answers with the reason, as it answers any other failure.
    request_->bodyError = body_->failure();
    body_.reset();
    if (body) request_->body = std::move(*body);
    state_ = State::complete;
    return state_;
}

std::optional<ServerRequest> HTTPRequestReader::parseHead(ByteView head) {
    std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\0') return std::nullopt;
        if (c == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) return std::nullopt;
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return std::nullopt;
    }
    // The lines below are views into this string, so it must outlive them. The conversion leaves
    // ASCII alone, so line breaks, spaces and colons are still found.
    std::string text =
        ServiceText::isValidUTF8(bytes) ? std::string(bytes) : ServiceText::latin1ToUTF8(bytes);
    std::vector<std::string_view> lines;
    {
        std::string_view rest(text);
        for (;;) {
            std::size_t end = rest.find("\r\n");
            if (end == std::string_view::npos) {
                lines.push_back(rest);
                break;
            }
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 2);
        }
    }

    std::vector<std::string_view> pieces;
    {
        std::string_view line = lines.front();
        std::size_t start = 0;
        while (start <= line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            // Empty pieces are skipped, so a run of spaces separates like a single one. Only the
            // method and target are used; a third piece is not examined.
            if (end > start) pieces.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    if (pieces.size() < 2) return std::nullopt;

    ServerRequest request;
    request.method = ServiceText::asciiUpper(pieces[0]);
    std::string_view target = pieces[1];
    // The query and fragment are cut first, so that a "://" or slash inside them cannot be taken
    // for part of the address below.
    target = target.substr(0, target.find_first_of("?#"));
    if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
        // A target with a scheme and host is reduced to its path, from the first slash after the
        // host. Without such a slash it stays whole.
        std::size_t slash = target.find('/', scheme + 3);
        if (slash != std::string_view::npos) target.remove_prefix(slash);
    }
    request.path = std::string(target);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = ServiceText::asciiLower(ServiceText::trim(line.substr(0, colon), false));
        std::string value(ServiceText::trim(line.substr(colon + 1), false));
        auto [it, inserted] = request.headers.try_emplace(name, value);
        // Repeated headers become one list in order of arrival. Two Content-Length headers of 5
        // thus read "5, 5", which parseContentLength() refuses because of the comma.
        if (!inserted) it->second += ", " + value;
    }
    return request;
}

// Reads the first non-empty part between semicolons as a hexadecimal number, ignoring chunk
// extensions: "1a;name=x" gives 26. An empty line, a stray character or an overflow gives nothing.
std::optional<std::uint64_t> HTTPRequestReader::chunkSize(std::string_view line) {
    std::string_view first;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(';', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) {
            first = line.substr(start, end - start);
            break;
        }
        start = end + 1;
    }
    std::string_view text = ServiceText::trim(first, false);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The end pointer must be checked too, since from_chars stops without an error at the first
    // character that is not a digit.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    // Sizes are counted in signed 64 bits: a larger one can only be an overflow.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return value;
}

// Unpacks a chunked body that is already complete in memory, and gives nothing if it is cut short.
// For "3", "abc" and "0", each ended by CR LF, the first data starts at 3, the next size line at 3
// + 3 + 2 = 8, and the result is "abc".
std::optional<Bytes> HTTPRequestReader::dechunk(ByteView raw) {
    std::string_view body(reinterpret_cast<const char*>(raw.data()), raw.size());
    Bytes out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t lineEnd = body.find("\r\n", pos);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        auto size = chunkSize(body.substr(pos, lineEnd - pos));
        if (!size) return std::nullopt;
        if (*size == 0) return out;
        const std::size_t dataStart = lineEnd + 2;
        const std::size_t avail = body.size() - dataStart;
        // The first test guards the subtraction in the second from wrapping below zero. The 2 is
        // the line break after the data.
        if (*size > avail || avail - *size < 2) return std::nullopt;
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(dataStart),
                   raw.begin() + static_cast<std::ptrdiff_t>(dataStart + *size));
        pos = dataStart + static_cast<std::size_t>(*size) + 2;
    }
}

// Gives the length, or -1 for whatever cannot be used, which stepHead() answers with 400. "+12"
// gives 12 and "-0" gives 0, while "-1", "12a" and an empty text give -1.
std::int64_t HTTPRequestReader::parseContentLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return -1;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
    }
    // Read as an unsigned magnitude so that the most negative value still reads.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) return -1;
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) return magnitude == 0 ? 0 : -1;  // any negative value is refused alike
    if (magnitude > maxValue) return -1;
    return static_cast<std::int64_t>(magnitude);
}

std::string HTTPRequestReader::reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // A status without an entry still gets a well-formed status line.
            return "Status";
    }
}

namespace {

// Header names and values come from our own handlers; a CR, LF or NUL in them could only
// split the answer, so they are left out.
void appendHeaderText(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
    }
}

}  // namespace

Bytes HTTPRequestReader::serialize(const ServerResponse& response) {
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        appendHeaderText(head, name);
        head += ": ";
        appendHeaderText(head, value);
        head += "\r\n";
    }
    // A streamed answer announces its full size here, but its bytes are not part of the result:
    // the output then ends with the head and the stream has to be sent after it.
    const std::uint64_t length = response.stream ? response.stream->size() : response.body.size();
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    // The reader takes one request and ignores what follows it, so the connection is not offered
    // for another.
    head += "Connection: close\r\n\r\n";
    Bytes out(head.begin(), head.end());
    if (!response.stream) out.insert(out.end(), response.body.begin(), response.body.end());
    return out;
}

ByteView HTTPRequestReader::continueAnswer() {
    // The view points at a constant with static lifetime, so it stays valid and nobody has to free
    // it.
    return {reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()};
}

}  // namespace tavremul
