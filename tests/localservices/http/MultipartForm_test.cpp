// The multipart form reader on well-formed, odd and broken bodies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Bytes.h"
#include "localservices/http/MultipartForm.h"
#include "signature/SigningError.h"

using namespace tavremul;

namespace {

// Feeds MultipartForm hand-built bodies and compares the boundary it reads, the parts it keeps and
// the message it refuses with. The helpers build on each other: disposition() makes a header line,
// body() wraps such lines and their data in delimiters, and messageOf() turns a refusal into a
// string. A wrong content type or too large a body is expected to throw SigningError, while a
// broken body is expected to give fewer parts without an exception. The tests share nothing but
// the constant formType, so they can run in any order.
Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The boundary here has to equal the default one of body(); with another, the reader would look
// for a delimiter the bodies do not hold.
const std::string formType = "multipart/form-data; boundary=XyZ";

// A body of parts (name header line, data), closed with the closing delimiter.
std::string body(const std::vector<std::pair<std::string, std::string>>& parts,
                 const std::string& boundary = "XyZ", bool close = true) {
    std::string out;
    for (const auto& [disposition, data] : parts) {
        // The CR LF after the data belongs to the delimiter that follows, not to the data. Each
        // part also carries a Content-Type line after its disposition, so the reader has to pick
        // the right line out of two.
        out += "--" + boundary + "\r\n" + disposition + "\r\nContent-Type: text/plain\r\n\r\n" +
               data + "\r\n";
    }
    // With no parts this line is the whole body: "--XyZ--" and a line break.
    out += "--" + boundary + (close ? "--\r\n" : "\r\n");
    return out;
}

std::string disposition(const std::string& params) {
    return "Content-Disposition: form-data; " + params;
}

std::string messageOf(std::string_view contentType, const std::string& text) {
    try {
        // The form is built only to see whether the constructor throws. An exception of another
        // type is not caught here and fails the calling test.
        MultipartForm form(contentType, bytes(text));
    } catch (const SigningError& e) {
        return e.message();
    }
    // An empty string stands for an accepted form; the test of the largest allowed body compares
    // with it.
    return {};
}

}  // namespace

TEST(MultipartForm, BoundaryFromTheContentType) {
    struct Case {
        const char* contentType;
        // No value means the content type is not a usable form type, while an empty string means a
        // boundary was named but left empty. EmptyBoundaryIsNotRefused depends on the two being
        // kept apart.
        std::optional<std::string> boundary;
    };
    // The type and the parameter name match in any letter case, and blanks and even doubled quotes
    // around the value are dropped. A blank before the type itself is not forgiven.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=\"abc\"; charset=utf-8", "abc"},
        {"multipart/form-data;boundary=  \"\"abc\"\"  ", "abc"},
        {"multipart/form-data; boundary=", ""},
        {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
         "----WebKitFormBoundary7MA4YWxk"},
        {"multipart/form-data", std::nullopt},
        {"application/json; boundary=abc", std::nullopt},
        {"", std::nullopt},
        {" multipart/form-data; boundary=abc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MultipartForm::boundary(c.contentType), c.boundary) << c.contentType;
    }
}

TEST(MultipartForm, RefusesWhatIsNotAFormAndBodiesOverTheLimit) {
    const std::string notForm = "\u0130stek multipart/form-data olmal\u0131.";
    // The body is well formed, so the refusal can only come from the missing boundary.
    EXPECT_EQ(messageOf("multipart/form-data", body({})), notForm);
    EXPECT_EQ(messageOf("application/json", "{}"), notForm);

    const std::string tooLarge = "Dosya 64 MB s\u0131n\u0131r\u0131n\u0131 a\u015f\u0131yor.";
    std::string big = body({{disposition("name=\"file\""), "x"}});
    // The padding lands after the closing delimiter, so only the size of the body changes and not
    // its parts.
    big.resize(MultipartForm::maxBodyBytes + 1, 'a');
    EXPECT_EQ(messageOf(formType, big), tooLarge);
    big.resize(MultipartForm::maxBodyBytes);
    // The limit itself is still allowed: one byte fewer than the refused body, and the part before
    // the padding is read as usual.
    EXPECT_EQ(messageOf(formType, big), "");
    EXPECT_EQ(MultipartForm(formType, bytes(big)).text("file"), "x");

    // Through a request, the header is found in any letter case.
    ServerRequest request;
    request.headers["content-type"] = "MULTIPART/FORM-DATA; Boundary=\"XyZ\"";
    request.body = bytes(body({{disposition("name=PIN"), "123456"}}));
    EXPECT_EQ(MultipartForm(request).text("pin"), "123456");
    ServerRequest noType;
    EXPECT_THROW(MultipartForm{noType}, SigningError);
}

TEST(MultipartForm, ReadsNamedPartsAndSkipsTheRest) {
    // Names are folded to lower case, so "File" and "file" share one key and the later part
    // replaces the earlier one. A part with only a filename has no key and is dropped.
    const std::string text = body({
        {disposition("name=\"PIN\""), "1234"},
        {disposition("filename=\"a.pdf\""), "no name, skipped"},
        {disposition("filename=\"doc.pdf\"; name=\"File\""), "%PDF\r\n--not-it\r\nend"},
        {disposition("name=\"file\""), "second wins"},
        {disposition("name=\"empty\""), ""},
        {"Content-Disposition: form-data; name=bad\xff\xfe", "x"},
        {disposition("name=\"utf\""), "ok \xc3\xa7 bad \xff"},
    });
    const MultipartForm form(formType, bytes(text));
    EXPECT_EQ(form.text("pin"), "1234");
    EXPECT_EQ(form.text("PIN"), "1234");
    EXPECT_EQ(form.data("file"), bytes("second wins"));
    EXPECT_EQ(form.data("empty"), Bytes());
    // The valid two-byte letter stays, and the stray byte 0xFF becomes U+FFFD, which is EF BF BD
    // in UTF-8.
    EXPECT_EQ(form.text("utf"), "ok \xc3\xa7 bad \xef\xbf\xbd");
    // Names are repaired in the same way, one replacement for each of the two bad bytes.
    EXPECT_EQ(form.text("bad\xef\xbf\xbd\xef\xbf\xbd"), "x");
    EXPECT_EQ(form.text("missing"), std::nullopt);
    EXPECT_EQ(form.data("missing"), std::nullopt);
    // Seven parts went in; one has no name and two share a key, which leaves five.
    EXPECT_EQ(form.parts().size(), 5u);
}

TEST(MultipartForm, KeepsDataBytesExactlyAndCutsOnlyTheLastLineBreak) {
    struct Case {
        const char* what;
        std::string data;
    };
    // For the first row the body holds "line2", two line breaks and then the delimiter, and just
    // the last line break may go. The last row holds "--X", which starts like the delimiter
    // "--XyZ" but must not count as one.
    const std::vector<Case> cases = {
        {"CR LF inside", "line1\r\nline2\r\n"},
        {"bare CR and LF", "\r\n\r\r\n\n"},
        {"blank line inside", "a\r\n\r\nb"},
        {"NUL and high bytes", std::string("\0\x01\x80\xff", 4)},
        {"dashes", "--\r\n--X"},
    };
    for (const auto& c : cases) {
        const MultipartForm form(formType, bytes(body({{disposition("name=f"), c.data}})));
        EXPECT_EQ(form.data("f"), bytes(c.data)) << c.what;
    }
    // The delimiter is found anywhere, also in the middle of a line: the part ends there.
    const MultipartForm cut(formType, bytes(body({{disposition("name=f"), "abc--XyZdef"}})));
    // Before the delimiter stands "abc". Its last two bytes are cut as if they were the line
    // break, which leaves "a".
    EXPECT_EQ(cut.data("f"), bytes("a"));
}

TEST(MultipartForm, MalformedAndTruncatedBodiesNeverFail) {
    struct Case {
        const char* what;
        std::string body;
        std::map<std::string, std::string> parts;
    };
    // Both pieces stop after the line break that follows the data, so each case below decides what
    // comes next.
    const std::string p1 = "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\none\r\n";
    const std::string p2 = "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\ntwo\r\n";
    // A part counts only if a blank line made of two CR LF pairs ends its head and another
    // delimiter follows its data. The two bytes before that delimiter are dropped without a look:
    // "v__" gives "v", a bare line break gives an empty value, and a single "x" is too short, so
    // the part is left out.
    const std::vector<Case> cases = {
        {"empty body", "", {}},
        {"no delimiter", "hello world", {}},
        {"only the closing delimiter", "--XyZ--", {}},
        {"delimiter at the very end", "--XyZ", {}},
        {"one byte after the delimiter", "--XyZ\r", {}},
        {"head never ends", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n", {}},
        {"head ends, no next delimiter", p1, {}},
        {"no closing dashes", p1 + p2 + "--XyZ", {{"a", "one"}, {"b", "two"}}},
        {"closing without line break", p1 + "--XyZ--", {{"a", "one"}}},
        {"preamble and epilogue",
         "preamble\r\n" + p1 + "--XyZ--\r\nepilogue --XyZ",
         {{"a", "one"}}},
        {"data shorter than a line break",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ--",
         {}},
        {"one-byte data before delimiter",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nx--XyZ--",
         {}},
        {"exactly the line break",
         "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XyZ--",
         {{"a", ""}}},
        {"line break not examined",
         "--XyZ__Content-Disposition: form-data; name=a\r\n\r\nv__--XyZ--",
         {{"a", "v"}}},
        {"LF-only lines", "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--", {}},
        {"disposition header in another letter case",
         "--XyZ\r\nCONTENT-DISPOSITION: form-data; NAME=\"A\"\r\n\r\nv\r\n--XyZ--",
         {{"a", "v"}}},
        {"disposition on the second header line",
         "--XyZ\r\nContent-Type: x\r\ncontent-disposition:form-data;;name=a;\r\n\r\nv\r\n--XyZ--",
         {{"a", "v"}}},
        {"no disposition header", "--XyZ\r\nContent-Type: x; name=a\r\n\r\nv\r\n--XyZ--", {}},
    };
    for (const auto& c : cases) {
        const MultipartForm form(formType, bytes(c.body));
        std::map<std::string, std::string> got;
        for (const auto& [k, v] : form.parts()) got[k] = std::string(v.begin(), v.end());
        // Comparing whole maps also catches a part that should not be there.
        EXPECT_EQ(got, c.parts) << c.what;
    }
}

TEST(MultipartForm, EmptyBoundaryIsNotRefused) {
    // With an empty boundary the delimiter is just "--". The one after "v" and its line break ends
    // the part, and the last two dashes close the form.
    const MultipartForm form(
        "multipart/form-data; boundary=\"\"",
        bytes("--\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n----"));
    EXPECT_EQ(form.text("a"), "v");
}

TEST(MultipartForm, DispositionValue) {
    struct Case {
        const char* header;
        const char* parameter;
        std::optional<std::string> value;
    };
    // The value keeps its letter case here, although the form folds it when it makes a key.
    // "name=" gives an empty value but "name" without the sign gives none, "filename" must not
    // pass for "name", and the first disposition line wins over a second.
    const std::vector<Case> cases = {
        {"Content-Disposition: form-data; name=\"a\"", "name", "a"},
        {"Content-Disposition: form-data; filename=\"f.pdf\"", "name", std::nullopt},
        {"Content-Disposition: form-data; filename=\"f.pdf\"; name=x", "filename", "f.pdf"},
        {"Content-Disposition: form-data; Name=\"MixedCase\"", "name", "MixedCase"},
        {"Content-Disposition: form-data; name=\"\"\"q\"\"\"", "name", "q"},
        {"Content-Disposition: form-data; name=", "name", ""},
        {"Content-Disposition: form-data; name", "name", std::nullopt},
        {"X-Other: name=a\r\nContent-Disposition: form-data; name=b", "name", "b"},
        {"Content-Disposition: form-data; name=a\r\nContent-Disposition: x; name=b", "name", "a"},
        {"", "name", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MultipartForm::dispositionValue(c.header, c.parameter), c.value) << c.header;
    }
}
