// The object model and the parser: syntax cases, their exact error texts, and the text helpers.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pdf/PdfObject.h"
#include "pdf/PdfParser.h"

namespace tavremul {
namespace {

// These gtest cases fix what the dictionary, the parser and the object helpers give for short
// inputs. Most of them go through parse, which reads a single object from byte 0, and then look at
// the typed accessors, which give null for another type. errorOf turns a PdfSyntaxError into its
// message, so that failures compare as plain text. view passes on the string's own pointer and
// length, so the string must outlive the parser, and tests that drive a parser directly keep their
// text in a named variable.
ByteView view(const std::string& s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Input after the first object is not an error here, and the number cases rely on that. endPos is
// written only after a successful read, so a throw leaves the caller's value as it was.
PdfObject parse(const std::string& s, std::int64_t* endPos = nullptr) {
    PdfParser p(view(s));
    PdfObject o = p.object(0);
    if (endPos) *endPos = p.pos;
    return o;
}

// The marker makes input that parses by mistake show up as a text mismatch. Other exception types
// are not caught and fail the test by themselves.
std::string errorOf(const std::string& s) {
    try {
        parse(s);
    } catch (const PdfSyntaxError& e) {
        return e.what();
    }
    return "<no error>";
}

// The marker spares callers a null check: a wrong type fails the comparison instead of
// dereferencing null.
std::string bytesText(const PdfObject& o) {
    const Bytes* b = o.asString();
    return b ? std::string(b->begin(), b->end()) : "<not a string>";
}

TEST(PdfDict, KeepsInsertionOrderThroughUpdates) {
    // Three pairs make two entries: the second B overwrites the value in place, so B stays at
    // index 0 and holds 3.
    PdfDict d(
        {{"B", PdfObject::integer(1)}, {"A", PdfObject::integer(2)}, {"B", PdfObject::integer(3)}});
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries[0].first, "B");
    EXPECT_EQ(*d.get("B")->asInt(), 3);
    d.set("C", PdfObject::null());
    d.set("A", PdfObject::name("X"));
    EXPECT_EQ(d.entries[1].first, "A");
    EXPECT_TRUE(d.entries[1].second.isName("X"));
    // Setting nullopt erases the entry, unlike setting a null object. B, A, C becomes A, C, and
    // removing an absent key changes nothing.
    d.set("B", std::nullopt);
    d.remove("missing");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries[0].first, "A");
    EXPECT_EQ(d.entries[1].first, "C");
    EXPECT_TRUE(d.get("C")->isNull());  // an explicit null is an entry
    EXPECT_EQ(d.get("c"), nullptr);     // keys are case-sensitive
}

TEST(PdfParser, Dictionaries) {
    // A key directly followed by the closing brackets is kept, with null as its value.
    PdfObject o = parse("<</A>>");
    ASSERT_TRUE(o.asDict());
    ASSERT_EQ(o.asDict()->size(), 1u);
    EXPECT_TRUE(o.asDict()->get("A")->isNull());

    o = parse("<</A 1 /A 2>>");
    ASSERT_EQ(o.asDict()->size(), 1u);
    EXPECT_EQ(*o.asDict()->get("A")->asInt(), 2);

    // A large dictionary with repeated keys: first positions, last values.
    std::string big = "<<";
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 1000; ++i)
            big += "/K" + std::to_string(i) + " " + std::to_string(round * 10000 + i) + " ";
    // K5 is now given a third time. K999 was last written in round 1, as 1 * 10000 + 999 = 10999,
    // yet keeps index 999 from round 0.
    big += "/K5 -5>>";
    o = parse(big);
    ASSERT_EQ(o.asDict()->size(), 1000u);
    EXPECT_EQ(o.asDict()->entries[999].first, "K999");
    EXPECT_EQ(*o.asDict()->get("K999")->asInt(), 10999);
    EXPECT_EQ(*o.asDict()->get("K5")->asInt(), -5);

    o = parse("<< /Type /Page /Kids [1 0 R 2 0 R] /Sub << /X (s) >> >>");
    const PdfDict& d = *o.asDict();
    EXPECT_TRUE(d.get("Type")->isName("Page"));
    // Six number and letter tokens must combine into two references, so the size is 2 and not 6.
    ASSERT_EQ(d.get("Kids")->asArray()->size(), 2u);
    EXPECT_EQ(d.get("Kids")->asArray()->at(1).asRef()->num, 2);
    EXPECT_EQ(bytesText(*d.get("Sub")->asDict()->get("X")), "s");
}

TEST(PdfParser, NumbersAndReferences) {
    std::int64_t end = 0;
    PdfObject o = parse("12 0 R", &end);
    ASSERT_TRUE(o.asRef());
    EXPECT_EQ(*o.asRef(), (PdfRef{12, 0}));
    // Numbers of 19 digits and more take the general reading, where they may still fit.
    o = parse("1000000000000000000 0000000000000000000 R");
    ASSERT_TRUE(o.asRef());
    // The first number has 19 digits but is below the 64-bit maximum, and nineteen zeros are
    // simply generation 0.
    EXPECT_EQ(*o.asRef(), (PdfRef{1000000000000000000, 0}));

    struct IntCase {
        std::string text;
        std::int64_t value;
        std::int64_t end;
    };
    // When no full reference follows, the result is the first integer alone and the position goes
    // back to just after it. "12 0 S" ends at 2, so the 0 can be read again as the next object. In
    // the last case the generation exceeds 64 bits, so only the 18-digit number is taken.
    for (const IntCase& c :
         {IntCase{"12 -1 R", 12, 2}, IntCase{"12 0 S", 12, 2}, IntCase{"-12 0 R", -12, 3},
          IntCase{"12", 12, 2}, IntCase{"+7 x", 7, 2}, IntCase{"12 0", 12, 2},
          IntCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 19},
          IntCase{"999999999999999999 9999999999999999999 R", 999999999999999999, 18}}) {
        PdfObject i = parse(c.text, &end);
        ASSERT_TRUE(i.asInt()) << c.text;
        EXPECT_EQ(*i.asInt(), c.value) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
    }

    struct RealCase {
        std::string text;
        double value;
    };
    // Whole numbers too large for 64 bits become reals instead of failing: 9999999999999999999 is
    // above 9223372036854775807 and reads as 1e19.
    for (const RealCase& c :
         {RealCase{"1.5", 1.5}, RealCase{"-.25", -0.25}, RealCase{"+3.", 3.0},
          RealCase{"4e2", 400.0}, RealCase{"12345678901234567890", 1.2345678901234567e19},
          RealCase{"9999999999999999999", 1e19}, RealCase{"0x10", 16.0}}) {
        PdfObject r = parse(c.text);
        ASSERT_TRUE(r.asReal()) << c.text;
        EXPECT_DOUBLE_EQ(*r.asReal(), c.value) << c.text;
    }
    // The position is the end of the bad token, not its start: "1.2.3" has five bytes.
    EXPECT_EQ(errorOf("1.2.3"), "unexpected token '1.2.3' at 5");
    EXPECT_EQ(errorOf("abc"), "unexpected token 'abc' at 3");
    // The message quotes only the first 20 characters, a to t, while the position still counts all
    // 26.
    EXPECT_EQ(errorOf("abcdefghijklmnopqrstuvwxyz"),
              "unexpected token 'abcdefghijklmnopqrst' at 26");
    EXPECT_EQ(errorOf("obj"), "unexpected token 'obj' at 3");

    EXPECT_TRUE(parse("true").asBool() && *parse("true").asBool());
    EXPECT_TRUE(parse("false").asBool() && !*parse("false").asBool());
    EXPECT_TRUE(parse("null").isNull());
}

TEST(PdfParser, IntegerReads) {
    const std::string s = "  42 -7 9223372036854775807 9223372036854775808 x";
    PdfParser p(view(s));
    EXPECT_EQ(p.integer(), 42);
    EXPECT_EQ(p.integer(), -7);
    EXPECT_EQ(p.integer(), INT64_MAX);
    try {
        p.integer();
        FAIL() << "out of range integer accepted";
    } catch (const PdfSyntaxError& e) {
        // The fourth number fills bytes 28 to 46, one above the maximum, so the failure is
        // reported at 47, just past it.
        EXPECT_STREQ(e.what(), "number expected at 47");
    }
    const std::string name = "/Name";
    PdfParser q(view(name));
    EXPECT_EQ(q.word(), "");  // a delimiter gives the empty word
    EXPECT_THROW(q.integer(), PdfSyntaxError);
}

TEST(PdfParser, Strings) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    // An octal escape takes at most three digits, so \1010 is the letter A and then a plain 0;
    // \777 is 511, of which the low eight bits, 255, remain. A backslash before a line end removes
    // both, whereas a bare CR or CR LF becomes one LF. An unknown escape such as \q loses only its
    // backslash. A missing last hex digit counts as 0, so <7> is byte 70.
    const Case cases[] = {
        {"(a(b)c)", "a(b)c"},
        {"(a\\)b)", "a)b"},
        {"(\\101\\1010)", "AA0"},
        {"(a\\\nb)", "ab"},
        {"(a\\\r\nb)", "ab"},
        {"(a\r\nb)", "a\nb"},
        {"(a\rb)", "a\nb"},
        {"(\\n\\r\\t\\b\\f\\\\\\q)", "\n\r\t\b\f\\q"},
        {"(\\777)", "\xFF"},
        {"<48 65 6C6C 6F>", "Hello"},
        {"<7>", "\x70"},
        {"<>", ""},
        {"()", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bytesText(parse(c.text)), c.bytes) << c.text;
}

TEST(PdfParser, Names) {
    // #20 is a space. With fewer than two hex digits after it, as in the next case, the # stays an
    // ordinary character.
    EXPECT_EQ(*parse("/A#20B").asName(), "A B");
    EXPECT_EQ(*parse("/A#2").asName(), "A#2");
    EXPECT_EQ(*parse("/ x").asName(), "");
    EXPECT_EQ(*parse("/A#e9").asName(), "A\xC3\xA9");  // byte E9 is the character U+00E9
    std::int64_t end = 0;
    EXPECT_EQ(*parse("/Type/Page", &end).asName(), "Type");
    // The second slash ends the name and is left unread: /Type covers bytes 0 to 4.
    EXPECT_EQ(end, 5);
}

TEST(PdfParser, ErrorTexts) {
    // The text, and the byte where the failure was found: the offending byte, the start of a key
    // that is not a name, or the end of the input for what is cut short. A parser alone never
    // knows the object number.
    struct Case {
        std::string text;
        std::string error;
        std::int64_t offset;
    };
    const Case cases[] = {
        {"<</A 1 >", "bad dictionary end", 7},
        {"<<1 2>>", "dictionary key", 2},
        {"<</A 1", "unterminated dictionary", 6},
        {"[1 2", "unterminated array", 4},
        {"(abc", "unterminated string", 4},
        {"(abc\\", "unterminated string", 5},
        {"<4G>", "bad hex string", 2},
        {"<41", "unterminated hex string", 3},
        {"", "unexpected end", 0},
        {"  % only a comment", "unexpected end", 18},
        {"  ]", "unexpected delimiter at 2", 2},
        {"}", "unexpected delimiter at 0", 0},
        {"[1 >]", "unexpected delimiter at 3", 3},
        {"[1 tru]", "unexpected token 'tru' at 6", 6},
    };
    for (const Case& c : cases) {
        try {
            parse(c.text);
            // ADD_FAILURE records the failure and lets the loop go on, so one bad case does not
            // hide the rest.
            ADD_FAILURE() << c.text << " parsed";
        } catch (const PdfSyntaxError& e) {
            EXPECT_EQ(e.text(), c.error) << c.text;
            EXPECT_EQ(e.offset(), c.offset) << c.text;
            EXPECT_EQ(e.objectNumber(), std::nullopt) << c.text;
        }
    }
    // The x is at byte 3, but the word has been consumed when it proves not to be a number, so the
    // offset is 4.
    try {
        const std::string text = "12 x";
        PdfParser p(view(text));
        (void)p.integer();
        (void)p.integer();
        ADD_FAILURE() << "x read as a number";
    } catch (const PdfSyntaxError& e) {
        EXPECT_EQ(e.text(), "number expected at 4");
        EXPECT_EQ(e.offset(), 4);
    }
}

TEST(PdfParser, NestingLimit) {
    const std::string ok = std::string(100, '[') + std::string(100, ']');
    PdfObject o = parse(ok);
    int depth = 0;
    const PdfObject* cur = &o;
    while (cur->asArray() && !cur->asArray()->empty()) {
        cur = &cur->asArray()->front();
        ++depth;
    }
    // A hundred nested arrays take 99 steps inwards, because the innermost is empty and ends the
    // loop.
    EXPECT_EQ(depth, 99);
    EXPECT_EQ(errorOf(std::string(101, '[') + std::string(101, ']')), "nesting too deep");
    // Nothing is closed here, so the limit must act on the way in, before the end of input is
    // reached and before deep recursion can exhaust the stack. In the next case each pair of
    // brackets opens a dictionary where a key belongs, and depth is still what gets reported.
    EXPECT_EQ(errorOf(std::string(100000, '[')), "nesting too deep");
    EXPECT_EQ(errorOf(std::string(50000, '<')), "nesting too deep");
}

TEST(PdfParser, CommentsAndWhiteSpace) {
    EXPECT_TRUE(*parse("%comment\ntrue").asBool());
    // The explicit length of 15 is needed because the text holds a NUL byte, at which a string
    // built from the pointer alone would stop. A lone CR ends the first comment.
    EXPECT_TRUE(*parse(std::string("%a\r%b\r\n\t\f\0 true", 15)).asBool());
    const std::string text = "  %c\n  word/next";
    PdfParser p(view(text));
    EXPECT_EQ(p.word(), "word");
    // The word fills bytes 7 to 10, and the position rests on the slash that ended it.
    EXPECT_EQ(p.pos, 11);
}

TEST(PdfParser, FindsBytes) {
    // Hits at every place of a 16-byte block, across blocks and in the last bytes, against a
    // plain search.
    std::string hay(100, '.');
    hay.replace(0, 3, "abc");
    // This hit covers bytes 14 to 16 and so crosses the block edge at 16; the extra a at 17 is a
    // false start. The hit at 31 crosses the edge at 32, and the one at 97 ends on the last byte.
    hay.replace(14, 4, "abca");
    hay.replace(31, 3, "abc");
    hay.replace(97, 3, "abc");
    // The last start, 101, lies beyond the end of the 100 bytes and must give no hit.
    for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
        const std::size_t want = hay.find("abc", from);
        const auto got = PdfParser::find(view(hay), "abc", from);
        if (want == std::string::npos) {
            EXPECT_FALSE(got) << from;
        } else {
            EXPECT_EQ(got, want) << from;
        }
    }
    struct Case {
        std::string hay, needle;
        std::size_t from;
        std::optional<std::size_t> at;
    };
    // An empty needle finds nothing, unlike in std::string::find, so it cannot go through the
    // comparison above. The start is inclusive: "aa" from 1 is found at 1, while "endobj" from 1
    // misses the hit at 0.
    for (const Case& c : std::vector<Case>{
             {"", "x", 0, std::nullopt},
             {"ab", "abc", 0, std::nullopt},
             {"abc", "", 0, std::nullopt},
             {"aaaa", "aa", 1, 1},
             {std::string(40, 'a') + "b", "ab", 0, 39},
             {std::string(40, 'a') + "b", "b", 0, 40},
             {std::string(33, 'x') + "endstream", "endstream", 33, 33},
             {std::string(33, 'x') + "endstrea", "endstream", 0, std::nullopt},
             {"endobj" + std::string(30, ' '), "endobj", 1, std::nullopt},
         }) {
        EXPECT_EQ(PdfParser::find(view(c.hay), c.needle, c.from), c.at) << c.hay << " " << c.needle;
    }
}

TEST(PdfObject, TextRoundTrips) {
    PdfObject ascii = PdfObject::text("Hello (world)");
    EXPECT_EQ(bytesText(ascii), "Hello (world)");
    EXPECT_EQ(*ascii.textValue(), "Hello (world)");

    const std::string izmir = "\xC4\xB0zmir";  // U+0130 then "zmir"
    PdfObject t = PdfObject::text(izmir);
    // FE FF marks big-endian UTF-16, in which each character here takes two bytes: U+0130 is 01 30
    // and z is 00 7A.
    const Bytes expected{0xFE, 0xFF, 0x01, 0x30, 0x00, 0x7A, 0x00, 0x6D, 0x00, 0x69, 0x00, 0x72};
    EXPECT_EQ(*t.asString(), expected);
    EXPECT_EQ(*t.textValue(), izmir);

    // Beyond U+FFFF: a surrogate pair; control characters select UTF-16 too.
    PdfObject emoji = PdfObject::text("\xF0\x9F\x98\x80");
    // U+1F600 less 10000 hex is F600; its upper ten bits, 3D, give D83D and its lower ten, 200,
    // give DE00.
    EXPECT_EQ(*emoji.asString(), (Bytes{0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(*emoji.textValue(), "\xF0\x9F\x98\x80");
    // Two bytes of mark and three characters of two bytes make 8.
    EXPECT_EQ(PdfObject::text("a\tb").asString()->size(), 8u);

    // Decoding rules of stored strings.
    auto tv = [](Bytes b) { return *PdfObject::string(std::move(b)).textValue(); };
    EXPECT_EQ(tv({0xFE, 0xFF, 0x00, 0x41, 0x00}), "A");  // odd byte ignored
    EXPECT_EQ(tv({0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x41}),
              "\xEF\xBF\xBD"
              "A");  // lone surrogate
    // EF BB BF selects UTF-8 and is dropped from the text; the invalid byte FF becomes U+FFFD and
    // decoding goes on.
    EXPECT_EQ(tv({0xEF, 0xBB, 0xBF, 'o', 0xFF, 'k'}), "o\xEF\xBF\xBDk");
    EXPECT_EQ(tv({'c', 0xE7}), "c\xC3\xA7");  // ISO 8859-1
    EXPECT_FALSE(PdfObject::name("x").textValue());
}

TEST(PdfObject, IntValue) {
    // Reals are cut towards zero, so -2.9 gives -2 and not -3.
    EXPECT_EQ(PdfObject::real(2.9).intValue(), 2);
    EXPECT_EQ(PdfObject::real(-2.9).intValue(), -2);
    // 1e15 would fit in 64 bits but is refused all the same. Infinity has to be refused before any
    // cast, since converting an out-of-range double to an integer is undefined in C++.
    EXPECT_FALSE(PdfObject::real(1e15).intValue());
    EXPECT_FALSE(PdfObject::real(std::numeric_limits<double>::infinity()).intValue());
    EXPECT_FALSE(PdfObject::string({'1'}).intValue());
    EXPECT_FALSE(PdfObject::ref(1, 0).intValue());
    EXPECT_EQ(PdfObject::integer(-5).intValue(), -5);
}

}  // namespace
}  // namespace tavremul
