// Fuzzes the loopback server's request reader: the input is the bytes a peer sends. They are
// read once whole and once in small pieces; whatever the reader decides must be one of its
// three outcomes, and a request read both ways must come out the same, with the body that the
// wire holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localservices/http/HTTPRequestReader.h"

using tavremul::ByteView;
using tavremul::HTTPRequestReader;

namespace {

constexpr std::int64_t kMaxBody = 4096;

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteView wire(data, size);

    HTTPRequestReader whole(kMaxBody);
    auto wholeState = whole.feed(wire);
    bool continueWhole = whole.takeContinue();

    HTTPRequestReader pieces(kMaxBody);
    auto piecesState = HTTPRequestReader::State::needMore;
    int continues = 0;
    for (std::size_t pos = 0, i = 0; pos < size; ++i) {
        std::size_t n = std::min<std::size_t>(size - pos, 1 + (i * 7 + size) % 13);
        piecesState = pieces.feed(wire.subspan(pos, n));
        if (pieces.takeContinue()) ++continues;
        pos += n;
        if (piecesState != HTTPRequestReader::State::needMore) break;
    }
    check(continues <= 1);

    using State = HTTPRequestReader::State;
    for (auto* r : {&whole, &pieces}) {
        if (r->state() == State::rejected) {
            int s = r->rejectStatus();
            check(s == 400 || s == 413 || s == 431);  // bodies this small never go to a file
        }
    }

    if (wholeState == State::complete) {
        auto& req = whole.request();
        check(static_cast<std::int64_t>(req.body.size()) <= kMaxBody + 65536);
        // The body is what the wire holds after the blank line.
        std::string_view text(reinterpret_cast<const char*>(data), size);
        std::size_t blank = text.find("\r\n\r\n");
        check(blank != std::string_view::npos);
        ByteView raw = wire.subspan(blank + 4);
        auto te = req.header("transfer-encoding");
        bool chunked = false;
        if (te) {
            for (std::size_t k = 0; k + 7 <= te->size(); ++k) {
                bool match = true;
                for (std::size_t m = 0; m < 7 && match; ++m) {
                    char c = (*te)[k + m];
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                    match = c == "chunked"[m];
                }
                chunked = chunked || match;
            }
        }
        if (chunked) {
            auto decoded = HTTPRequestReader::dechunk(raw);
            check(decoded && *decoded == req.body);
        } else {
            check(req.body.size() <= raw.size());
            check(std::equal(req.body.begin(), req.body.end(), raw.begin()));
        }
        if (piecesState == State::complete) {
            auto& other = pieces.request();
            check(other.method == req.method && other.path == req.path);
            check(other.headers == req.headers && other.body == req.body);
            check((continues == 1) == continueWhole);
        }
        HTTPRequestReader::serialize({200, {{"X-Path", req.path}}, req.body.bytes()});
    }
    return 0;
}
