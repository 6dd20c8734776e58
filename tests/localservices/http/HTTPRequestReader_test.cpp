/*
 * Drives the HTTP request reader with whole requests held in strings and checks its state, its
 * refusal status, the decoded request and the serialized answers. Most wire-level cases go through
 * two helpers, one that feeds the request in a single piece and one that feeds it byte by byte,
 * because the outcome must not depend on how the network cuts the data. The chunk table also runs
 * the static decoder on the same bytes. Later tests hand the reader a spool with a small memory
 * limit and a shared budget, then follow where the body is kept and when its memory is given back.
 * Nothing here opens a socket.
 */
#include "localservices/http/HTTPRequestReader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Debris.h"
#include "TestSupport.h"

namespace tavremul {
namespace {

using State = HTTPRequestReader::State;

// The result only points into the given text, so that text must outlive the call that uses it. The
// length comes from the view and not from a terminator, so NUL bytes pass through.
ByteView bv(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string str(ByteView b) {
    return std::string(b.begin(), b.end());
}

// A status of 0 means the reader did not refuse, and an empty body may also mean that the request
// never completed, so tests look at the state as well.
struct Outcome {
    State state = State::needMore;
    int status = 0;
    std::string body;
    bool continueSeen = false;
};

// The default limit of 1024 is what the tables below count against: a length of 1025 is the
// smallest that draws 413. The status and the body are asked for only in the state that gives them
// a meaning.
Outcome readAtOnce(std::string_view wire, std::int64_t maxBody = 1024) {
    HTTPRequestReader r(maxBody);
    Outcome o;
    o.state = r.feed(bv(wire));
    o.continueSeen = r.takeContinue();
    if (o.state == State::rejected) o.status = r.rejectStatus();
    if (o.state == State::complete) o.body = str(r.request().body);
    return o;
}

// Stops at the first state other than needMore, so bytes after a complete body or after a refusal
// are never fed here, while readAtOnce hands them over with the rest.
Outcome readByteByByte(std::string_view wire, std::int64_t maxBody = 1024) {
    HTTPRequestReader r(maxBody);
    Outcome o;
    for (char c : wire) {
        // The view covers the loop variable, which changes with the next byte, so the reader
        // passes only if it keeps its own copy of what it was fed.
        o.state = r.feed(bv(std::string_view(&c, 1)));
        // takeContinue answers true once and then false again, so it is asked after each byte and
        // the flag is only ever set, never cleared.
        if (r.takeContinue()) o.continueSeen = true;
        if (o.state != State::needMore) break;
    }
    if (o.state == State::rejected) o.status = r.rejectStatus();
    if (o.state == State::complete) o.body = str(r.request().body);
    return o;
}

TEST(HTTPRequestReader, ParsesHeadFields) {
    HTTPRequestReader r(1024);
    // One head covers several rules: the method is put in upper case, the path ends before the
    // query, names match in any case, and values lose the blanks around them. The two X-Dup lines
    // become one field "1, 2" and the line without a colon is dropped, which leaves two headers.
    // Without a length the request is complete at the blank line.
    ASSERT_EQ(r.feed(bv("get /api/health?x=1#f HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "X-Dup: 1\r\nx-dup:  2 \r\nNoColonLine\r\n\r\n")),
              State::complete);
    const auto& q = r.request();
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.path, "/api/health");
    EXPECT_EQ(q.header("X-DUP"), "1, 2");
    EXPECT_EQ(q.header("host"), "127.0.0.1");
    EXPECT_FALSE(q.header("nocolonline"));
    EXPECT_EQ(q.headers.size(), 2u);
    EXPECT_TRUE(q.body.empty());
}

TEST(HTTPRequestReader, TargetForms) {
    // An absolute target loses its scheme and host only when a path follows; otherwise it stays
    // whole. Percent escapes are kept as sent, so a handler that compares paths sees "/a%20b" and
    // not a blank.
    struct Case {
        const char* target;
        const char* path;
    } cases[] = {
        {"http://127.0.0.1:5050/api/health", "/api/health"},
        {"http://127.0.0.1:5050", "http://127.0.0.1:5050"},
        {"/a#frag?x", "/a"},
        {"/a%20b", "/a%20b"},
        {"*", "*"},
    };
    for (const auto& c : cases) {
        auto head = std::string("OPTIONS ") + c.target + " HTTP/1.1";
        auto q = HTTPRequestReader::parseHead(bv(head));
        ASSERT_TRUE(q) << c.target;
        EXPECT_EQ(q->path, c.path) << c.target;
    }
}

TEST(HTTPRequestReader, ReadsLatin1HeadWhenNotUTF8) {
    // The byte E9 with nothing after it is not valid UTF-8, so the head is read as Latin-1, where
    // it is U+00E9, and comes out as the two UTF-8 bytes C3 A9.
    auto q = HTTPRequestReader::parseHead(bv("GET / HTTP/1.1\r\nX-Name: caf\xe9"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->header("x-name"), "caf\xc3\xa9");
}

TEST(HTTPRequestReader, RefusalsAndLimits) {
    // A length is checked even beside chunked coding: "x" draws 400 and 2000 draws 413. A repeated
    // length is refused although both values agree. The request with two bare LFs never contains a
    // CR LF blank line, so it must be refused without waiting for one. The case with a NUL states
    // its size because a string made from the plain literal would end at that byte.
    struct Case {
        std::string wire;
        int status;
    } cases[] = {
        {"GET\r\n\r\n", 400},
        {"\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1.5\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 2000\r\n\r\n", 413},
        // Bare CR, bare LF and NUL in a head line.
        {"GET /\r HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
        {"GET / HTTP/1.1\nA: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", 400},
        {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), 400},
        {"GET / HTTP/1.1\n\n", 400},
        {"GET / HTTP/1.1\r\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        auto once = readAtOnce(c.wire);
        EXPECT_EQ(once.state, State::rejected) << c.wire;
        EXPECT_EQ(once.status, c.status) << c.wire;
        // Byte by byte, a refusal may come before the whole text is in, but it must carry the same
        // status as the refusal of the whole.
        auto slow = readByteByByte(c.wire);
        EXPECT_EQ(slow.state, State::rejected) << c.wire;
        EXPECT_EQ(slow.status, c.status) << c.wire;
    }
}

TEST(HTTPRequestReader, ContentLengthForms) {
    // One leading plus is allowed, blanks are not, and the largest value is that of a signed
    // 64-bit number. A result of -1 stands for anything unreadable, which is unambiguous because
    // negative lengths are refused too.
    EXPECT_EQ(HTTPRequestReader::parseContentLength("+5"), 5);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("0"), 0);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("9223372036854775807"), 9223372036854775807LL);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("9223372036854775808"), -1);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("-3"), -1);
    EXPECT_EQ(HTTPRequestReader::parseContentLength(" 5"), -1);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("5, 5"), -1);
    EXPECT_EQ(HTTPRequestReader::parseContentLength("+"), -1);

    auto o = readAtOnce("POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabcdef");
    EXPECT_EQ(o.state, State::complete);
    EXPECT_EQ(o.body, "abc");  // bytes after the body are ignored
}

TEST(HTTPRequestReader, HeadLimitCountsBytesWhateverThePieces) {
    // A head whose blank line ends at byte 65,536 is read, at once or byte by byte; one byte
    // more draws 431 both ways: 65,536 bytes without a blank line wait, the next one refuses.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    // The opening is 19 bytes and the blank line with the end of the last header takes 4, so
    // 65,513 letters bring the head to exactly 65,536.
    head.append(HTTPRequestReader::maxHeadBytes - head.size() - 4, 'a');
    head += "\r\n\r\n";
    ASSERT_EQ(head.size(), HTTPRequestReader::maxHeadBytes);
    EXPECT_EQ(readAtOnce(head).state, State::complete);
    EXPECT_EQ(readByteByByte(head).state, State::complete);
    // The new opening is 20 bytes and replaces the first 19 of the old head, so the result is one
    // byte longer and still ends in its blank line.
    const std::string longer = "GET / HTTP/1.1\r\nX: a" + head.substr(19);
    for (const auto& o : {readAtOnce(longer), readByteByByte(longer)}) {
        EXPECT_EQ(o.state, State::rejected);
        EXPECT_EQ(o.status, 431);
    }
    std::string noBlank = "GET / HTTP/1.1\r\nX: ";
    noBlank.append(HTTPRequestReader::maxHeadBytes - noBlank.size(), 'a');
    HTTPRequestReader r(1024);
    EXPECT_EQ(r.feed(bv(noBlank)), State::needMore);
    EXPECT_EQ(r.feed(bv("a")), State::rejected);
    EXPECT_EQ(r.rejectStatus(), 431);

    // A 70,000-byte head is refused even when it comes whole with its blank line.
    std::string big = "GET /big HTTP/1.1\r\nX: ";
    big.append(70000 - big.size(), 'b');
    big += "\r\n\r\n";
    EXPECT_EQ(readAtOnce(big).status, 431);
}

TEST(HTTPRequestReader, RawBodyLimit) {
    // A chunked body whose raw bytes pass maxBody + 64 KiB draws 413, even with a complete body
    // among them.
    std::string wire = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each of these chunks spends 6 raw bytes on one byte of data. The loop ends at 66,564 raw
    // bytes, the first multiple of 6 above 1024 + 65,536.
    std::string raw = "1\r\na\r\n";
    while (raw.size() <= 1024 + 65536) raw += "1\r\na\r\n";
    auto o = readAtOnce(wire + raw + "0\r\n\r\n");
    EXPECT_EQ(o.state, State::rejected);
    EXPECT_EQ(o.status, 413);
    // Just inside the limit: decoded.
    std::string small = "400\r\n" + std::string(1024, 'z') + "\r\n0\r\n\r\n";
    // Hexadecimal 400 is 1024, so a body of exactly the limit is still accepted.
    EXPECT_EQ(readAtOnce(wire + small).body, std::string(1024, 'z'));
}

TEST(HTTPRequestReader, ChunkedBodies) {
    // Chunked is recognised in any case at the end of a list of codings, and it decides where the
    // body ends: the Content-Length of 3 does not cut "Wikipedia" short.
    const std::string head =
        "POST /c HTTP/1.1\r\ntransfer-encoding: gzip, CHUNKED\r\nContent-Length: 3\r\n\r\n";
    // The body ends with the CR LF of the zero size line; trailers are not waited for. Extensions
    // after a semicolon are ignored, and a plus, blanks or leading semicolons do not spoil a size.
    // 8000000000000000 is one more than a signed 64-bit number holds and draws 400, while
    // 7FFFFFFFFFFFFFFF reads and is merely too large, hence 413. Sizes add up: 200 and 201 are 512
    // + 513 = 1025 bytes, refused at the second size line before its data comes.
    struct Case {
        std::string raw;
        std::optional<std::string> body;  // nothing: still waiting
        int status = 0;                   // a refusal as soon as the size line is complete
    } cases[] = {
        {"4;name=value\r\nWiki\r\n0\r\n", "Wiki"},
        {"4;a=b;c\r\nWiki\r\n5\r\npedia\r\n0;ext\r\nTrailer: x\r\nMore: y\r\n\r\n", "Wikipedia"},
        {"A\r\n0123456789\r\n0\r\n", "0123456789"},
        {"+2\r\nab\r\n0\r\n", "ab"},
        {";;2\r\nab\r\n0\r\n", "ab"},
        {" 2 \r\nab\r\n0\r\n", "ab"},
        {"4\r\nWiki\r\n0", std::nullopt},    // the last size line has no CR LF yet
        {"4\r\nWik", std::nullopt},          // chunk incomplete
        {"4\r\nWiki\r", std::nullopt},       // data but not the two bytes after it
        {"FFFFFFFFFFFFFFFF", std::nullopt},  // its line is not complete yet
        // Sizes that do not read, that overflow, or that cannot fit: refused at once.
        {"zz\r\nab\r\n0\r\n", std::nullopt, 400},
        {"-1\r\nab\r\n0\r\n", std::nullopt, 400},
        {"\r\n", std::nullopt, 400},
        {"FFFFFFFFFFFFFFFF\r\nab\r\n", std::nullopt, 400},
        {"8000000000000000\r\n", std::nullopt, 400},
        {"10000000000000000\r\n", std::nullopt, 400},
        {std::string(40, '9') + "\r\n", std::nullopt, 400},
        {"4\nWiki\r\n0\r\n", std::nullopt, 400},  // a bare LF in the size line
        {"1" + std::string(HTTPRequestReader::maxChunkLine, ' ') + "\r\n", std::nullopt, 400},
        {"7FFFFFFFFFFFFFFF\r\n", std::nullopt, 413},
        {"401\r\n", std::nullopt, 413},  // one byte more than the body limit
        {"200\r\n" + std::string(0x200, 'a') + "\r\n201\r\n", std::nullopt, 413},
    };
    for (const auto& c : cases) {
        auto once = readAtOnce(head + c.raw);
        auto slow = readByteByByte(head + c.raw);
        auto direct = HTTPRequestReader::dechunk(bv(c.raw));
        if (c.body) {
            EXPECT_EQ(once.state, State::complete) << c.raw;
            EXPECT_EQ(once.body, *c.body) << c.raw;
            // The state needs no check of its own here, since readByteByByte fills in the body
            // only for a complete request.
            EXPECT_EQ(slow.body, *c.body) << c.raw;
            ASSERT_TRUE(direct) << c.raw;
            EXPECT_EQ(str(*direct), *c.body);
        } else if (c.status) {
            EXPECT_EQ(once.state, State::rejected) << c.raw;
            EXPECT_EQ(once.status, c.status) << c.raw;
            EXPECT_EQ(slow.state, State::rejected) << c.raw;
            EXPECT_EQ(slow.status, c.status) << c.raw;
            // dechunk is called without a body limit, so the 413 cases, which depend on that
            // limit, say nothing about its result.
            if (c.status == 400) {
                EXPECT_FALSE(direct) << c.raw;
            }
        } else {
            EXPECT_EQ(once.state, State::needMore) << c.raw;
            EXPECT_EQ(slow.state, State::needMore) << c.raw;
            // The static decoder has no waiting state: an unfinished body gives nothing, just as a
            // malformed one does.
            EXPECT_FALSE(direct) << c.raw;
        }
    }
}

TEST(HTTPRequestReader, ExpectContinue) {
    struct Case {
        const char* expect;
        bool interim;
    } cases[] = {
        {"100-continue", true}, {"100-Continue", true}, {"100-continue, x", false}, {"", false}};
    for (const auto& c : cases) {
        // The wire stops at the blank line with two body bytes owed, which is the moment a client
        // waits for the interim answer. Only the whole value 100-continue, in any case, asks for
        // it.
        std::string wire =
            std::string("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: ") + c.expect + "\r\n\r\n";
        HTTPRequestReader r(1024);
        EXPECT_EQ(r.feed(bv(wire)), State::needMore);
        EXPECT_EQ(r.takeContinue(), c.interim) << c.expect;
        // The request for an interim answer is used up by the first call; otherwise a caller that
        // asks after each piece would send it again.
        EXPECT_FALSE(r.takeContinue());
        EXPECT_EQ(r.feed(bv("ok")), State::complete);
        EXPECT_FALSE(r.takeContinue());
        EXPECT_EQ(str(r.request().body), "ok");
    }
    // Too large: 413 before any interim answer.
    HTTPRequestReader big(1);
    EXPECT_EQ(big.feed(bv("POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n")),
              State::rejected);
    EXPECT_FALSE(big.takeContinue());
}

TEST(HTTPRequestReader, ByteByByteEqualsAtOnce) {
    const std::string wires[] = {
        "POST /x HTTP/1.1\r\nContent-Length: 5\r\nA: 1\r\n\r\nhello",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
    };
    for (const auto& w : wires) {
        auto a = readAtOnce(w);
        auto b = readByteByByte(w);
        EXPECT_EQ(a.state, State::complete);
        EXPECT_EQ(b.state, State::complete);
        EXPECT_EQ(a.body, b.body);
    }
}

// A body that cannot be kept because the spool's disk is full still completes the request, read
// to its end (by length or by chunks), with the reason for the handler and nothing held.
TEST(HTTPRequestReader, ABodyTheFullDiskRefusedCompletesWithTheReason) {
    test::TempDir base;
    // Declared after the folder it lies in, so it is destroyed first, before that folder goes.
    test::SmallDisk disk(base / "spool");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is refused here";
    disk.fill();
    BodySpool spool;
    // The 64 KiB body is far above this limit, so it has to go to the spool folder, where the full
    // disk refuses it.
    spool.memoryLimit = 64;
    spool.budget = std::make_shared<BodyBudget>(100);
    spool.folder = disk.path();
    const std::string big(64 << 10, 'x');
    char size[16];
    // Chunk sizes are hexadecimal, so 65,536 is written as 10000.
    std::snprintf(size, sizeof size, "%zX", big.size());
    for (const std::string& wire :
         {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
              big + "\r\n0\r\n\r\n",
          // Starts in memory, then passes the limit.
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') +
              "\r\n" + std::string(size) + "\r\n" + big + "\r\n0\r\n\r\n"}) {
        // The body limit of 1 MiB keeps 413 out of play, so the full disk is the only thing that
        // goes wrong.
        HTTPRequestReader r(1 << 20, spool);
        for (std::size_t at = 0; at < wire.size(); at += 1000)
            r.feed(bv(std::string_view(wire).substr(at, 1000)));
        ASSERT_EQ(r.state(), State::complete);
        EXPECT_EQ(r.request().bodyError, ENOSPC);
        EXPECT_TRUE(r.request().body.empty());
        // Checked while the reader still exists: the 32 bytes that the third request first held in
        // memory must be given back when the write fails, not only when the reader is destroyed.
        EXPECT_EQ(spool.budget->used(), 0);
    }
    disk.makeRoom();
    EXPECT_TRUE(std::filesystem::is_empty(disk.path()));
}

// A body past the memory limit, or one that would pass the memory all bodies may hold
// together, goes to a temporary file that has no name, with the same bytes.
TEST(HTTPRequestReader, LargeBodiesGoToAPrivateFile) {
    test::TempDir spoolDir;
    BodySpool spool;
    spool.memoryLimit = 64;
    spool.budget = std::make_shared<BodyBudget>(100);
    spool.folder = spoolDir.path();
    const std::string big(200, 'x');
    // C8 is 200, the size of the body, so both requests carry the same bytes.
    const std::string chunked = "C8\r\n" + big + "\r\n0\r\n\r\n";
    for (const std::string& wire :
         {"POST / HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + big,
          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked}) {
        HTTPRequestReader r(1024, spool);
        for (char c : wire) r.feed(bv(std::string_view(&c, 1)));
        ASSERT_EQ(r.state(), State::complete);
        EXPECT_TRUE(r.request().body.inFile());
        EXPECT_EQ(str(r.request().body), big);
        EXPECT_TRUE(std::filesystem::is_empty(spoolDir.path()));  // no name in the folder
        // A body in a file takes nothing from the memory budget.
        EXPECT_EQ(spool.budget->used(), 0);
    }

    // Small bodies stay in memory while the budget lasts; what they hold is given back when
    // the last copy is gone.
    auto read = [&](const std::string& body) {
        // The reader is gone when this returns, so the returned body alone keeps the storage and
        // its share of the budget.
        HTTPRequestReader r(1024, spool);
        r.feed(bv("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body));
        return r.request().body;
    };
    HTTPBody first = read(std::string(60, 'a'));
    EXPECT_FALSE(first.inFile());
    EXPECT_EQ(spool.budget->used(), 60);
    // 60 bytes are below the limit for one body, but 60 + 60 = 120 would pass the budget of 100,
    // so this one goes to a file.
    HTTPBody second = read(std::string(60, 'b'));
    EXPECT_TRUE(second.inFile());
    EXPECT_EQ(str(second), std::string(60, 'b'));
    HTTPBody copy = first;
    first = HTTPBody();
    // Dropping one holder frees nothing while the copy remains; the 60 bytes return only with the
    // last one.
    EXPECT_EQ(spool.budget->used(), 60);
    copy = HTTPBody();
    EXPECT_EQ(spool.budget->used(), 0);
    EXPECT_FALSE(read(std::string(60, 'c')).inFile());

    // A wiped part is zero for every holder, in memory and in the file.
    for (HTTPBody body : {read("pin=1234"), read("pin=5678" + std::string(70, 'p'))}) {
        HTTPBody other = body;
        // The span to wipe is cut from the body's own view: the four digits after "pin=".
        body.wipe(body.view().subspan(4, 4));
        EXPECT_EQ(str(other).substr(0, 8), std::string("pin=") + std::string(4, '\0'));
        // The first body is 8 bytes and stays in memory; the second is 8 + 70 = 78, above 64, and
        // lies in a file.
        EXPECT_EQ(other.inFile(), other.size() > 64);
    }
}

TEST(HTTPRequestReader, SerializesAnswers) {
    // The caller's headers keep their order, and the length and the close of the connection are
    // added after them, so a handler does not supply either.
    ServerResponse r{
        200, {{"Content-Type", "application/json; charset=utf-8"}, {"X", "y"}}, toBytes("{}")};
    EXPECT_EQ(str(HTTPRequestReader::serialize(r)),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nX: y\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_EQ(str(HTTPRequestReader::serialize({413, {}, {}})),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // A status without a known reason gets the word Status. The first 23 characters reach just
    // past that line into the next header.
    EXPECT_EQ(str(HTTPRequestReader::serialize({422, {}, {}})).substr(0, 23),
              "HTTP/1.1 422 Status\r\nCo");
    // A header value can never split the answer.
    EXPECT_EQ(str(HTTPRequestReader::serialize({204, {{"A", "b\r\nEvil: 1"}}, {}})),
              "HTTP/1.1 204 No Content\r\nA: bEvil: 1\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    const std::pair<int, const char*> reasons[] = {{200, "OK"},
                                                   {204, "No Content"},
                                                   {400, "Bad Request"},
                                                   {401, "Unauthorized"},
                                                   {403, "Forbidden"},
                                                   {404, "Not Found"},
                                                   {413, "Payload Too Large"},
                                                   {431, "Request Header Fields Too Large"},
                                                   {500, "Internal Server Error"},
                                                   {503, "Service Unavailable"},
                                                   {302, "Status"}};
    for (auto [status, text] : reasons) EXPECT_EQ(HTTPRequestReader::reason(status), text);
}

}  // namespace
}  // namespace tavremul
