/*
 * Turns DER-encoded X.500 Names and certificate serial numbers into text. A Name is split into its
 * RDNs, then into attributes, then into type and value; the value is decoded by its string tag,
 * and the type is looked up in a fixed table of short keys. The common name lookup falls back on
 * the full distinguished name when the Name has no CN. Structural errors surface as DER::DERError,
 * whereas undecodable characters are replaced.
 */
#include "foundation/X500.h"

#include <algorithm>

#include "foundation/Oids.h"
#include "foundation/Utf8.h"
#include "foundation/X509Cert.h"

namespace tavremul::X500 {

namespace {

[[noreturn]] void malformed() {
    throw DER::DERError();
}

// RDNSequence -> RDN (SET) -> AttributeTypeAndValue: the elements of every attribute, in
// encoded order. Every failing split is malformed.
std::vector<std::vector<DER::Node>> attributes(ByteView name) {
    // The result is flat: attributes sharing one multi-valued RDN are no longer distinguishable
    // from those in separate RDNs.
    std::vector<std::vector<DER::Node>> out;
    for (const DER::Node& rdn : DER::parseAll(DER::parse(name).content))
        for (const DER::Node& attribute : DER::parseAll(rdn.content))
            out.push_back(DER::parseAll(attribute.content));
    return out;
}

// Inner quotes are doubled, so A "B" becomes "A ""B""" with the outer quotes added. The emptiness
// test guards front() and back().
std::string quoted(std::string value) {
    const bool needs = value.find_first_of(",+\"") != std::string::npos ||
                       (!value.empty() && (value.front() == ' ' || value.back() == ' '));
    if (!needs) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

// dotNetString() writes a type that has no row here as "OID." followed by its dotted identifier.
const std::map<std::string, std::string>& shortNames() {
    static const std::map<std::string, std::string> table{
        {Oid::commonName, "CN"},
        {Oid::countryName, "C"},
        {Oid::localityName, "L"},
        {Oid::stateOrProvinceName, "S"},
        {Oid::organizationName, "O"},
        {Oid::organizationalUnitName, "OU"},
        {Oid::serialNumber, "SERIALNUMBER"},
        {Oid::surname, "SN"},
        {Oid::givenName, "G"},
        {Oid::title, "T"},
        {Oid::streetAddress, "STREET"},
        {Oid::emailAddress, "E"},
        {Oid::domainComponent, "DC"},
        {Oid::organizationIdentifier, "OID.2.5.4.97"},
    };
    return table;
}

std::string string(const DER::Node& node) {
    const Bytes& c = node.content;
    if (node.tag == 0x14) {  // T61String, read as ISO 8859-1
        std::string out;
        // Two bytes per octet is the upper bound: 0xFC is U+00FC, which becomes C3 BC.
        out.reserve(c.size() * 2);
        for (std::uint8_t b : c) utf8::append(out, b);
        return out;
    }
    if (node.tag == 0x1E) {  // BMPString, UTF-16 big-endian
        std::string out;
        // The division drops an odd trailing byte, so the index 2 * i + 1 stays inside the
        // content.
        const std::size_t units = c.size() / 2;
        for (std::size_t i = 0; i < units; ++i) {
            const std::uint32_t u = (std::uint32_t(c[2 * i]) << 8) | c[2 * i + 1];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
                const std::uint32_t v = (std::uint32_t(c[2 * i + 2]) << 8) | c[2 * i + 3];
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra
                    // increment then skips the low half.
                    utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // An unpaired high surrogate is replaced alone; the unit after it is still read in its
            // own right.
            utf8::append(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
        }
        return out;
    }
    return DER::utf8Text(c);
}

std::string commonName(ByteView name) {
    // Walks the Name itself instead of using attributes(), so that the contents of RDNs after the
    // one holding the CN are not split and cannot make the call fail.
    for (const DER::Node& rdn : DER::parseAll(DER::parse(name).content)) {
        for (const DER::Node& attribute : DER::parseAll(rdn.content)) {
            const std::vector<DER::Node> parts = DER::parseAll(attribute.content);
            if (parts.empty()) malformed();
            if (parts[0].oidString() != Oid::commonName) continue;
            if (parts.size() < 2) malformed();
            return string(parts[1]);
        }
    }
    // Only the fallback is guarded; errors from the walk above reach the caller. The fallback can
    // still fail where the walk did not: a non-CN attribute without a value passes above but is
    // malformed for dotNetString().
    try {
        return dotNetString(name);
    } catch (const DER::DERError&) {
        return {};
    }
}

std::string dotNetString(ByteView name) {
    std::vector<std::string> entries;
    for (const std::vector<DER::Node>& parts : attributes(name)) {
        if (parts.size() < 2) malformed();
        const std::string type = parts[0].oidString().value_or(std::string());
        const auto& names = shortNames();
        auto it = names.find(type);
        std::string entry = it != names.end() ? it->second : "OID." + type;
        entry += '=';
        entry += quoted(string(parts[1]));
        entries.push_back(std::move(entry));
    }
    std::string out;
    // Encoded order C, O, CN comes out as CN, O, C. Every entry holds at least "=", so an empty
    // `out` reliably marks the first one.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!out.empty()) out += ", ";
        out += *it;
    }
    return out;
}

std::string decimalSerial(ByteView certificate) {
    const DER::Node serial = DER::parse(CertificateFields(certificate).serialRaw);
    // Dropping leading zeros also removes the DER sign octet: 00 FF reads as 255. A serial of zero
    // leaves nothing and is answered below.
    Bytes number(std::find_if(serial.content.begin(), serial.content.end(),
                              [](std::uint8_t b) { return b != 0; }),
                 serial.content.end());
    if (number.empty()) return "0";
    std::string digits;
    // Each pass yields the lowest remaining digit. For 01 00 (256) the quotients are 25, 2 and
    // nothing, the digits 6, 5, 2, and the final reversal gives "256".
    while (!number.empty()) {
        // One long division by 10; the quotient keeps no leading zero octets.
        Bytes quotient;
        quotient.reserve(number.size());
        unsigned remainder = 0;
        for (std::uint8_t b : number) {
            const unsigned value = remainder * 256 + b;
            // The remainder is at most 9, so value is at most 9 * 256 + 255 = 2559 and the
            // quotient, at most 255, fits one octet.
            const auto q = static_cast<std::uint8_t>(value / 10);
            remainder = value % 10;
            if (!quotient.empty() || q != 0) quotient.push_back(q);
        }
        digits.push_back(static_cast<char>('0' + remainder));
        number = std::move(quotient);
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace tavremul::X500
