/*
 * Reads one HTTP request from pieces of any size and writes the bytes of an answer. feed() gathers
 * input in one buffer; stepHead() looks for the blank line and parses the head, then stepBody()
 * collects a chunked or length-counted body. Positions kept between feeds let each step resume
 * without rescanning the whole buffer. Completion and refusal are final and both release the
 * buffer. The static functions use none of this state.
 */
#include "localservices/HTTPRequestReader.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "localservices/ServiceText.h"

namespace tavremul {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view view(const Bytes& bytes, std::size_t from, std::size_t to) {
    return {reinterpret_cast<const char*>(bytes.data()) + from, to - from};
}

// The chunk size of one chunk-size line; nothing when it does not read.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
    // The size is the first non-empty piece between semicolons, so "1A;name=x" yields "1A", which
    // is 26.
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
    // from_chars takes no plus sign, so a single leading one is dropped here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The whole text must be consumed and fit 64 bits: "1Ag" stops early and is refused.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Whether `avail` bytes hold `size` bytes of data and the two bytes after them.
bool holdsChunk(std::size_t avail, std::uint64_t size) {
    // Written as a subtraction because size + 2 could wrap for a huge size; the first test keeps
    // avail - size from going below zero. With 7 bytes available a size of 5 fits and 6 does not.
    return size <= avail && avail - size >= 2;
}

}  // namespace

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
    // parseHead() stores names in lower case, so the lookup must fold the same way.
    auto it = headers.find(ServiceText::asciiLower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

HTTPRequestReader::HTTPRequestReader(std::int64_t maxBody) : maxBody_(maxBody) {}

HTTPRequestReader::State HTTPRequestReader::feed(ByteView bytes) {
    if (state_ != State::needMore) return state_;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (!request_) {
        State s = stepHead();
        // needMore has two meanings here: the head is unfinished, or it has just been parsed.
        // request_ tells them apart, and in the second case body bytes from the same piece are
        // handled at once.
        if (s != State::needMore || !request_) return s;
    }
    return stepBody();
}

bool HTTPRequestReader::takeContinue() {
    bool due = continueDue_;
    continueDue_ = false;
    return due;
}

HTTPRequestReader::State HTTPRequestReader::reject(int status) {
    rejectStatus_ = status;
    state_ = State::rejected;
    // Swapping in a small buffer needs both calls, as clear() alone keeps the capacity.
    // bufferedBytes() reads 0 from then on.
    buffer_.clear();
    buffer_.shrink_to_fit();
    return state_;
}

// Checks the head bytes in [checkedTo_, end) for a NUL, a bare LF or a bare CR. A CR that is
// the last byte received so far stays undecided until the next byte comes.
bool HTTPRequestReader::scanHeadBytes(std::size_t end) {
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
    // When the scan stopped on a final CR, i still points at it, so the next call begins by
    // testing that CR against the byte that followed.
    checkedTo_ = i;
    return true;
}

HTTPRequestReader::State HTTPRequestReader::stepHead() {
    std::string_view all = view(buffer_, 0, buffer_.size());
    std::size_t blank = all.find(kBlankLine, searchFrom_);
    if (blank == std::string_view::npos) {
        // Up to three bytes of the four-byte blank line may already be here, so the next search
        // starts three bytes before the end. Without the step back, a blank line split across two
        // pieces would be missed.
        searchFrom_ = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
        // Checked before the size, so a head that is both malformed and too long draws 400.
        if (!scanHeadBytes(buffer_.size())) return reject(400);
        if (buffer_.size() > maxHeadBytes) return reject(431);
        return State::needMore;
    }
    if (!scanHeadBytes(blank)) return reject(400);
    auto parsed = parseHead(ByteView(buffer_.data(), blank));
    if (!parsed) return reject(400);
    request_ = std::move(parsed);
    bodyStart_ = blank + kBlankLine.size();

    if (auto te = request_->header("transfer-encoding")) {
        // A chunked body takes precedence in stepBody(), which then does not use the content
        // length, though an unreadable length is still refused below.
        chunked_ = ServiceText::asciiLower(*te).find("chunked") != std::string::npos;
    }
    auto cl = request_->header("content-length");
    // parseHead() joins repeated headers, so two lengths arrive as "5, 5", which does not read and
    // draws 400.
    contentLength_ = cl ? parseContentLength(*cl) : 0;
    if (contentLength_ < 0) return reject(400);
    // Refuses on the declared length alone, before the body has to arrive. It also stands before
    // the "Expect" handling, so such a request is not invited to continue.
    if (contentLength_ > maxBody_) return reject(413);

    if (!continueSent_) {
        auto expect = request_->header("expect");
        if (expect && ServiceText::asciiLower(*expect) == "100-continue") {
            continueSent_ = true;
            continueDue_ = true;
        }
    }
    return State::needMore;
}

HTTPRequestReader::State HTTPRequestReader::stepBody() {
    const std::size_t raw = buffer_.size() - bodyStart_;
    // The limit covers raw bytes, chunk-size lines included, and decoded data cannot be longer
    // than its raw form. The negative case is taken out first because the cast would turn it into
    // a huge limit.
    const std::uint64_t limit =
        maxBody_ < 0 ? 0
                     : static_cast<std::uint64_t>(maxBody_) + static_cast<std::uint64_t>(bodySlack);
    if (raw > limit) return reject(413);

    if (chunked_) {
        // The raw limit above is still applied on each feed, so a stuck body cannot grow without
        // end.
        if (chunkStuck_) return State::needMore;
        for (;;) {
            std::size_t from = std::max(chunkPos_, chunkSearchFrom_);
            std::string_view body = view(buffer_, bodyStart_, buffer_.size());
            std::size_t lineEnd = body.find("\r\n", from);
            if (lineEnd == std::string_view::npos) {
                // The last byte may be the CR of a pair whose LF has not come, so the search
                // resumes on it.
                chunkSearchFrom_ = std::max(chunkPos_, body.empty() ? 0 : body.size() - 1);
                return State::needMore;
            }
            auto size = chunkSize(body.substr(chunkPos_, lineEnd - chunkPos_));
            if (!size) {
                // The same bytes will never read differently: wait for the peer to give up or
                // for the raw body to pass its limit.
                chunkStuck_ = true;
                return State::needMore;
            }
            // The zero-size chunk completes the request at once, without waiting for trailers or
            // the closing blank line.
            if (*size == 0) break;
            const std::size_t dataStart = lineEnd + 2;
            if (!holdsChunk(body.size() - dataStart, *size)) {
                // Resuming at the line end finds the same size line again immediately when more
                // data comes; chunkPos_ stays, so the size is read anew.
                chunkSearchFrom_ = lineEnd;
                return State::needMore;
            }
            auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(bodyStart_ + dataStart);
            decoded_.insert(decoded_.end(), first, first + static_cast<std::ptrdiff_t>(*size));
            // The extra 2 steps over the line break after the data. For "5\r\nhello\r\n0\r\n" the
            // line ends at 1, data starts at 3 and the next size line is at 3 + 5 + 2 = 10.
            chunkPos_ = dataStart + static_cast<std::size_t>(*size) + 2;
            chunkSearchFrom_ = chunkPos_;
        }
        request_->body = std::move(decoded_);
    } else {
        // Without a Content-Length header the length is 0, so the request completes in the feed
        // that ended its head. Bytes beyond the declared length are not copied.
        if (raw < static_cast<std::uint64_t>(contentLength_)) return State::needMore;
        auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(bodyStart_);
        request_->body.assign(first, first + static_cast<std::ptrdiff_t>(contentLength_));
    }
    state_ = State::complete;
    buffer_.clear();
    buffer_.shrink_to_fit();
    return state_;
}

std::optional<HTTPRequest> HTTPRequestReader::parseHead(ByteView head) {
    std::string_view bytes(reinterpret_cast<const char*>(head.data()), head.size());
    // Repeats the rules of scanHeadBytes() because this function can also be called directly. Here
    // the head is whole, so a CR at the very end is refused instead of left pending.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\0') return std::nullopt;
        if (c == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')) return std::nullopt;
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) return std::nullopt;
    }
    // The lines and pieces below are views into this string, so it must stay unchanged until the
    // request is built.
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
        // The splitting above adds the remainder last, so there is at least one line even for an
        // empty head.
        std::string_view line = lines.front();
        std::size_t start = 0;
        while (start <= line.size()) {
            std::size_t end = line.find(' ', start);
            if (end == std::string_view::npos) end = line.size();
            // Empty pieces are skipped, so repeated spaces between method and target do no harm to
            // the split.
            if (end > start) pieces.push_back(line.substr(start, end - start));
            start = end + 1;
        }
    }
    if (pieces.size() < 2) return std::nullopt;

    HTTPRequest request;
    request.method = ServiceText::asciiUpper(pieces[0]);
    std::string_view target = pieces[1];
    // The query goes first, so that a "://" inside it is not mistaken for the scheme of an
    // absolute target.
    target = target.substr(0, target.find_first_of("?#"));
    if (std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
        std::size_t slash = target.find('/', scheme + 3);
        if (slash != std::string_view::npos) target.remove_prefix(slash);
    }
    request.path = std::string(target);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t colon = line.find(':');
        // A line without a colon is skipped, not refused.
        if (colon == std::string_view::npos) continue;
        std::string name = ServiceText::asciiLower(ServiceText::trim(line.substr(0, colon), false));
        std::string value(ServiceText::trim(line.substr(colon + 1), false));
        auto [it, inserted] = request.headers.try_emplace(name, value);
        if (!inserted) it->second += ", " + value;
    }
    return request;
}

// Does in one pass what stepBody() does piece by piece, sharing chunkSize() and holdsChunk(); a
// change to the chunk rules must keep both loops in step.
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
        if (!holdsChunk(body.size() - dataStart, *size)) return std::nullopt;
        out.insert(out.end(), raw.begin() + static_cast<std::ptrdiff_t>(dataStart),
                   raw.begin() + static_cast<std::ptrdiff_t>(dataStart + *size));
        pos = dataStart + static_cast<std::size_t>(*size) + 2;
    }
}

std::int64_t HTTPRequestReader::parseContentLength(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return -1;
    // Checking the digits first means a second sign, a space or a comma is refused, and only
    // overflow can still fail below.
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
    }
    // Read as an unsigned magnitude so that the most negative value still reads.
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) return -1;
    constexpr auto maxValue = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // "-0" reads as 0, while "-5" gives the same -1 as unreadable text.
    if (negative) return magnitude == 0 ? 0 : -1;  // any negative value is refused alike
    // A value can fit the unsigned type and still exceed the signed one, so it is refused before
    // the cast.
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

Bytes HTTPRequestReader::serialize(const HTTPResponse& response) {
    std::string head =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        appendHeaderText(head, name);
        head += ": ";
        appendHeaderText(head, value);
        head += "\r\n";
    }
    // The length is taken from the body itself and written after the caller's headers, so handlers
    // need not supply it.
    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    Bytes out(head.begin(), head.end());
    out.insert(out.end(), response.body.begin(), response.body.end());
    return out;
}

ByteView HTTPRequestReader::continueAnswer() {
    // The view points at constant static text, so it stays valid after the call; its size leaves
    // out the closing NUL.
    return {reinterpret_cast<const std::uint8_t*>(kContinue.data()), kContinue.size()};
}

}  // namespace tavremul
