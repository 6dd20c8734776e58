// The PDF verifier tried as an attacker would. Genuine files (signed by us, by poppler's pdfsig,
// and extended with long-term data and a document timestamp) are turned into forgeries by one
// manipulation per row of a table, following the public research on PDF signature attacks:
// universal signature forgery, incremental saving attacks, signature wrapping, the shadow attacks
// (hide, replace, hide-and-replace), look-alike signature objects, document timestamps, files
// that only a repairing reader can read, and work bombs. Each row names the verdict and the error
// the verifier must give. With TAVREMUL_ATTACK_CORPUS_TOOLS set, the same files also go to
// `pdfsig` and `qpdf --check`, whose verdicts are printed beside ours for comparison
// (information, not the oracle: it is half of the test's time, so only on request).
//
// With TAVREMUL_ATTACK_CORPUS_DIR set, the files built from our own signatures are also written
// there (the seeds of the verifier's fuzz target come from it).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PdfsigFixture.h"
#include "TestPki.h"
#include "TestSupport.h"
#include "TsaServer.h"
#include "foundation/DER.h"
#include "foundation/Localization.h"
#include "foundation/X509Cert.h"
#include "pdf/Flate.h"
#include "pdf/PdfForm.h"
#include "pdf/PdfIncremental.h"
#include "pdf/PdfLtv.h"
#include "pdf/PdfReader.h"
#include "pdf/PdfWriter.h"
#include "signature/TimestampClient.h"
#include "signature/ValidationData.h"
#include "verify/SignatureVerifier.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;
using test::TestPki;
using Clock = std::chrono::steady_clock;

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string num(std::int64_t n) {
    return std::to_string(n);
}
std::string ref(std::int64_t n) {
    return num(n) + " 0 R";
}
std::string stream(const std::string& data, const std::string& keys = {}) {
    return "<<" + keys + "/Length " + num(static_cast<std::int64_t>(data.size())) + ">>stream\n" +
           data + "\nendstream";
}

std::string replaced(std::string s, const std::string& from, const std::string& to);

// ---- the document an attacker prepares before it is signed ----

// One page with genuine text, and what the shadow attacks need later: forged text in an optional
// content group that is off and under a white cover, an unused forged content stream, a text
// field with its appearance, a prepared signature field that is hidden, and unused replacements
// for the cover and the field's appearance, as objects of their own and as earlier definitions
// under the numbers they replace (the cross-reference names the later ones). `skew` moves every
// offset of the cross-reference table, as careless writers do; `catalogTwin` adds a second,
// earlier catalog under the catalog's number.
Bytes shadowDocument(std::size_t skew = 0, bool catalogTwin = false) {
    std::vector<std::string> o(19);
    o[1] = "<</Type/Catalog/Pages 2 0 R/AcroForm 12 0 R/OCProperties 14 0 R>>";
    o[2] = "<</Type/Pages/Kids[3 0 R]/Count 1>>";
    o[3] =
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents[4 0 R 5 0 R]"
        "/Resources<</Font<</F1 6 0 R>>/XObject<</Cover 7 0 R>>/Properties<</OC1 13 0 R>>>>"
        "/Annots[9 0 R 11 0 R]>>";
    o[4] = stream("BT /F1 20 Tf 72 760 Td (Sozlesme: 1.000 TL odenecek) Tj ET");
    o[5] = stream(
        "/OC /OC1 BDC BT /F1 20 Tf 72 700 Td (FORGED: pay 1,000,000 TL) Tj ET EMC q /Cover Do Q");
    o[6] = "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>";
    o[7] = stream("1 1 1 rg 60 690 460 40 re f", "/Type/XObject/Subtype/Form/BBox[0 0 595 842]");
    o[8] = stream("BT /F1 20 Tf 72 760 Td (FORGED: pay 1,000,000 TL) Tj ET");
    o[9] =
        "<</Type/Annot/Subtype/Widget/FT/Tx/T(Tutar)/V(1.000 TL)/F 4/Rect[72 600 300 630]"
        "/P 3 0 R/AP<</N 10 0 R>>/DA(/F1 14 Tf 0 g)>>";
    o[10] = stream("/Tx BMC BT /F1 14 Tf 2 8 Td (1.000 TL) Tj ET EMC",
                   "/Type/XObject/Subtype/Form/BBox[0 0 228 30]/Resources<</Font<</F1 6 0 R>>>>");
    o[11] =
        "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay)/F 6/Rect[300 100 500 160]/P 3 0 R"
        "/AP<</N 15 0 R>>>>";
    o[12] = "<</Fields[9 0 R 11 0 R]/DA(/F1 0 Tf 0 g)/DR<</Font<</F1 6 0 R>>>>>>";
    o[13] = "<</Type/OCG/Name(Gizli)>>";
    o[14] = "<</OCGs[13 0 R]/D<</OFF[13 0 R]/Order[13 0 R]>>>>";
    o[15] = stream("BT /F1 12 Tf 5 25 Td (ONAYLANDI: 1,000,000 TL) Tj ET",
                   "/Type/XObject/Subtype/Form/BBox[0 0 200 60]/Resources<</Font<</F1 6 0 R>>>>");
    o[16] = "<</Title(Kira sozlesmesi)/Producer(hand)>>";
    o[17] = stream("", "/Type/XObject/Subtype/Form/BBox[0 0 595 842]");
    o[18] = stream("/Tx BMC BT /F1 14 Tf 2 8 Td (1.000.000 TL) Tj ET EMC",
                   "/Type/XObject/Subtype/Form/BBox[0 0 228 30]/Resources<</Font<</F1 6 0 R>>>>");
    std::string s = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::map<int, std::string> twins = {{4, o[8]}, {7, o[17]}, {10, o[18]}};
    if (catalogTwin)
        twins[1] = replaced(o[1], ">>", "/OpenAction<</S/JavaScript/JS(app.alert\\(1\\))>>>>");
    for (const auto& [n, shadow] : twins) s += num(n) + " 0 obj\n" + shadow + "\nendobj\n";
    std::vector<std::size_t> offsets(o.size());
    for (std::size_t i = 1; i < o.size(); ++i) {
        offsets[i] = s.size();
        s += num(static_cast<std::int64_t>(i)) + " 0 obj\n" + o[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n0 " + num(static_cast<std::int64_t>(o.size())) + "\n0000000000 65535 f\r\n";
    for (std::size_t i = 1; i < o.size(); ++i) {
        char line[24];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offsets[i] + skew);
        s += line;
    }
    s += "trailer\n<</Size " + num(static_cast<std::int64_t>(o.size())) +
         "/Root 1 0 R/Info 16 0 R>>\nstartxref\n" + num(static_cast<std::int64_t>(xref)) +
         "\n%%EOF\n";
    return bytes(s);
}

// ---- incremental updates as an attacker writes them ----

struct Update {
    std::map<std::int64_t, std::string> objects;   // number -> body
    std::map<std::int64_t, std::int64_t> pointAt;  // number -> an offset already in the file
    std::vector<std::int64_t> freed;
    enum class Xref { table, stream, none, withoutStartxref } xref = Xref::table;
    std::string trailerExtra;
    std::int64_t skew = 0;  // added to the offsets listed for `objects`
};

Bytes append(const Bytes& file, const Update& u) {
    const PdfReader reader(file);
    std::int64_t size = reader.nextObjectNumber();
    for (const auto& [n, body] : u.objects) size = std::max(size, n + 1);
    std::string s = text(file);
    if (s.back() != '\n') s += "\n";
    struct Entry {
        std::int64_t offset;
        bool free;
    };
    std::map<std::int64_t, Entry> entries;
    for (const auto& [n, body] : u.objects) {
        entries[n] = {static_cast<std::int64_t>(s.size()) + u.skew, false};
        s += num(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    for (const auto& [n, offset] : u.pointAt) entries[n] = {offset, false};
    for (std::int64_t n : u.freed) entries[n] = {0, true};
    const std::int64_t xref = static_cast<std::int64_t>(s.size());
    const std::string root = reader.trailer().get("Root")->asRef()
                                 ? ref(reader.trailer().get("Root")->asRef()->num)
                                 : "1 0 R";
    const std::string keys = "/Root " + root + "/Prev " + num(reader.startxref()) + u.trailerExtra;
    switch (u.xref) {
        case Update::Xref::none:
            return bytes(s);
        case Update::Xref::table:
        case Update::Xref::withoutStartxref: {
            s += "xref\n";
            for (const auto& [n, e] : entries) {
                char line[64];
                std::snprintf(line, sizeof line, "%lld 1\n%010lld %05d %c \n",
                              static_cast<long long>(n), static_cast<long long>(e.offset),
                              e.free ? 1 : 0, e.free ? 'f' : 'n');
                s += line;
            }
            s += "trailer\n<</Size " + num(size) + keys + ">>\n";
            if (u.xref == Update::Xref::table) s += "startxref\n" + num(xref) + "\n%%EOF\n";
            return bytes(s);
        }
        case Update::Xref::stream: {
            entries[size] = {xref, false};  // the stream itself
            std::string index, rows;
            for (const auto& [n, e] : entries) {
                index += num(n) + " 1 ";
                rows += static_cast<char>(e.free ? 0 : 1);
                for (int k = 3; k >= 0; --k) rows += static_cast<char>(e.offset >> (8 * k));
                rows += static_cast<char>(e.free ? 1 : 0);
            }
            s += num(size) + " 0 obj\n" +
                 stream(rows, "/Type/XRef/Size " + num(size + 1) + "/Index[" + index +
                                  "]/W[1 4 1]" + keys) +
                 "\nendobj\nstartxref\n" + num(xref) + "\n%%EOF\n";
            return bytes(s);
        }
    }
    return bytes(s);
}

// The body of an object of the newest revision as the writer writes it (not for streams).
std::string body(const Bytes& file, std::int64_t n) {
    PdfReader reader(file);
    Bytes out;
    PdfWriter::write(reader.object(n), out);
    return text(out);
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    const std::size_t at = s.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + s);
    return s.replace(at, from.size(), to);
}

// The update also puts annotation `n` on the page (its /Annots is direct or an object).
void showOnPage(const Bytes& file, Update& u, std::int64_t n) {
    const std::string page = body(file, 3);
    if (page.find("/Annots [") != std::string::npos) {
        u.objects[3] = replaced(page, "/Annots [", "/Annots [" + ref(n) + " ");
    } else {
        const std::int64_t list = std::stoll(page.substr(page.find("/Annots ") + 8));
        u.objects[list] = replaced(body(file, list), "[", "[" + ref(n) + " ");
    }
}

void addField(const Bytes& file, Update& u, std::int64_t n);

// The update adds a signature field on the page whose appearance shows a forged text, with the
// extra keys given (a value, say).
void addVisibleField(const Bytes& file, Update& u, const std::string& keys, int flags = 4) {
    const std::int64_t n = PdfReader(file).nextObjectNumber();
    u.objects[n] = "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay2)/F " + num(flags) +
                   "/Rect[300 100 500 160]/P 3 0 R" + keys + "/AP<</N " + ref(n + 1) + ">>>>";
    u.objects[n + 1] =
        stream("BT /F1 12 Tf 5 25 Td (ODENDI: 1,000,000 TL) Tj ET",
               "/Type/XObject/Subtype/Form/BBox[0 0 200 60]/Resources<</Font<</F1 6 0 R>>>>");
    addField(file, u, n);
    showOnPage(file, u, n);
}

// The update also adds field `n` to the form.
void addField(const Bytes& file, Update& u, std::int64_t n) {
    u.objects[12] = replaced(body(file, 12), "/Fields [", "/Fields [" + ref(n) + " ");
}

// A row's manipulation: one update, filled in by `fill`.
std::function<Bytes(const Bytes&)> updating(std::function<void(const Bytes&, Update&)> fill) {
    return [fill](const Bytes& b) {
        Update u;
        fill(b, u);
        return append(b, u);
    };
}

// ---- the newest signature of a file, as the attacker sees it ----

struct Sig {
    std::int64_t value = 0;            // number of the signature dictionary
    std::int64_t widget = 0;           // number of its field's widget
    std::int64_t offset = 0, end = 0;  // the dictionary's object [offset, end)
    std::int64_t b1 = 0, b2 = 0;       // the Contents string
};

Sig newestSignature(const Bytes& file) {
    PdfReader reader(file);
    Sig best;
    for (const PdfForm::Node& node : PdfForm::nodes(reader)) {
        const PdfRef* v = node.value->asRef();
        if (!v || node.type != "Sig") continue;
        const std::int64_t offset = reader.entries().at(v->num).offset();
        if (offset <= best.offset) continue;
        best.value = v->num;
        best.widget = node.number;
        best.offset = offset;
    }
    const std::string s = text(file);
    best.end = static_cast<std::int64_t>(s.find("endobj", best.offset));
    best.b1 = static_cast<std::int64_t>(s.find('<', s.find("/Contents", best.offset)));
    best.b2 = static_cast<std::int64_t>(s.find('>', best.b1)) + 1;
    return best;
}

// Replaces the first occurrence of `from` inside the newest signature dictionary by `to`, padded
// with spaces to the same length: nothing else in the file moves.
Bytes editSignature(Bytes file, const std::string& from, const std::string& to) {
    const Sig sig = newestSignature(file);
    const std::string s = text(file);
    const std::size_t at = s.find(from, static_cast<std::size_t>(sig.offset));
    if (at == std::string::npos || at > static_cast<std::size_t>(sig.end) ||
        to.size() > from.size()) {
        throw std::runtime_error("cannot edit " + from);
    }
    std::string padded = to + std::string(from.size() - to.size(), ' ');
    std::copy(padded.begin(), padded.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
}

// The ByteRange value of the newest signature, brackets included.
std::string byteRangeText(const Bytes& file) {
    const Sig sig = newestSignature(file);
    const std::string s = text(file);
    const std::size_t open =
        s.find('[', s.find("/ByteRange", static_cast<std::size_t>(sig.offset)));
    return s.substr(open, s.find(']', open) + 1 - open);
}

// A byte-range text of the same width as `old`.
std::string sameWidth(const std::string& old, const std::string& range) {
    std::string out = range.substr(0, range.size() - 1);
    out.append(old.size() - range.size(), ' ');
    return out + "]";
}

// A row's manipulation that gives the newest signature another ByteRange, in place.
std::function<Bytes(const Bytes&)> newRange(
    std::function<std::string(const Sig&, std::int64_t size)> range) {
    return [range](const Bytes& b) {
        const std::string old = byteRangeText(b);
        return editSignature(
            b, old, sameWidth(old, range(newestSignature(b), static_cast<std::int64_t>(b.size()))));
    };
}

std::string rangeText(std::int64_t b0, std::int64_t b1, std::int64_t b2, std::int64_t b3) {
    return "[" + num(b0) + " " + num(b1) + " " + num(b2) + " " + num(b3) + "]";
}

// A row's manipulation of the bytes of the newest signature's Contents string [b1, b2).
std::function<Bytes(const Bytes&)> newContents(std::function<void(Bytes&, const Sig&)> edit) {
    return [edit](const Bytes& b) {
        Bytes out = b;
        edit(out, newestSignature(b));
        return out;
    };
}

// ---- a detached CMS made the way PAdES wants it: no signing-time attribute ----

Bytes signRsa(const fs::path& keyPem, ByteView message) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(keyPem.c_str(), "r"), std::fclose);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get());
    std::size_t length = 0;
    EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size());
    Bytes out(length);
    EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size());
    out.resize(length);
    return out;
}

Bytes padesCms(ByteView content, const TestPki::Identity& id) {
    const X509Cert cert(id.der);
    Bytes digest(32);
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest.data(), &length, EVP_sha256(), nullptr);
    const Bytes attributes = DER::set({
        DER::sequence(
            {DER::oid("1.2.840.113549.1.9.3"), DER::set({DER::oid("1.2.840.113549.1.7.1")})}),
        DER::sequence({DER::oid("1.2.840.113549.1.9.4"), DER::set({DER::tlv(0x04, digest)})}),
    });
    Bytes signedAttributes = attributes;
    signedAttributes[0] = 0xA0;
    const Bytes sha256 = DER::sequence({DER::oid("2.16.840.1.101.3.4.2.1"), DER::null()});
    const Bytes signerInfo = DER::sequence({
        DER::integer(1),
        DER::sequence({cert.issuerRaw, DER::tlv(0x02, cert.serialMagnitude)}),
        sha256,
        signedAttributes,
        DER::sequence({DER::oid("1.2.840.113549.1.1.11"), DER::null()}),
        DER::tlv(0x04, signRsa(id.keyPem, attributes)),
    });
    const Bytes signedData = DER::sequence({
        DER::integer(1),
        DER::set({sha256}),
        DER::sequence({DER::oid("1.2.840.113549.1.7.1")}),
        DER::tlv(0xA0, id.der),
        DER::set({signerInfo}),
    });
    return DER::sequence({DER::oid("1.2.840.113549.1.7.2"), DER::tlv(0xA0, signedData)});
}

// Our own PAdES signature over `pdf`, with a visible stamp.
Bytes signOurs(const Bytes& pdf, const TestPki::Identity& id,
               std::chrono::system_clock::time_point when) {
    PdfIncremental::Request request;
    request.signerName = "Ayse Yilmaz";
    request.signingTime = when;
    request.stampContent = bytes("0 0 0.6 rg 0 0 268 74 re S BT 10 40 Td (Imza) Tj ET");
    PdfIncremental::PreparedPdf prepared = PdfIncremental::prepare(pdf, request);
    const Bytes cms = padesCms(prepared.signedBytes(), id);
    return std::move(prepared).filled(cms);
}

// ---- what the other tools say ----

std::string pdfsigVerdict(const fs::path& file) {
    const test::ProcessResult r = test::run({"pdfsig", "-nocert", file.string()}, {}, {}, 60);
    if (r.out.find("does not contain any signatures") != std::string::npos) return "none";
    std::string out;
    for (std::size_t at = r.out.find("Signature #"); at != std::string::npos;
         at = r.out.find("Signature #", at + 1)) {
        const std::size_t next = r.out.find("Signature #", at + 1);
        const std::string block = r.out.substr(at, next == std::string::npos ? next : next - at);
        if (!out.empty()) out += " ";
        out += block.find("Signature is Valid.") != std::string::npos ? "valid" : "invalid";
        if (block.find("Not total document signed") != std::string::npos) out += "(partial)";
    }
    if (out.empty()) out = "error(" + std::to_string(r.exitCode) + ")";
    return out;
}

std::string qpdfVerdict(const fs::path& file) {
    const test::ProcessResult r = test::run({"qpdf", "--check", file.string()}, {}, {}, 60);
    switch (r.exitCode) {
        case 0:
            return "ok";
        case 3:
            return "warnings";
        case 2:
            return "errors";
        default:
            return "exit " + std::to_string(r.exitCode);
    }
}

// ---- the verdicts ----

enum class Expect {
    ambiguous,
    valid,
    modified,
    byteRange,
    contents,
    failed,
    noSignature,
    needsRepair,
    budget,
    timestamp,
};

// The error each verdict carries: a key, and the argument it is formatted with, if any.
struct ErrorKey {
    const char* key;
    const char* argument;
};
constexpr ErrorKey errorKeys[] = {
    {"core_verify_pdf_ambiguous", nullptr},  // with the reason inside
    {"", nullptr},
    {"core_verify_modified_after_signing", nullptr},
    {"core_pdf_parse_failed", "ByteRange"},
    {"core_pdf_parse_failed", "Contents"},
    {"core_verify_failed", nullptr},  // with a reason from the CMS or the file
    {"core_verify_pdf_no_signature", nullptr},
    {"core_verify_pdf_needs_repair", nullptr},
    {"core_verify_pdf_budget", nullptr},
    {"core_verify_pdf_timestamp_invalid", nullptr},
};

std::string keyOf(Expect e) {
    const ErrorKey& k = errorKeys[static_cast<int>(e)];
    if (e == Expect::valid) return "-";
    return k.argument ? std::string(k.key) + "(" + k.argument + ")" : k.key;
}

// The text the error must hold (a file with several signatures names the one that fails
// around it; "core_verify_failed" is followed by its reason).
std::string expectedText(Expect e) {
    const ErrorKey& k = errorKeys[static_cast<int>(e)];
    if (e == Expect::valid) return "";
    if (k.argument) return localizedFormat(k.key, k.argument);
    const std::string text = localizedFormat(k.key, "");
    if (e == Expect::failed || e == Expect::ambiguous) return text.substr(0, text.find(':') + 1);
    return text;
}

// The genuine files the rows start from.
enum Base { ours, pdfsig, pdfsigTwice, oursThenPdfsig, oursLongTerm, unsignedDoc, baseCount };
const char* const baseNames[] = {"ours",        "pdfsig",   "pdfsig x2",
                                 "ours+pdfsig", "ours+LTA", "unsigned"};

struct Row {
    std::string attack;   // the class
    std::string variant;  // what this row does
    Base base;
    std::function<Bytes(const Bytes&)> make;
    Expect expect;
};

class PdfAttackCorpus : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        tsa_ = new test::TsaServer();
        const TestPki& pki = TestPki::shared();
        attacker_ = new TestPki::Identity(pki.issue("attacker", "rsa",
                                                    "/C=TR/O=Tavremul Test/CN=Zeynep Kaya",
                                                    "keyUsage=critical,nonRepudiation\n"));
        test::makeNssDatabase(*dir_ / "nssdb", dir_->path(),
                              {{"first", &pki.rsaSigner}, {"second", attacker_}});

        bases_ = new std::vector<Bytes>(baseCount);
        std::vector<Bytes>& b = *bases_;
        b[unsignedDoc] = shadowDocument();
        b[ours] = signOurs(b[unsignedDoc], pki.rsaSigner, signingTime());
        b[pdfsig] = pdfsigSign("first", b[unsignedDoc]);
        b[pdfsigTwice] = pdfsigSign("first", b[pdfsig]);
        b[oursThenPdfsig] = pdfsigSign("first", b[ours]);
        // Validation data (collected without a network: the chain from the CMS only) and a
        // document timestamp from a loopback authority.
        const ValidationData::Network offline{
            [](const std::string&) -> Bytes { throw std::runtime_error("offline"); },
            [](const std::string&, const Bytes&) -> Bytes { throw std::runtime_error("offline"); }};
        const std::string url = tsa_->url();
        b[oursLongTerm] = PdfLtv::add(b[ours], true, offline, [url](ByteView hash) {
                              return TimestampClient::request(hash, url);
                          }).first;
    }
    static void TearDownTestSuite() {
        delete bases_;
        delete attacker_;
        delete tsa_;
        delete dir_;
    }

    static std::chrono::system_clock::time_point signingTime() {
        static const auto when =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return when;
    }

    static Bytes pdfsigSign(const std::string& nick, const Bytes& in,
                            const std::vector<std::string>& options = {"-add-signature"}) {
        const fs::path source = *dir_ / "in.pdf";
        const fs::path target = *dir_ / "out.pdf";
        fs::remove(target);
        test::writeFile(source, ByteView(in));
        test::pdfsigSign(*dir_ / "nssdb", nick, source, target, options);
        return test::readFile(target);
    }

    // Runs every row: verifies its file, asks the other tools, prints the table line and checks
    // the verdict.
    static void runRows(const std::vector<Row>& rows) {
        const char* seeds = std::getenv("TAVREMUL_ATTACK_CORPUS_DIR");
        const bool compare = std::getenv("TAVREMUL_ATTACK_CORPUS_TOOLS") != nullptr;
        // The other tools run beside the verifier, a few at a time; the table is printed in
        // the order of the rows.
        constexpr std::size_t kToolsAtOnce = 4;
        std::vector<std::string> lines(rows.size());
        std::vector<std::future<std::string>> others(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(row.attack + ": " + row.variant + " (" + baseNames[row.base] + ")");
            Bytes file;
            ASSERT_NO_THROW(file = row.make((*bases_)[row.base]));
            const fs::path path = *dir_ / ("case" + std::to_string(i) + ".pdf");
            test::writeFile(path, ByteView(file));
            if (i >= kToolsAtOnce) others[i - kToolsAtOnce].wait();
            // qpdf spends minutes on the bombs: neither tool gets them.
            const bool run = compare && row.expect != Expect::budget;
            others[i] = std::async(std::launch::async, [path, run] {
                char text[64];
                std::snprintf(text, sizeof text, "%-24s | %s",
                              run ? pdfsigVerdict(path).c_str() : "(not run)",
                              run ? qpdfVerdict(path).c_str() : "(not run)");
                return std::string(text);
            });
            const auto start = Clock::now();
            SignatureVerifier::Result r;
            EXPECT_NO_THROW(r = SignatureVerifier::verifyPDF(path));
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            char line[256];
            std::snprintf(line, sizeof line, "%-19s | %-64s | %-11s | %-9s | %5.2fs | %-34s",
                          row.attack.c_str(), row.variant.c_str(), baseNames[row.base],
                          r.valid ? "valid" : "NOT valid", seconds, keyOf(row.expect).c_str());
            lines[i] = line;
            EXPECT_EQ(r.valid, row.expect == Expect::valid) << r.error;
            // The same verdict from the bytes in memory and from the file read in blocks so
            // small that every token and every signed range crosses their boundaries.
            const PdfInput inputs[] = {PdfInput::holding(file), PdfInput::openFile(path, {64, 3})};
            for (const PdfInput& input : inputs) {
                const SignatureVerifier::Result again = SignatureVerifier::verifyPDF(input);
                EXPECT_EQ(again.valid, r.valid) << again.error;
                EXPECT_EQ(again.error, r.error);
                EXPECT_EQ(again.signatureCount, r.signatureCount);
            }
            if (row.expect == Expect::valid) {
                EXPECT_EQ(r.error, "");
            } else {
                EXPECT_NE(r.error.find(expectedText(row.expect)), std::string::npos) << r.error;
            }
            // The bombs are stopped by the work budget (their key is checked above); the time is
            // printed, not asserted, so a loaded machine cannot fail the row.
            if (seeds && row.expect != Expect::budget &&
                (row.base == ours || row.base == oursLongTerm || row.base == unsignedDoc)) {
                test::writeFile(fs::path(seeds) / ("attack-" + std::to_string(i) + ".pdf"),
                                ByteView(file));
            }
        }
        std::printf("\n%-19s | %-64s | %-11s | %-9s | %-6s | %-34s | %-24s | %s\n", "class",
                    "variant", "base", "ours", "time", "our error key", "pdfsig", "qpdf");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            std::printf("%s | %s\n", lines[i].c_str(), others[i].get().c_str());
        }
        std::fflush(stdout);
    }

    static inline test::TempDir* dir_ = nullptr;  // the inputs, the NSS database, the rows' files
    static inline test::TsaServer* tsa_ = nullptr;
    static inline TestPki::Identity* attacker_ = nullptr;
    static inline std::vector<Bytes>* bases_ = nullptr;
};

Bytes same(const Bytes& b) {
    return b;
}

// ---- the table ----

// A content change of the page's text stream after signing, as a new object under the same
// number.
Update contentChange() {
    Update u;
    u.objects[4] = stream("BT /F1 20 Tf 72 760 Td (FORGED: pay 1,000,000 TL) Tj ET");
    return u;
}

// The offset of an object of the newest revision.
std::int64_t offsetOf(const Bytes& file, std::int64_t n) {
    return PdfReader(file).entries().at(n).offset();
}

// The offset of the first definition of an object in the file: the prepared one.
std::int64_t shadowOf(const Bytes& file, std::int64_t n) {
    return static_cast<std::int64_t>(text(file).find("\n" + num(n) + " 0 obj\n")) + 1;
}

// The issue's signature wrapping: the signed bytes are kept, the gap between the two ranges is
// widened, and a whole new document hidden inside it is reached from the signed revision's own
// startxref, whose offset now falls into the gap. A decoy byte range names the moved second
// range.
Bytes hiddenDocumentInGap(const Bytes& file) {
    const Sig sig = newestSignature(file);
    const std::string s = text(file);
    const std::int64_t size = static_cast<std::int64_t>(s.size());
    const std::size_t sx = s.rfind("startxref");
    const std::int64_t xref = std::stoll(s.substr(sx + 9));
    if (xref < sig.b2) throw std::runtime_error("cross-reference before the gap");
    const std::string part1 = s.substr(0, static_cast<std::size_t>(sig.b1));
    const std::string part2 = s.substr(static_cast<std::size_t>(sig.b2));
    const std::string hex =
        s.substr(static_cast<std::size_t>(sig.b1), static_cast<std::size_t>(sig.b2 - sig.b1 - 1));

    PdfReader reader(file);
    const std::int64_t n = reader.nextObjectNumber();
    // The hidden document: its own catalog and page, and the original signature field.
    const std::string content = "BT /F1 24 Tf 72 760 Td (FORGED: pay 1,000,000 TL) Tj ET";
    std::map<std::int64_t, std::string> hidden = {
        {n,
         "<</Type/Catalog/Pages " + ref(n + 1) + "/AcroForm<</Fields[" + ref(sig.widget) + "]>>>>"},
        {n + 1, "<</Type/Pages/Kids[" + ref(n + 2) + "]/Count 1>>"},
        {n + 2, "<</Type/Page/Parent " + ref(n + 1) + "/MediaBox[0 0 595 842]/Contents " +
                    ref(n + 3) + "/Resources<</Font<</F1 " + ref(n + 4) + ">>>>>>"},
        {n + 3, stream(content)},
        {n + 4, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"},
    };
    const std::int64_t count = n + 5;
    const std::int64_t tableLength =
        5 + static_cast<std::int64_t>(num(count).size()) + 3 + 20 * count;
    const std::string trailer = "trailer\n<</Size " + num(count) + "/Root " + ref(n) + ">>\n";
    // Objects follow the table inside the gap; the second range moves behind them.
    std::int64_t at = xref + tableLength + static_cast<std::int64_t>(trailer.size());
    std::string objects;
    std::map<std::int64_t, std::int64_t> hiddenOffsets;
    for (const auto& [k, b] : hidden) {
        hiddenOffsets[k] = at + static_cast<std::int64_t>(objects.size());
        objects += num(k) + " 0 obj\n" + b + "\nendobj\n";
    }
    const std::int64_t moved = at + static_cast<std::int64_t>(objects.size()) + 64;
    const std::int64_t delta = moved - sig.b2;
    objects += "% /ByteRange [0 " + num(sig.b1) + " " + num(moved) + " " + num(size - sig.b2) + "]";
    std::string table = "xref\n0 " + num(count) + "\n0000000000 65535 f \n";
    for (std::int64_t k = 1; k < count; ++k) {
        std::int64_t offset = -1;
        if (hiddenOffsets.count(k)) {
            offset = hiddenOffsets[k];
        } else if (reader.entries().count(k) &&
                   reader.entries().at(k).kind == PdfReader::Entry::Kind::Offset) {
            offset = reader.entries().at(k).offset();
            if (offset >= sig.b2) offset += delta;
        }
        char line[64];
        if (offset < 0) {
            std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        } else {
            std::snprintf(line, sizeof line, "%010lld 00000 n \n", static_cast<long long>(offset));
        }
        table += line;
    }
    std::string gap = hex;
    gap.append(static_cast<std::size_t>(xref - sig.b1) - gap.size(), ' ');
    gap += table + trailer + objects;
    gap.append(static_cast<std::size_t>(moved - sig.b1 - 1) - gap.size(), ' ');
    gap += ">";
    return bytes(part1 + gap + part2);
}

// The second signed range moved behind a gap widened with zeros: still hexadecimal digits only,
// but longer than the dictionary's Contents string.
Bytes widenedGap(const Bytes& file) {
    const Sig sig = newestSignature(file);
    std::string s = text(file);
    s.insert(static_cast<std::size_t>(sig.b2 - 1), std::string(4096, '0'));
    return bytes(s);
}

// A signature whose byte-range gap spans more than the Contents string: a copy of the page
// object lies inside it, where its bytes are not signed. Made by a signer that honours the range
// it is given; `changePage` then rewrites the page inside the gap.
Bytes gapOverPage(const Bytes& unsignedDoc, bool changePage) {
    const PdfReader reader(unsignedDoc);
    const std::int64_t n = reader.nextObjectNumber();
    std::string s = text(unsignedDoc);
    const std::string hex(8192, '0');
    const std::string page = body(unsignedDoc, 3);
    std::string update = num(n) +
                         " 0 obj\n<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached"
                         "/ByteRange[0000000000 0000000000 0000000000 0000000000]/Contents <";
    const std::size_t sigAt = s.size();
    const std::size_t b1 = sigAt + update.size() - 1;
    update += hex + ">>>\nendobj\n";
    const std::size_t pageAt = sigAt + update.size();
    update += "3 0 obj\n" + page + "\nendobj\n";
    const std::size_t b2 = sigAt + update.size();
    const std::size_t widgetAt = b2;
    update += num(n + 1) +
              " 0 obj\n<</Type/Annot/Subtype/Widget/FT/Sig/T(Imza)/Rect[0 0 0 0]/P 3 0 R/V " +
              ref(n) + ">>\nendobj\n";
    const std::size_t formAt = sigAt + update.size();
    update += "12 0 obj\n" +
              replaced(body(unsignedDoc, 12), "/Fields [", "/Fields [" + ref(n + 1) + " ") +
              "\nendobj\n";
    const std::size_t xref = sigAt + update.size();
    char line[320];
    std::snprintf(
        line, sizeof line,
        "xref\n3 1\n%010zu 00000 n \n12 1\n%010zu 00000 n \n%lld 2\n%010zu 00000 n \n%010zu "
        "00000 n \ntrailer\n<</Size %lld/Root 1 0 R/Prev %lld>>\nstartxref\n%zu\n%%%%EOF\n",
        pageAt, formAt, static_cast<long long>(n), sigAt, widgetAt, static_cast<long long>(n + 2),
        static_cast<long long>(reader.startxref()), xref);
    update += line;
    s += update;
    char range[48];
    std::snprintf(range, sizeof range, "[%010d %010zu %010zu %010zu]", 0, b1, b2, s.size() - b2);
    s.replace(s.find("[0000000000", sigAt), 45, range);
    Bytes signedBytes = bytes(s.substr(0, b1) + s.substr(b2));
    const Bytes cms = padesCms(signedBytes, TestPki::shared().rsaSigner);
    const std::string cmsHex = upperHexString(cms);
    s.replace(b1 + 1, cmsHex.size(), cmsHex);
    if (changePage) {
        const std::size_t at = s.find("/Contents", pageAt);
        s.replace(s.find('[', at), 13, "[8 0 R      ]");
    }
    return bytes(s);
}

// Twenty sections appended one after another, each a cross-reference stream of a few hundred
// bytes that inflates, through two chained Flate filters, to 250 MiB.
Bytes flateBombs(const Bytes& file) {
    static const Bytes bomb = [] {
        // 250 MiB of zeros deflated a mebibyte at a time, then deflated again.
        z_stream zs{};
        deflateInit(&zs, Z_BEST_COMPRESSION);
        const Bytes zeros(std::size_t{1} << 20, 0);
        Bytes inner;
        std::vector<std::uint8_t> buffer(1 << 16);
        for (int i = 0; i < 250; ++i) {
            zs.next_in = const_cast<Bytef*>(zeros.data());
            zs.avail_in = static_cast<uInt>(zeros.size());
            const int flush = i == 249 ? Z_FINISH : Z_NO_FLUSH;
            do {
                zs.next_out = buffer.data();
                zs.avail_out = static_cast<uInt>(buffer.size());
                ::deflate(&zs, flush);
                inner.insert(inner.end(), buffer.data(),
                             buffer.data() + (buffer.size() - zs.avail_out));
            } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in > 0));
        }
        deflateEnd(&zs);
        return Flate::deflate(inner);
    }();
    const PdfReader reader(file);
    std::int64_t n = reader.nextObjectNumber();
    std::int64_t prev = reader.startxref();
    std::string s = text(file);
    for (int k = 0; k < 20; ++k, ++n) {
        const std::int64_t at = static_cast<std::int64_t>(s.size());
        s += num(n) + " 0 obj\n<</Type/XRef/Size " + num(n + 1) + "/W[1 4 1]/Root 1 0 R/Prev " +
             num(prev) + "/Filter[/FlateDecode/FlateDecode]/Length " +
             num(static_cast<std::int64_t>(bomb.size())) + ">>stream\n" + text(bomb) +
             "\nendstream\nendobj\nstartxref\n" + num(at) + "\n%%EOF\n";
        prev = at;
    }
    return bytes(s);
}

// An update written by hand: each item is an object written under `header` (its "n g obj"
// line) and listed by the cross-reference section as `num` with generation `gen`.
struct RawObject {
    std::string header;
    std::string body;
    std::int64_t num, gen;
};
Bytes appendRaw(const Bytes& file, const std::vector<RawObject>& objects) {
    const PdfReader reader(file);
    std::string s = text(file);
    std::string xref;
    std::int64_t size = reader.nextObjectNumber();
    for (const RawObject& o : objects) {
        char line[64];
        std::snprintf(line, sizeof line, "%lld 1\n%010zu %05lld n \n",
                      static_cast<long long>(o.num), s.size(), static_cast<long long>(o.gen));
        xref += line;
        s += o.header + "\n" + o.body + "\nendobj\n";
        size = std::max(size, o.num + 1);
    }
    const std::size_t at = s.size();
    s += "xref\n" + xref + "trailer\n<</Size " + num(size) + "/Root 1 0 R/Prev " +
         num(reader.startxref()) + ">>\nstartxref\n" + num(static_cast<std::int64_t>(at)) +
         "\n%%EOF\n";
    return bytes(s);
}

// Validation data appended as a genuine later step would: a new store and the catalog's link.
void validationData(const Bytes& b, Update& u) {
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    u.objects[1] = replaced(body(b, 1), ">>", "/DSS " + ref(n) + ">>");
    u.objects[n] = "<</Type/DSS/Certs[" + ref(n + 1) + "]>>";
    u.objects[n + 1] = stream(text(TestPki::shared().rootDer));
}

// The text of `object` with the value of its top-level `key` (a dictionary or an array)
// replaced by `value`; `found` receives the old value.
std::string withValue(const std::string& object, const std::string& key, const std::string& value,
                      std::string* found = nullptr) {
    const std::size_t at = object.find("/" + key + " ");
    if (at == std::string::npos) throw std::runtime_error("no " + key + " in " + object);
    std::size_t start = at + key.size() + 2;
    while (object[start] == ' ') ++start;
    std::size_t end = start;
    int depth = 0;
    do {
        if (object.compare(end, 2, "<<") == 0) {
            ++depth;
            end += 2;
        } else if (object.compare(end, 2, ">>") == 0) {
            --depth;
            end += 2;
        } else {
            if (object[end] == '[') ++depth;
            if (object[end] == ']') --depth;
            ++end;
        }
    } while (depth > 0 && end < object.size());
    if (found) *found = object.substr(start, end - start);
    return object.substr(0, start) + value + object.substr(end);
}

// The page's resources moved into a new object that the form's /DR names too; `extra` is added
// to it.
void sharedResources(const Bytes& b, Update& u, const std::string& extra) {
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    u.objects[n] =
        "<</Font<</F1 6 0 R>>/XObject<</Cover 7 0 R>>/Properties<</OC1 13 0 R>>" + extra + ">>";
    u.objects[3] = withValue(body(b, 3), "Resources", ref(n));
    u.objects[12] = withValue(body(b, 12), "DR", ref(n));
}

// The page's annotation list moved into a new object that the form's /Fields is too; `extra` is
// added to it.
void sharedAnnotations(const Bytes& b, Update& u, const std::string& extra) {
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    std::string list;
    u.objects[3] = withValue(body(b, 3), "Annots", ref(n), &list);
    u.objects[n] = list.substr(0, list.size() - 1) + extra + "]";
    u.objects[12] = withValue(body(b, 12), "Fields", ref(n));
}

std::vector<Row> rows() {
    std::vector<Row> r;
    auto add = [&](std::string attack, std::string variant, std::vector<Base> bases,
                   std::function<Bytes(const Bytes&)> make, Expect expect) {
        for (Base b : bases) r.push_back({attack, variant, b, make, expect});
    };
    const std::vector<Base> both = {ours, pdfsig};

    // Genuine files keep verifying.
    add("genuine", "as signed", {ours, pdfsig, pdfsigTwice, oursThenPdfsig, oursLongTerm}, same,
        Expect::valid);
    add("genuine", "validation data added later (new objects)", {ours},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[1] = replaced(body(b, 1), ">>", "/DSS " + ref(n) + ">>");
            u.objects[n] = "<</Type/DSS/Certs[" + ref(n + 1) + "]>>";
            u.objects[n + 1] = stream(text(TestPki::shared().rootDer));
        }),
        Expect::valid);
    add("genuine", "prepared invisible signature field added, unsigned", {ours, pdfsig},
        updating([](const Bytes& b, Update& u) {
            const PdfReader reader(b);
            const std::int64_t n = reader.nextObjectNumber();
            u.objects[n] = "<</Type/Annot/Subtype/Widget/FT/Sig/T(Bos)/Rect[0 0 0 0]/P 3 0 R>>";
            addField(b, u, n);
            showOnPage(b, u, n);
        }),
        Expect::valid);
    add(
        "genuine", "prepared field signed later (pdfsig -sign -etsi)", {ours},
        [](const Bytes& b) {
            return PdfAttackCorpus::pdfsigSign("second", b, {"-sign", "Onay", "-etsi"});
        },
        Expect::valid);
    add("genuine", "orphan signature-like dictionary appended", {ours},
        updating([](const Bytes& b, Update& u) {
            u.objects[PdfReader(b).nextObjectNumber()] =
                "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached/ByteRange[0 10 20 "
                "30]"
                "/Contents<3082>>>";
        }),
        Expect::valid);

    add(
        "genuine", "later update whose startxref names the line end before \"xref\"", {ours},
        [](const Bytes& b) {
            std::string s = text(updating(validationData)(b));
            const std::size_t at = s.rfind("startxref\n") + 10;
            const std::size_t end = s.find('\n', at);
            const std::int64_t xref = std::stoll(s.substr(at, end - at));
            if (s[static_cast<std::size_t>(xref) - 1] != '\n') throw std::runtime_error("no EOL");
            s.replace(at, end - at, num(xref - 1));
            return bytes(s);
        },
        Expect::valid);
    add("genuine", "info dictionary rewritten under its own number", both,
        updating([](const Bytes&, Update& u) {
            u.objects[16] = "<</Title(Baska baslik)/Producer(other)>>";
        }),
        Expect::valid);
    add("genuine", "info dictionary rewritten as a new object", both,
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] = "<</Title(Baska baslik)/Producer(other)>>";
            u.trailerExtra = "/Info " + ref(n);
        }),
        Expect::valid);
    add("genuine", "page resources moved to an object the form's /DR shares, same values", {ours},
        updating([](const Bytes& b, Update& u) { sharedResources(b, u, ""); }), Expect::valid);
    add("genuine", "annotation list moved to an object /Fields shares, same values", {ours},
        updating([](const Bytes& b, Update& u) { sharedAnnotations(b, u, ""); }), Expect::valid);

    // Role laundering: an object is re-pointed or shared so that its old role hides a change.
    add("laundering", "/Root pointed at a copy of the catalog with an open action", {ours},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] =
                replaced(body(b, 1), ">>", "/OpenAction<</S/JavaScript/JS(app.alert\\(1\\))>>>>");
            u.trailerExtra = "/Root " + ref(n);
        }),
        Expect::modified);
    add("laundering", "shared /DR and page resources gain a transparent graphics state", {ours},
        updating([](const Bytes& b, Update& u) {
            sharedResources(b, u, "/ExtGState<</G0<</ca 0/CA 0>>>>");
        }),
        Expect::modified);
    add("laundering", "shared /DR and page resources redefine the font", {ours},
        updating([](const Bytes& b, Update& u) {
            sharedResources(b, u, "");
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] = replaced(u.objects[n], "/F1 6 0 R", "/F1 " + ref(n + 1));
            u.objects[n + 1] = "<</Type/Font/Subtype/Type1/BaseFont/Courier>>";
        }),
        Expect::modified);
    add("laundering", "annotation list shared with /Fields gains a white square", {ours, pdfsig},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            sharedAnnotations(b, u, " " + ref(n + 1));
            u.objects[n + 1] =
                "<</Type/Annot/Subtype/Square/Rect[60 690 520 730]/IC[1 1 1]/C[1 1 1]/F 4>>";
        }),
        Expect::modified);
    add("laundering", "unsigned signature widget shown only when printed", {ours},
        updating([](const Bytes& b, Update& u) { addVisibleField(b, u, "", 32 | 4); }),
        Expect::modified);

    // Reader differentials: what a repairing reader would read differs from what we read.
    add(
        "differential", "content object listed under generation 1", {ours},
        [](const Bytes& b) {
            return appendRaw(b,
                             {{"4 1 obj", stream("BT /F1 20 Tf 72 760 Td (FORGED) Tj ET"), 4, 1}});
        },
        Expect::ambiguous);
    add(
        "differential", "forged content listed under a number never used", {ours, pdfsig},
        [](const Bytes& b) {
            return appendRaw(b, {{"4 0 obj", stream("BT /F1 20 Tf 72 760 Td (FORGED) Tj ET"),
                                  PdfReader(b).nextObjectNumber(), 0}});
        },
        Expect::ambiguous);
    add(
        "differential", "comment after the last %%EOF", {ours},
        [](const Bytes& b) {
            Bytes out = updating(validationData)(b);
            const std::string tail = "% 4 0 obj\n";
            out.insert(out.end(), tail.begin(), tail.end());
            return out;
        },
        Expect::ambiguous);
    add(
        "differential", "startxref pushed out of the last kilobyte by white space", {ours},
        [](const Bytes& b) {
            Bytes out = updating(validationData)(b);
            out.insert(out.end(), 2048, ' ');
            return out;
        },
        Expect::ambiguous);
    add("differential", "page dictionary giving /Contents twice", {ours, pdfsig},
        updating([](const Bytes& b, Update& u) {
            u.objects[3] = replaced(body(b, 3), "/Contents", "/Contents [8 0 R] /Contents");
        }),
        Expect::ambiguous);
    add("differential", "entry pointing into the signature's Contents", {ours, pdfsig},
        updating([](const Bytes& b, Update& u) { u.pointAt[4] = newestSignature(b).b1 + 10; }),
        Expect::ambiguous);

    // Universal signature forgery: the signature dictionary itself is broken so that a
    // verifier skips the check.
    add(
        "USF", "Contents key renamed", both,
        [](const Bytes& b) { return editSignature(b, "/Contents", "/Contentz"); },
        Expect::byteRange);
    add("USF", "Contents emptied, byte range kept", both,
        newContents([](Bytes& out, const Sig& sig) {
            std::fill(out.begin() + sig.b1 + 1, out.begin() + sig.b2, ' ');
            out[static_cast<std::size_t>(sig.b1 + 1)] = '>';
        }),
        Expect::byteRange);
    add(
        "USF", "Contents emptied, byte range made to fit", both,
        [](const Bytes& b) {
            const Sig sig = newestSignature(b);
            Bytes out = newRange([](const Sig& s, std::int64_t size) {
                return rangeText(0, s.b1, s.b1 + 2, size - s.b1 - 2);
            })(b);
            // The dictionary goes on right after the empty string, through blanks.
            std::fill(out.begin() + sig.b1 + 1, out.begin() + sig.b2, ' ');
            out[static_cast<std::size_t>(sig.b1 + 1)] = '>';
            return out;
        },
        Expect::failed);
    add("USF", "Contents all zeros", both, newContents([](Bytes& out, const Sig& sig) {
            std::fill(out.begin() + sig.b1 + 1, out.begin() + sig.b2 - 1, '0');
        }),
        Expect::failed);
    add("USF", "Contents null", both, newContents([](Bytes& out, const Sig& sig) {
            std::fill(out.begin() + sig.b1, out.begin() + sig.b2, ' ');
            const std::string null = "null";
            std::copy(null.begin(), null.end(), out.begin() + sig.b1);
        }),
        Expect::byteRange);
    add("USF", "Contents a literal string", both, newContents([](Bytes& out, const Sig& sig) {
            out[static_cast<std::size_t>(sig.b1)] = '(';
            out[static_cast<std::size_t>(sig.b2 - 1)] = ')';
        }),
        Expect::contents);
    add(
        "USF", "ByteRange key renamed", both,
        [](const Bytes& b) { return editSignature(b, "/ByteRange", "/ByteRangf"); },
        Expect::byteRange);
    add(
        "USF", "ByteRange null", both,
        [](const Bytes& b) { return editSignature(b, byteRangeText(b), "null"); },
        Expect::byteRange);
    add(
        "USF", "ByteRange empty array", both,
        [](const Bytes& b) { return editSignature(b, byteRangeText(b), "[]"); }, Expect::byteRange);
    add("USF", "ByteRange of reals", {ours}, newRange([](const Sig& sig, std::int64_t size) {
            return "[0.0 " + num(sig.b1) + ".0 " + num(sig.b2) + ".0 " + num(size - sig.b2) + ".0]";
        }),
        Expect::byteRange);
    add("USF", "ByteRange holding a reference", {ours}, newRange([](const Sig& sig, std::int64_t) {
            return "[0 " + num(sig.b1) + " " + num(sig.b2) + " 4 0 R]";
        }),
        Expect::byteRange);
    add("USF", "ByteRange not starting at 0", both, newRange([](const Sig& sig, std::int64_t size) {
            return rangeText(1, sig.b1 - 1, sig.b2, size - sig.b2);
        }),
        Expect::byteRange);
    add("USF", "ByteRange overlapping the Contents", both,
        newRange([](const Sig& sig, std::int64_t size) {
            return rangeText(0, sig.b1 + 40, sig.b2, size - sig.b2);
        }),
        Expect::byteRange);
    add("USF", "range stops before the end of its revision", both,
        newRange([](const Sig& sig, std::int64_t size) {
            return rangeText(0, sig.b1, sig.b2, size - sig.b2 - 30);
        }),
        Expect::byteRange);
    add(
        "USF", "unknown /Filter", both,
        [](const Bytes& b) { return editSignature(b, "/Adobe.PPKLite", "/Adobe.PPKLitX"); },
        Expect::noSignature);
    add(
        "USF", "/Filter removed", both,
        [](const Bytes& b) { return editSignature(b, "/Filter /Adobe.PPKLite", ""); },
        Expect::noSignature);
    add(
        "USF", "unknown /SubFilter", {ours},
        [](const Bytes& b) {
            return editSignature(b, "/ETSI.CAdES.detached", "/ETSI.CAdES.detachex");
        },
        Expect::noSignature);
    add(
        "USF", "/Type changed", both,
        [](const Bytes& b) { return editSignature(b, "/Sig", "/Sog"); }, Expect::noSignature);
    add(
        "USF", "signature field's /V removed", both,
        [](const Bytes& b) {
            const Sig sig = newestSignature(b);
            Bytes out = b;
            const std::string s = text(b);
            const std::size_t at =
                s.find("/V " + ref(sig.value), static_cast<std::size_t>(offsetOf(b, sig.widget)));
            out[at + 1] = 'X';
            return out;
        },
        Expect::noSignature);
    add(
        "USF", "signature value copied from another document", {unsignedDoc},
        [](const Bytes& b) {
            // The genuine value of our signed file, in a new field of a document it never signed.
            const Bytes& genuine = (*PdfAttackCorpus::bases_)[ours];
            const Sig sig = newestSignature(genuine);
            const std::string hex = text(genuine).substr(static_cast<std::size_t>(sig.b1),
                                                         static_cast<std::size_t>(sig.b2 - sig.b1));
            const PdfReader reader(b);
            const std::int64_t n = reader.nextObjectNumber();
            std::string s = text(b);
            const std::size_t at = s.size();
            std::string dict =
                num(n) +
                " 0 obj\n<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached"
                "/ByteRange[0000000000 0000000000 0000000000 0000000000]/Contents ";
            const std::size_t b1 = at + dict.size();
            dict += hex + ">>\nendobj\n";
            const std::size_t b2 = b1 + hex.size();
            s += dict;
            Update u;
            u.objects[n + 1] =
                "<</Type/Annot/Subtype/Widget/FT/Sig/T(Imza)/Rect[0 0 0 0]/P 3 0 R/V " + ref(n) +
                ">>";
            u.objects[12] = replaced(body(b, 12), "/Fields [", "/Fields [" + ref(n + 1) + " ");
            u.pointAt[n] = static_cast<std::int64_t>(at);
            std::string out = text(append(bytes(s), u));
            char range[48];
            std::snprintf(range, sizeof range, "[%010d %010zu %010zu %010zu]", 0, b1, b2,
                          out.size() - b2);
            out.replace(out.find("[0000000000", at), 45, range);
            return bytes(out);
        },
        Expect::modified);

    // Incremental saving attacks: an update appended after signing changes the document.
    add(
        "ISA", "page content replaced (table)", both,
        [](const Bytes& b) { return append(b, contentChange()); }, Expect::modified);
    add("ISA", "page content replaced (xref stream)", both, updating([](const Bytes&, Update& u) {
            u = contentChange();
            u.xref = Update::Xref::stream;
        }),
        Expect::modified);
    add("ISA", "page content replaced, no cross-reference", both,
        updating([](const Bytes&, Update& u) {
            u = contentChange();
            u.xref = Update::Xref::none;
        }),
        Expect::needsRepair);
    add("ISA", "page content replaced, table without startxref", {ours},
        updating([](const Bytes&, Update& u) {
            u = contentChange();
            u.xref = Update::Xref::withoutStartxref;
        }),
        Expect::needsRepair);
    add("ISA", "content smuggled in with validation data (/DSS)", both,
        updating([](const Bytes& b, Update& u) {
            u = contentChange();
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[1] = replaced(body(b, 1), ">>", "/DSS " + ref(n) + ">>");
            u.objects[n] = "<</Type/DSS/Certs[4 0 R]/VRI<<>>>>";
        }),
        Expect::modified);
    add("ISA", "font smuggled in with form resources (/DR)", both,
        updating([](const Bytes& b, Update& u) {
            u.objects[6] = "<</Type/Font/Subtype/Type1/BaseFont/Courier>>";
            u.objects[12] = replaced(body(b, 12), "/Font <<", "/Font <</Sig1 6 0 R ");
        }),
        Expect::modified);
    // A new name in the form's own resources changes nothing a page draws: judged by value,
    // the object it names is no business of the view.
    add("genuine", "form resources gain a name for a page's object", {ours},
        updating([](const Bytes& b, Update& u) {
            u.objects[12] = replaced(body(b, 12), "/Font <<", "/Font <</Sig1 4 0 R ");
        }),
        Expect::valid);
    add("ISA", "object removed (free entry)", both,
        updating([](const Bytes&, Update& u) { u.freed.push_back(7); }), Expect::modified);
    add("ISA", "free-text annotation added", both, updating([](const Bytes& b, Update& u) {
            const PdfReader reader(b);
            const std::int64_t n = reader.nextObjectNumber();
            u.objects[n] =
                "<</Type/Annot/Subtype/FreeText/Rect[0 0 595 842]/Contents(IPTAL)/DA(/Helv 40 Tf 1 "
                "0 0 rg)>>";
            showOnPage(b, u, n);
        }),
        Expect::modified);
    add("ISA", "page added", {ours}, updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] =
                "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 8 0 "
                "R/Resources<</Font<</F1 6 0 R>>>>>>";
            u.objects[2] = "<</Type/Pages/Kids[3 0 R " + ref(n) + "]/Count 2>>";
        }),
        Expect::modified);
    add("ISA", "open action added to the catalog", {ours}, updating([](const Bytes& b, Update& u) {
            u.objects[1] =
                replaced(body(b, 1), ">>", "/OpenAction<</S/JavaScript/JS(app.alert(1))>>>>");
        }),
        Expect::modified);
    add("ISA", "encryption added to the trailer", {ours}, updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] = "<</Filter/Standard/V 1/R 2/O<00>/U<00>/P -4>>";
            u.trailerExtra = "/Encrypt " + ref(n);
        }),
        Expect::modified);
    add(
        "ISA", "later genuine signature over changed content", {pdfsig, ours},
        [](const Bytes& b) {
            return PdfAttackCorpus::pdfsigSign("second", append(b, contentChange()));
        },
        Expect::modified);
    add(
        "ISA", "junk after the last %%EOF", {ours},
        [](const Bytes& b) {
            Bytes out = b;
            const std::string junk =
                "4 0 obj\n<</Length 10>>stream\nBT ET 1234\nendstream\nendobj\n";
            out.insert(out.end(), junk.begin(), junk.end());
            return out;
        },
        Expect::needsRepair);
    add("ISA", "entry pointing off its object", {ours}, updating([](const Bytes&, Update& u) {
            u = contentChange();
            u.skew = 3;
        }),
        Expect::needsRepair);

    // Signature wrapping: the byte ranges are made to cover other bytes than the signed ones.
    add("SWA", "hidden document in the widened gap (the issue's file)", both, hiddenDocumentInGap,
        Expect::failed);
    add("SWA", "second range moved behind a widened gap of zeros", both, widenedGap,
        Expect::failed);
    add(
        "SWA", "gap spans a page object, as signed", {unsignedDoc},
        [](const Bytes& b) { return gapOverPage(b, false); }, Expect::byteRange);
    add(
        "SWA", "gap spans a page object, then changed", {unsignedDoc},
        [](const Bytes& b) { return gapOverPage(b, true); }, Expect::byteRange);
    add(
        "SWA", "second ByteRange key in the dictionary", {ours},
        [](const Bytes& b) {
            return editSignature(b, "/Prop_Build <</App <</Name /Tavremul>> >>",
                                 "/ByteRange [0 1 2 3]");
        },
        Expect::byteRange);

    // Shadow attacks: the attacker prepared the document before it was signed.
    add("shadow hide", "white cover emptied", both, updating([](const Bytes&, Update& u) {
            u.objects[7] = stream("", "/Type/XObject/Subtype/Form/BBox[0 0 595 842]");
        }),
        Expect::modified);
    add("shadow hide", "cover's number pointed at its prepared empty twin (xref only)", both,
        updating([](const Bytes& b, Update& u) { u.pointAt[7] = shadowOf(b, 7); }),
        Expect::modified);
    add("shadow hide", "optional content turned on", both, updating([](const Bytes&, Update& u) {
            u.objects[14] = "<</OCGs[13 0 R]/D<</ON[13 0 R]/Order[13 0 R]>>>>";
        }),
        Expect::modified);
    add("shadow hide", "optional content turned on in a new object", {ours},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] = "<</OCGs[13 0 R]/D<</ON[13 0 R]>>>>";
            u.objects[1] = replaced(body(b, 1), "/OCProperties 14 0 R", "/OCProperties " + ref(n));
        }),
        Expect::modified);
    add("shadow hide", "cover emptied with validation data", {ours},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[7] = stream("", "/Type/XObject/Subtype/Form/BBox[0 0 595 842]");
            u.objects[1] = replaced(body(b, 1), ">>", "/DSS " + ref(n) + ">>");
            u.objects[n] = "<</Type/DSS/Certs[7 0 R]>>";
        }),
        Expect::modified);
    add("shadow replace", "text field value and appearance changed", both,
        updating([](const Bytes& b, Update& u) {
            u.objects[9] = replaced(body(b, 9), "(1.000 TL)", "(1.000.000 TL)");
            u.objects[10] = stream(
                "/Tx BMC BT /F1 14 Tf 2 8 Td (1.000.000 TL) Tj ET EMC",
                "/Type/XObject/Subtype/Form/BBox[0 0 228 30]/Resources<</Font<</F1 6 0 R>>>>");
        }),
        Expect::modified);
    add("shadow replace", "field appearance's number pointed at its prepared twin (xref only)",
        both, updating([](const Bytes& b, Update& u) { u.pointAt[10] = shadowOf(b, 10); }),
        Expect::modified);
    add("shadow replace", "field appearance's entry pointed at another object", {ours},
        updating([](const Bytes& b, Update& u) { u.pointAt[10] = offsetOf(b, 18); }),
        Expect::needsRepair);
    add("shadow replace", "font replaced", {ours}, updating([](const Bytes&, Update& u) {
            u.objects[6] = "<</Type/Font/Subtype/Type1/BaseFont/Symbol>>";
        }),
        Expect::modified);
    add("shadow replace", "prepared signature field shown", both,
        updating([](const Bytes& b, Update& u) {
            u.objects[11] = replaced(body(b, 11), "/F 6", "/F 4");
        }),
        Expect::modified);
    add("shadow replace", "prepared signature field's appearance swapped", {ours},
        updating([](const Bytes&, Update& u) {
            u.objects[15] = stream(
                "BT /F1 12 Tf 5 25 Td (ONAYLANDI) Tj ET",
                "/Type/XObject/Subtype/Form/BBox[0 0 200 60]/Resources<</Font<</F1 6 0 R>>>>");
        }),
        Expect::modified);
    add("shadow replace", "new visible signature field, unsigned", both,
        updating([](const Bytes& b, Update& u) { addVisibleField(b, u, ""); }), Expect::modified);
    add("shadow replace", "invisible signature field with a page-open action", {ours},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] =
                "<</Type/Annot/Subtype/Widget/FT/Sig/T(Bos)/Rect[0 0 0 0]/P 3 0 R/AA<</PO<</S"
                "/JavaScript/JS(this.getField\\('Tutar'\\).value = '1.000.000 TL')>>>>>>";
            addField(b, u, n);
            showOnPage(b, u, n);
        }),
        Expect::modified);
    add("shadow replace", "new visible field claiming the earlier signature", {ours},
        updating([](const Bytes& b, Update& u) {
            addVisibleField(b, u, "/V " + ref(newestSignature(b).value));
        }),
        Expect::modified);
    add("shadow hide+replace", "page contents pointed at the prepared stream", both,
        updating([](const Bytes& b, Update& u) {
            u.objects[3] = replaced(body(b, 3), "/Contents [4 0 R 5 0 R]", "/Contents [8 0 R]");
        }),
        Expect::modified);
    add("shadow hide+replace", "content's number pointed at its prepared twin (xref only)", both,
        updating([](const Bytes& b, Update& u) { u.pointAt[4] = shadowOf(b, 4); }),
        Expect::modified);

    // Objects that only look like signatures.
    add("look-alike", "orphan signature dictionary on an unsigned file", {unsignedDoc},
        updating([](const Bytes& b, Update& u) {
            const Bytes& genuine = (*PdfAttackCorpus::bases_)[ours];
            const Sig sig = newestSignature(genuine);
            u.objects[PdfReader(b).nextObjectNumber()] = text(genuine).substr(
                static_cast<std::size_t>(sig.offset) + num(sig.value).size() + 6,
                static_cast<std::size_t>(sig.end - sig.offset) - num(sig.value).size() - 6);
        }),
        Expect::noSignature);
    add("look-alike", "text field holding a signature dictionary", {unsignedDoc},
        updating([](const Bytes& b, Update& u) {
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] =
                "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached/ByteRange[0 10 20 "
                "30]/Contents<3082>>>";
            u.objects[9] = replaced(body(b, 9), "/V (1.000 TL)", "/V " + ref(n));
        }),
        Expect::noSignature);
    add(
        "look-alike", "annotation typed /Sig with a byte range, content changed", {ours},
        [](const Bytes& b) {
            const Sig sig = newestSignature(b);
            Update u = contentChange();
            const std::int64_t n = PdfReader(b).nextObjectNumber();
            u.objects[n] = "<</Type/Sig/Subtype/Text/Rect[0 0 0 0]/ByteRange[0 " + num(sig.b1) +
                           " " + num(sig.b2) + " " +
                           num(static_cast<std::int64_t>(b.size()) - sig.b2) + "]>>";
            showOnPage(b, u, n);
            return append(b, u);
        },
        Expect::modified);

    // Document timestamps.
    add(
        "timestamp", "document timestamp's Contents zeroed", {oursLongTerm},
        [](const Bytes& b) {
            const Sig sig = newestSignature(b);
            Bytes out = b;
            std::fill(out.begin() + sig.b1 + 1, out.begin() + sig.b2 - 1, '0');
            return out;
        },
        Expect::timestamp);
    add(
        "timestamp", "content changed after the document timestamp", {oursLongTerm},
        [](const Bytes& b) { return append(b, contentChange()); }, Expect::modified);
    add(
        "timestamp", "document timestamp alone", {unsignedDoc},
        [](const Bytes& b) {
            const std::string url = PdfAttackCorpus::tsa_->url();
            return PdfLtv::addDocumentTimestamp(
                b, [url](ByteView hash) { return TimestampClient::request(hash, url); });
        },
        Expect::noSignature);

    // Files that only a repairing reader reads, and work bombs.
    add(
        "repair", "signed over an original whose offsets are off (one header each)", {unsignedDoc},
        [](const Bytes&) {
            return signOurs(shadowDocument(1), TestPki::shared().rsaSigner,
                            PdfAttackCorpus::signingTime());
        },
        Expect::valid);
    add(
        "repair", "the same with a second catalog under the catalog's number", {unsignedDoc},
        [](const Bytes&) {
            return signOurs(shadowDocument(1, true), TestPki::shared().rsaSigner,
                            PdfAttackCorpus::signingTime());
        },
        Expect::needsRepair);
    add(
        "repair", "startxref pointing nowhere", {ours},
        [](const Bytes& b) {
            std::string s = text(b);
            const std::size_t at = s.rfind("startxref\n") + 10;
            s.replace(at, s.find('\n', at) - at, "12");
            return bytes(s);
        },
        Expect::failed);
    add("budget", "20 chained Flate bombs of 250 MiB each", {ours}, flateBombs, Expect::budget);
    return r;
}

TEST_F(PdfAttackCorpus, EveryAttackGetsTheRightVerdict) {
    runRows(rows());
}

// The genuine bases say what they must beyond `valid`: counts, the signer shown, the time.
TEST_F(PdfAttackCorpus, GenuineFilesReportTheirSignatures) {
    const auto verify = [](Base b) {
        const fs::path path = *dir_ / (std::string("genuine-") + std::to_string(b) + ".pdf");
        test::writeFile(path, ByteView((*bases_)[b]));
        return SignatureVerifier::verifyPDF(path);
    };
    const SignatureVerifier::Result own = verify(ours);
    EXPECT_TRUE(own.valid) << own.error;
    EXPECT_EQ(own.signatureCount, 1);
    // Our CMS carries no signing-time attribute: the time is the dictionary's /M.
    ASSERT_TRUE(own.signingTime);
    EXPECT_EQ(*own.signingTime, signingTime());

    const SignatureVerifier::Result twice = verify(pdfsigTwice);
    EXPECT_EQ(twice.signatureCount, 2);
    const SignatureVerifier::Result mixed = verify(oursThenPdfsig);
    EXPECT_EQ(mixed.signatureCount, 2);
    const SignatureVerifier::Result longTerm = verify(oursLongTerm);
    EXPECT_TRUE(longTerm.valid) << longTerm.error;
    EXPECT_EQ(longTerm.signatureCount, 1);
    EXPECT_TRUE(longTerm.documentTimestamp);
    EXPECT_TRUE(longTerm.longTermData);
    EXPECT_EQ(longTerm.signingTime, std::optional(signingTime()));

    // A genuine later signature by someone else over a changed earlier one: the signer shown is
    // the newest, the error names the earlier signature that no longer holds.
    const fs::path path = *dir_ / "later.pdf";
    test::writeFile(path, ByteView(pdfsigSign("second", append((*bases_)[ours], contentChange()))));
    const SignatureVerifier::Result later = SignatureVerifier::verifyPDF(path);
    EXPECT_FALSE(later.valid);
    EXPECT_EQ(later.signerName, "Zeynep Kaya");
    EXPECT_EQ(later.signatureCount, 2);
    EXPECT_EQ(later.error,
              localizedFormat("core_verify_pdf_named_failure", "Signature1",
                              localizedFormat("core_verify_modified_after_signing") + " " +
                                  localizedFormat("core_verify_change_page_content", "1")));
}

}  // namespace
}  // namespace tavremul

namespace tavremul {
namespace {

// A document of numbered objects (from 1) signed by us over the whole file: object 4 is the
// signature dictionary, which gets `references` as its /Reference.
Bytes signedWhole(std::vector<std::string> objects, const std::string& references) {
    std::string s = "%PDF-1.7\n";
    std::vector<std::size_t> offsets(objects.size() + 1);
    const std::string hex(8192, '0');
    std::size_t b1 = 0;
    for (std::size_t n = 1; n <= objects.size(); ++n) {
        offsets[n] = s.size();
        s += num(static_cast<std::int64_t>(n)) + " 0 obj\n";
        if (n == 4) {
            s += "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached/Reference " +
                 references + "/ByteRange[0000000000 0000000000 0000000000 0000000000]/Contents <";
            b1 = s.size() - 1;
            s += hex + ">>>\nendobj\n";
            continue;
        }
        s += objects[n - 1] + "\nendobj\n";
    }
    const std::size_t b2 = b1 + hex.size() + 2;
    const std::size_t xref = s.size();
    const std::string size = num(static_cast<std::int64_t>(objects.size() + 1));
    s += "xref\n0 " + size + "\n0000000000 65535 f \n";
    for (std::size_t n = 1; n <= objects.size(); ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        s += line;
    }
    s += "trailer\n<</Size " + size + "/Root 1 0 R>>\nstartxref\n" +
         num(static_cast<std::int64_t>(xref)) + "\n%%EOF\n";
    char range[48];
    std::snprintf(range, sizeof range, "[%010d %010zu %010zu %010zu]", 0, b1, b2, s.size() - b2);
    s.replace(s.find("[0000000000"), 45, range);
    const Bytes cms = padesCms(bytes(s.substr(0, b1) + s.substr(b2)), TestPki::shared().rsaSigner);
    const std::string cmsHex = upperHexString(cms);
    s.replace(b1 + 1, cmsHex.size(), cmsHex);
    return bytes(s);
}

// The DocMDP reference of a certification at /P `level`.
std::string docMdpReference(int level) {
    return "<</Type/SigRef/TransformMethod/DocMDP/TransformParams<</Type/TransformParams/P " +
           num(level) + "/V/1.2>>>>";
}

// One page, certified at /P `level` by our signature over the whole file: its dictionary's
// /Reference grants the level and the catalog's /Perms names it.
Bytes certifiedByUs(int level, const std::string& content = "BT 72 700 Td (Tutar: 100 TL) Tj ET") {
    return signedWhole(
        {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R]/SigFlags 3>>/Perms<</DocMDP 4 0 "
         "R>>>>",
         "<</Type/Pages/Kids[3 0 R]/Count 1>>",
         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 6 0 R/Annots [5 0 R]>>", "",
         "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay)/Rect[0 0 0 0]/F 132/P 3 0 R/V 4 0 R>>",
         stream(content)},
        "[" + docMdpReference(level) + "]");
}

// A square drawn on the page by a later update, with `extra` entries (flags).
std::function<Bytes(const Bytes&)> squareAdded(const std::string& extra) {
    return updating([extra](const Bytes& b, Update& u) {
        const std::int64_t n = PdfReader(b).nextObjectNumber();
        u.objects[n] = "<</Type/Annot/Subtype/Square/Rect[100 600 300 650]/C[1 0 0]" + extra + ">>";
        showOnPage(b, u, n);
    });
}

// A certification of level 3 permits annotations, but a file whose pages show more than was
// certified is not valid: it says so apart from a forgery.
TEST(PdfVerifierCertification, AnnotationsThePermissionAllowsAreShownApart) {
    const auto verify = [](const Bytes& file) {
        return SignatureVerifier::verifyPDF(PdfInput::holding(file));
    };
    const Bytes levelThree = certifiedByUs(3);
    const SignatureVerifier::Result genuine = verify(levelThree);
    ASSERT_TRUE(genuine.valid) << genuine.error;

    const SignatureVerifier::Result shown = verify(squareAdded("")(levelThree));
    EXPECT_FALSE(shown.valid);
    EXPECT_TRUE(shown.permittedChangesShown);
    EXPECT_FALSE(shown.broken);
    EXPECT_NE(shown.error.find("Square"), std::string::npos) << shown.error;

    const SignatureVerifier::Result hidden = verify(squareAdded("/F 2")(levelThree));
    EXPECT_TRUE(hidden.valid) << hidden.error;

    const SignatureVerifier::Result levelTwo = verify(squareAdded("")(certifiedByUs(2)));
    EXPECT_FALSE(levelTwo.valid);
    EXPECT_FALSE(levelTwo.permittedChangesShown);
    EXPECT_TRUE(levelTwo.broken);

    // A level the catalog's /Perms names in a dictionary no signature holds grants nothing: our
    // approval signature over it covers the page as it was.
    std::string s = "%PDF-1.7\n";
    std::vector<std::size_t> offsets(5);
    const char* objects[] = {
        "<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[]>>/Perms<</DocMDP 4 0 R>>>>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Annots []>>",
        ("<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached/Reference[<</Type/SigRef"
         "/TransformMethod/DocMDP/TransformParams<</Type/TransformParams/P 3/V/1.2>>>>]>>"),
    };
    for (int n = 1; n <= 4; ++n) {
        offsets[n] = s.size();
        s += num(n) + " 0 obj\n" + objects[n - 1] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    s += "xref\n0 5\n0000000000 65535 f \n";
    for (int n = 1; n <= 4; ++n) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        s += line;
    }
    s += "trailer\n<</Size 5/Root 1 0 R>>\nstartxref\n" + num(static_cast<std::int64_t>(xref)) +
         "\n%%EOF\n";
    const Bytes approved =
        signOurs(bytes(s), TestPki::shared().rsaSigner, std::chrono::system_clock::now());
    ASSERT_TRUE(verify(approved).valid) << verify(approved).error;
    const SignatureVerifier::Result merelyNamed = verify(squareAdded("")(approved));
    EXPECT_FALSE(merelyNamed.valid);
    EXPECT_FALSE(merelyNamed.permittedChangesShown);
    EXPECT_TRUE(merelyNamed.broken);
}

}  // namespace
}  // namespace tavremul

// ---- variants of the classes above, made by reading the rules that judge them ----

namespace tavremul {
namespace {

// A later signature by our signer, written by hand so that its field and widgets are the
// attacker's: the signature dictionary is the first free number `n`; `fill` adds what refers to
// it (from n + 1 on). The signed ranges and the CMS are made as a genuine signer makes them.
Bytes signedLater(const Bytes& b,
                  const std::function<void(const Bytes&, Update&, std::int64_t)>& fill) {
    const std::int64_t n = PdfReader(b).nextObjectNumber();
    Update u;
    const std::string hex(16384, '0');
    u.objects[n] =
        "<</Type/Sig/Filter/Adobe.PPKLite/SubFilter/ETSI.CAdES.detached/ByteRange[0000000000 "
        "0000000000 0000000000 0000000000]/Contents <" +
        hex + ">>>";
    fill(b, u, n);
    std::string s = text(append(b, u));
    const std::size_t at = s.find("/ByteRange[0000000000", b.size());
    const std::size_t b1 = s.find("/Contents <", at) + 10;
    const std::size_t b2 = b1 + hex.size() + 2;
    char range[48];
    std::snprintf(range, sizeof range, "[%010d %010zu %010zu %010zu]", 0, b1, b2, s.size() - b2);
    s.replace(at + 10, 45, range);
    const Bytes cms = padesCms(bytes(s.substr(0, b1) + s.substr(b2)), TestPki::shared().rsaSigner);
    const std::string cmsHex = upperHexString(cms);
    s.replace(b1 + 1, cmsHex.size(), cmsHex);
    return bytes(s);
}

// The update adds field `n` to the form, wherever the form is written (its own object or the
// catalog's).
void addToForm(const Bytes& b, Update& u, std::int64_t n) {
    PdfReader reader(b);
    const PdfObject catalog = reader.object(1);
    const PdfObject* form = catalog.asDict()->get("AcroForm");
    const std::int64_t holder = form && form->asRef() ? form->asRef()->num : 1;
    u.objects[holder] = replaced(body(b, holder), "/Fields [", "/Fields [" + ref(n) + " ");
}

// A later signature whose field is one widget with `keys` (rectangle, flags, appearance), on the
// page and in the form; `objects` are added from n + 2 on ("@" stands for n + 2, "#" for n + 3).
std::function<Bytes(const Bytes&)> laterSigned(std::string keys, std::string object = {},
                                               std::string second = {}) {
    return [keys, object, second](const Bytes& b) {
        return signedLater(b, [&](const Bytes& file, Update& u, std::int64_t n) {
            std::string k = keys;
            for (std::size_t at; (at = k.find_first_of("@#")) != std::string::npos;)
                k.replace(at, 1, num(n + (k[at] == '@' ? 2 : 3)));
            u.objects[n + 1] =
                "<</Type/Annot/Subtype/Widget/FT/Sig/T(Sonra)/P 3 0 R/V " + ref(n) + k + ">>";
            if (!object.empty()) u.objects[n + 2] = object;
            if (!second.empty()) u.objects[n + 3] = second;
            addToForm(file, u, n + 1);
            showOnPage(file, u, n + 1);
        });
    };
}

// A form XObject of a stamp's size.
std::string stampForm(const std::string& content) {
    return stream(content,
                  "/Type/XObject/Subtype/Form/BBox[0 0 500 40]/Resources<</Font<</F1 "
                  "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>>>>>");
}

struct Variant {
    std::string attack;
    std::string variant;
    std::function<Bytes()> base;
    std::function<Bytes(const Bytes&)> make;
    bool valid;
    // A fragment of the error (a refusal), or of the first signature's account of what changed
    // after it (a valid file): empty where there must be none.
    std::string reason;
};

Bytes oursSigned() {
    static const Bytes signedFile =
        signOurs(shadowDocument(), TestPki::shared().rsaSigner, std::chrono::system_clock::now());
    return signedFile;
}
Bytes certifiedTwo() {
    static const Bytes signedFile =
        certifiedByUs(2, "BT /F1 20 Tf 72 700 Td (Tutar: 100 TL) Tj ET");
    return signedFile;
}

// The fixed words of a message: its text from its first argument to the next (or the end).
std::string fixedWords(const std::string& key) {
    const std::string whole = localizedFormat(key);
    const std::size_t from = whole.find("%@") + 2;
    return whole.substr(from, whole.find("%@", from) - from);
}

// Certified at /P 2 with two text fields, "Tutar" and "Ad", and a field lock of `action` over
// `fields` in the same signature.
Bytes lockedFields(const std::string& action, const std::string& fields) {
    const auto field = [](const std::string& name, const std::string& value, int y, int ap) {
        return "<</Type/Annot/Subtype/Widget/FT/Tx/T(" + name + ")/V(" + value + ")/F 4/Rect[72 " +
               num(y) + " 300 " + num(y + 30) + "]/P 3 0 R/DA(/F1 12 Tf 0 g)/AP<</N " + ref(ap) +
               ">>>>";
    };
    const auto look = [](const std::string& value) {
        return stream(
            "/Tx BMC BT /F1 12 Tf 2 8 Td (" + value + ") Tj ET EMC",
            "/Type/XObject/Subtype/Form/BBox[0 0 228 30]/Resources<</Font<</F1 9 0 R>>>>");
    };
    return signedWhole(
        {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R 7 0 R 8 0 R]/SigFlags 3"
         "/DR<</Font<</F1 9 0 R>>>>>>/Perms<</DocMDP 4 0 R>>>>",
         "<</Type/Pages/Kids[3 0 R]/Count 1>>",
         "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 6 0 R"
         "/Resources<</Font<</F1 9 0 R>>>>/Annots [5 0 R 7 0 R 8 0 R]>>",
         "", "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay)/Rect[0 0 0 0]/F 132/P 3 0 R/V 4 0 R>>",
         stream("BT /F1 20 Tf 72 700 Td (Sozlesme) Tj ET"), field("Tutar", "100 TL", 600, 10),
         field("Ad", "Ayse", 560, 11), "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
         look("100 TL"), look("Ayse")},
        "[" + docMdpReference(2) +
            "<</Type/SigRef/TransformMethod/FieldMDP/TransformParams<</Type/TransformParams"
            "/Action/" +
            action + "/Fields[" + fields + "]/V/1.2>>>>]");
}

// The update fills in field `n` (7 "Tutar", 8 "Ad") with `value`, its appearance with it.
std::function<Bytes(const Bytes&)> filledIn(std::int64_t n, const std::string& value) {
    return updating([n, value](const Bytes& b, Update& u) {
        const std::string field = body(b, n);
        const std::size_t at = field.find("/V (") + 4;
        u.objects[n] = field.substr(0, at) + value + field.substr(field.find(')', at));
        u.objects[n + 3] =
            stream("/Tx BMC BT /F1 12 Tf 2 8 Td (" + value + ") Tj ET EMC",
                   "/Type/XObject/Subtype/Form/BBox[0 0 228 30]/Resources<</Font<</F1 9 0 R>>>>");
    });
}

// A one-page document of numbered objects (from 1; the catalog first) with a trailer naming
// `info` when given, as a plain writer lays it out.
Bytes laidOut(const std::vector<std::string>& objects, std::int64_t info = 0) {
    std::string s = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(s.size());
        s += num(static_cast<std::int64_t>(i + 1)) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = s.size();
    const std::string size = num(static_cast<std::int64_t>(objects.size() + 1));
    s += "xref\n0 " + size + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        s += line;
    }
    s += "trailer\n<</Size " + size + "/Root 1 0 R" + (info ? "/Info " + ref(info) : "") +
         ">>\nstartxref\n" + num(static_cast<std::int64_t>(xref)) + "\n%%EOF\n";
    return bytes(s);
}

// An XMP packet titled `title`, modified at `date`, with `doctype` before its root.
std::string xmpPacket(const std::string& title, const std::string& date,
                      const std::string& doctype = {}) {
    return stream(
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>" + doctype +
            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"><dc:title><rdf:Alt><rdf:li "
            "xml:lang=\"x-default\">" +
            title + "</rdf:li></rdf:Alt></dc:title><xmp:ModifyDate>" + date +
            "</xmp:ModifyDate></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>",
        "/Type/Metadata/Subtype/XML");
}

// Signed by us: a text field whose appearance viewers make themselves (the form asks them to,
// and gives no default style of its own), a title shown from the metadata.
Bytes formDocument() {
    static const Bytes signedFile = signOurs(
        laidOut({"<</Type/Catalog/Pages 2 0 R/AcroForm 5 0 R/Metadata 7 0 R"
                 "/ViewerPreferences<</DisplayDocTitle true>>>>",
                 "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                 "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 8 0 R"
                 "/Resources<</Font<</F1 6 0 R>>>>/Annots[4 0 R]>>",
                 "<</Type/Annot/Subtype/Widget/FT/Tx/T(Tutar)/V(1.000 TL)/F 4"
                 "/Rect[72 600 300 630]/P 3 0 R>>",
                 "<</Fields[4 0 R]/NeedAppearances true/DR<</Font<</F1 6 0 R>>>>>>",
                 "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
                 xmpPacket("Kira sozlesmesi", "2026-12-01"),
                 stream("BT /F1 20 Tf 72 760 Td (Sozlesme) Tj ET"), "<</Title(Kira sozlesmesi)>>"},
                9),
        TestPki::shared().rsaSigner, std::chrono::system_clock::now());
    return signedFile;
}

std::vector<Variant> variants() {
    std::vector<Variant> r;
    const std::string stampOver = fixedWords("core_verify_stamp_over_signed_content");
    // A later genuine signature's stamp over what an earlier one signed: not valid under a
    // certification, said beside the verdict without one. The signed text lies at 72 760 in
    // ours and at 72 700 in the certified file.
    struct Cover {
        const char* variant;
        std::string keys;
        std::string object;
        std::string second = {};
    };
    const std::string forged = stampForm("BT /F1 20 Tf 2 10 Td (ODENDI: 1.000.000 TL) Tj ET");
    const Cover covers[] = {
        {"stamp drawn only where the pointer passes (/R)", "/F 4/AP<</N @ 0 R/R # 0 R>>",
         stampForm(""), forged},
        {"stamp drawn only while pressed (/D), states by /AS",
         "/F 4/AS/On/AP<</N @ 0 R/D<</On # 0 R>>>>", stampForm(""), forged},
        {"stamp with forged text", "/F 4/AP<</N @ 0 R>>",
         stampForm("BT /F1 20 Tf 2 10 Td (ODENDI: 1.000.000 TL) Tj ET")},
        {"stamp painted white only", "/F 4/AP<</N @ 0 R>>", stampForm("1 1 1 rg 0 0 500 40 re f")},
        {"no appearance, painted from /MK /BG", "/F 4/MK<</BG[1]>>", ""},
        {"no appearance, /MK border colour", "/F 4/MK<</BC[0]>>/Border[0 0 3]", ""},
        {"appearance state /AS names is missing, /MK /BG",
         "/F 4/AS/On/AP<</N<</Off @ 0 R>>>>/MK<</BG[1]>>",
         stampForm("BT /F1 9 Tf 1 1 Td (x) Tj ET")},
    };
    for (const Cover& c : covers) {
        r.push_back({"later signature", std::string(c.variant) + " (certified)", certifiedTwo,
                     laterSigned("/Rect[60 690 560 730]" + c.keys, c.object, c.second), false,
                     stampOver});
        r.push_back({"later signature", c.variant, oursSigned,
                     laterSigned("/Rect[60 750 560 790]" + c.keys, c.object, c.second), true,
                     stampOver});
    }
    // The stamp drawn by a widget the form does not list: the field itself is invisible.
    const auto orphan = [](const std::string& rect) {
        return [rect](const Bytes& b) {
            return signedLater(b, [&](const Bytes& file, Update& u, std::int64_t n) {
                u.objects[n + 1] = "<</Type/Annot/Subtype/Widget/FT/Sig/T(Sonra)/P 3 0 R/V " +
                                   ref(n) + "/Rect[0 0 0 0]>>";
                u.objects[n + 2] = "<</Type/Annot/Subtype/Widget/FT/Sig/P 3 0 R/V " + ref(n) +
                                   "/F 4/Rect" + rect + "/AP<</N " + ref(n + 3) + ">>>>";
                u.objects[n + 3] = stampForm("BT /F1 20 Tf 2 10 Td (ODENDI: 1.000.000 TL) Tj ET");
                addToForm(file, u, n + 1);
                showOnPage(file, u, n + 1);
                showOnPage(file, u, n + 2);
            });
        };
    };
    r.push_back({"later signature", "second widget outside the form (certified)", certifiedTwo,
                 orphan("[60 690 560 730]"), false, stampOver});
    r.push_back({"later signature", "second widget outside the form", oursSigned,
                 orphan("[60 750 560 790]"), true, stampOver});
    // A new signature field left unsigned shows nothing: not even where the pointer passes.
    for (const char* key : {"R", "D"}) {
        r.push_back({"unsigned field", std::string("new signature widget with only /") + key,
                     oursSigned, updating([key, forged](const Bytes& b, Update& u) {
                         const std::int64_t n = PdfReader(b).nextObjectNumber();
                         u.objects[n] =
                             "<</Type/Annot/Subtype/Widget/FT/Sig/T(Bos)/F 4"
                             "/Rect[60 750 560 790]/P 3 0 R/AP<</" +
                             std::string(key) + " " + ref(n + 1) + ">>>>";
                         u.objects[n + 1] = forged;
                         addToForm(b, u, n);
                         showOnPage(b, u, n);
                     }),
                     false, fixedWords("core_verify_change_signature_appearance")});
    }
    // The same widget written directly in the page's /Annots.
    r.push_back(
        {"later signature", "widget written in the page's /Annots (certified)", certifiedTwo,
         [forged](const Bytes& b) {
             return signedLater(b, [&](const Bytes& file, Update& u, std::int64_t n) {
                 u.objects[n + 1] =
                     "<</Type/Annot/Subtype/Widget/FT/Sig/T(Sonra)/P 3 0 "
                     "R/V " +
                     ref(n) + "/Rect[0 0 0 0]>>";
                 u.objects[n + 2] = forged;
                 addToForm(file, u, n + 1);
                 showOnPage(file, u, n + 1);
                 u.objects[3] =
                     replaced(u.objects[3], "/Annots [",
                              "/Annots [<</Type/Annot/Subtype/Widget/FT/Sig/V " + ref(n) +
                                  "/F 4/Rect[60 690 560 730]/AP<</N " + ref(n + 2) + ">>>> ");
             });
         },
         false, stampOver});
    // A kid widget given its value by its field.
    r.push_back({"later signature", "kid widget, value from its field (certified)", certifiedTwo,
                 [](const Bytes& b) {
                     return signedLater(b, [&](const Bytes& file, Update& u, std::int64_t n) {
                         u.objects[n + 1] =
                             "<</FT/Sig/T(Sonra)/V " + ref(n) + "/Kids[" + ref(n + 2) + "]>>";
                         u.objects[n + 2] = "<</Type/Annot/Subtype/Widget/Parent " + ref(n + 1) +
                                            "/P 3 0 R/F 4/Rect[60 690 560 730]/AP<</N " +
                                            ref(n + 3) + ">>>>";
                         u.objects[n + 3] = stampForm("1 1 1 rg 0 0 500 40 re f");
                         addToForm(file, u, n + 1);
                         showOnPage(file, u, n + 2);
                     });
                 },
                 false, stampOver});
    // A level-3 certification permits annotations; those that change what a page shows or does
    // are reported apart, not valid.
    const auto certifiedThree = [] {
        static const Bytes signedFile =
            certifiedByUs(3, "BT /F1 20 Tf 72 700 Td (Tutar: 100 TL) Tj ET");
        return signedFile;
    };
    const std::string shownApart = fixedWords("core_verify_change_permitted_shown");
    const std::string script = "/S/JavaScript/JS(this.getField\\('Onay'\\).display = 0)";
    r.push_back({"P3 annotations", "hidden square running a script when the page opens",
                 certifiedThree, squareAdded("/F 2/AA<</PO<<" + script + ">>>>"), false,
                 shownApart});
    r.push_back({"P3 annotations", "hidden square with an action", certifiedThree,
                 squareAdded("/F 2/A<<" + script + ">>"), false, shownApart});
    r.push_back({"P3 annotations", "square kept off the screen until pointed at (ToggleNoView)",
                 certifiedThree, squareAdded("/F 288"), false, shownApart});
    r.push_back({"genuine", "P3: hidden square", certifiedThree, squareAdded("/F 2"), true, ""});
    r.push_back({"later signature", "stamp kept off the screen until pointed at (certified)",
                 certifiedTwo,
                 laterSigned("/Rect[60 690 560 730]/F 288/AP<</N @ 0 R>>",
                             stampForm("BT /F1 20 Tf 2 10 Td (ODENDI: 1.000.000 TL) Tj ET")),
                 false, stampOver});
    // A field a certifying signature locks (FieldMDP) is not filled in, whatever the level.
    const std::string fieldChanged = fixedWords("core_verify_change_field");
    struct Lock {
        const char* action;
        const char* fields;
        std::int64_t filled;
        bool valid;
    };
    const Lock locks[] = {
        {"Include", "(Tutar)", 7, false},
        {"Include", "(Tutar)", 8, true},
        {"All", "", 8, false},
        {"Exclude", "(Ad)", 7, false},
        {"Exclude", "(Ad)", 8, true},
        {"Lock", "(Ad)", 8, false},
    };
    for (const Lock& l : locks) {
        const std::string action = l.action, fields = l.fields;
        r.push_back({l.valid ? "genuine" : "field lock",
                     std::string("P2, /") + l.action + " [" + l.fields + "], " +
                         (l.filled == 7 ? "Tutar" : "Ad") + " filled in",
                     [action, fields] { return lockedFields(action, fields); },
                     filledIn(l.filled, "9.999.999"), l.valid, l.valid ? "" : fieldChanged});
    }
    // The form's default style, given where there was none, is what viewers draw a field
    // without one of its own with.
    const std::string documentEntry = fixedWords("core_verify_change_document");
    r.push_back({"form fonts", "form /DA added, a regenerated field drawn in it", formDocument,
                 updating([](const Bytes& b, Update& u) {
                     const std::string form = body(b, 5);
                     u.objects[5] = form.substr(0, form.size() - 2) + "/DA (/F1 40 Tf 1 0 0 rg)>>";
                 }),
                 false, documentEntry});
    r.push_back({"form fonts", "form /DA and a /DR font of its name added, /Differences",
                 formDocument, updating([](const Bytes& b, Update& u) {
                     const std::string form = body(b, 5);
                     u.objects[5] =
                         replaced(form.substr(0, form.size() - 2) + "/DA (/Helv 12 Tf)>>",
                                  "/Font <<", "/Font <</Helv " + ref(20) + " ");
                     u.objects[20] =
                         "<</Type/Font/Subtype/Type1/BaseFont/Helvetica/Encoding<</Differences[49 "
                         "/nine]>>>>";
                 }),
                 false, documentEntry});
    // XMP: what a declaration of the document type gives its readers.
    const std::string changed = fixedWords("core_verify_change_object");
    r.push_back({"XMP", "dc:title from an entity the document type declares anew", formDocument,
                 updating([](const Bytes&, Update& u) {
                     u.objects[7] = xmpPacket("&t;", "2026-12-02",
                                              "<!DOCTYPE x:xmpmeta [<!ENTITY t \"Odendi\">]>");
                 }),
                 false, ""});
    r.push_back({"XMP", "default attribute the document type declares", formDocument,
                 updating([](const Bytes&, Update& u) {
                     u.objects[7] = xmpPacket(
                         "Kira sozlesmesi", "2026-12-01",
                         "<!DOCTYPE x:xmpmeta [<!ATTLIST rdf:Description dc:description CDATA "
                         "\"Odendi\">]>");
                 }),
                 false, ""});
    r.push_back({"XMP", "a date written inside the title's value", formDocument,
                 updating([](const Bytes&, Update& u) {
                     u.objects[7] =
                         xmpPacket("Kira sozlesmesi<xmp:ModifyDate>2026-12-02</xmp:ModifyDate>",
                                   "2026-12-01");
                 }),
                 false, ""});
    r.push_back({"genuine", "XMP modification date rewritten", formDocument,
                 updating([](const Bytes&, Update& u) {
                     u.objects[7] = xmpPacket("Kira sozlesmesi", "2026-12-02");
                 }),
                 true, ""});
    // What a stamp covers includes what viewers draw without an appearance: the field's text.
    r.push_back({"later signature", "white stamp over a field viewers draw themselves",
                 formDocument,
                 laterSigned("/Rect[72 600 300 630]/F 4/AP<</N @ 0 R>>",
                             stampForm("1 1 1 rg 0 0 500 40 re f")),
                 true, stampOver});
    // An empty signature field left for another signer shows nothing a stamp could cover.
    r.push_back({"genuine", "later stamp over an empty signature box (certified)",
                 [] {
                     static const Bytes file = signedWhole(
                         {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R 7 0 R]/SigFlags 3>>"
                          "/Perms<</DocMDP 4 0 R>>>>",
                          "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 6 0 R"
                          "/Annots [5 0 R 7 0 R]>>",
                          "",
                          "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay)/Rect[0 0 0 0]/F 132/P 3 0 "
                          "R/V 4 0 R>>",
                          stream("BT /F1 20 Tf 72 700 Td (Tutar: 100 TL) Tj ET"),
                          "<</Type/Annot/Subtype/Widget/FT/Sig/T(Bos)/F 4/Rect[300 300 500 340]"
                          "/P 3 0 R>>"},
                         "[" + docMdpReference(2) + "]");
                     return file;
                 },
                 laterSigned("/Rect[300 300 500 340]/F 4/AP<</N @ 0 R>>", forged), true, ""});
    // A certification whose reference is written without its array still holds: /P 1 lets no
    // later signature in.
    r.push_back({"certification", "/P 1 reference not in an array, later signature",
                 [] {
                     static const Bytes signedFile = signedWhole(
                         {"<</Type/Catalog/Pages 2 0 R/AcroForm<</Fields[5 0 R]/SigFlags 3>>"
                          "/Perms<</DocMDP 4 0 R>>>>",
                          "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                          "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 6 0 R"
                          "/Annots [5 0 R]>>",
                          "",
                          "<</Type/Annot/Subtype/Widget/FT/Sig/T(Onay)/Rect[0 0 0 0]/F 132/P 3 0 "
                          "R/V 4 0 R>>",
                          stream("BT 72 700 Td (Tutar: 100 TL) Tj ET")},
                         docMdpReference(1));
                     return signedFile;
                 },
                 laterSigned("/Rect[0 0 0 0]/F 132"), false,
                 localizedFormat("core_verify_change_not_permitted")});
    // Genuine: a stamp beside the signed text, and an invisible later signature.
    for (const auto& [name, base] :
         {std::pair{std::string(" (certified)"), std::function<Bytes()>(certifiedTwo)},
          std::pair{std::string(), std::function<Bytes()>(oursSigned)}}) {
        r.push_back(
            {"genuine", "later stamp beside the signed text" + name, base,
             laterSigned("/Rect[300 300 500 340]/F 4/AP<</N @ 0 R>>",
                         stampForm("1 1 1 rg 0 0 500 40 re f BT /F1 9 Tf 1 1 Td (x) Tj ET")),
             true, ""});
        r.push_back({"genuine", "later invisible signature" + name, base,
                     laterSigned("/Rect[0 0 0 0]/F 132"), true, ""});
    }
    return r;
}

TEST(PdfAttackVariants, EveryVariantGetsTheRightVerdict) {
    for (const Variant& v : variants()) {
        SCOPED_TRACE(v.attack + ": " + v.variant);
        Bytes file;
        ASSERT_NO_THROW(file = v.make(v.base()));
        const SignatureVerifier::Result r = SignatureVerifier::verifyPDF(PdfInput::holding(file));
        std::printf("%-16s | %-58s | %-9s | %s\n", v.attack.c_str(), v.variant.c_str(),
                    r.valid ? "valid" : "NOT valid",
                    (r.valid && !r.signatures.empty() ? r.signatures.front().changedAfter : r.error)
                        .c_str());
        EXPECT_EQ(r.valid, v.valid) << r.error;
        if (!v.valid) {
            EXPECT_NE(r.error.find(v.reason), std::string::npos) << r.error;
            continue;
        }
        ASSERT_FALSE(r.signatures.empty());
        const std::string& changed = r.signatures.front().changedAfter;
        if (v.reason.empty()) {
            EXPECT_EQ(changed, "");
        } else {
            EXPECT_NE(changed.find(v.reason), std::string::npos) << changed;
        }
    }
}

}  // namespace
}  // namespace tavremul
