#pragma once

// Extends a PDF that already carries a PAdES signature with what lets its last signature be
// validated long after signing: the certificates, OCSP answers and CRLs of the signer and of its
// timestamp authority in the document security store (/DSS, with a /VRI entry for the signature)
// and, on request, a document timestamp over the whole file. Each step is one incremental update;
// the input is never changed, and a failure returns nothing at all.
//
// Every call blocks on the network; run it off the interface thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Bytes.h"
#include "signature/TimestampClient.h"
#include "signature/ValidationData.h"

namespace tavremul {

namespace PdfLtv {

struct Result {
    std::string level;  // "B-B", "B-T", "B-LT" or "B-LTA"
    int certificates = 0;
    int ocsp = 0;
    int crl = 0;
    std::vector<std::string> missing;  // localized notes, in the order found
};

// A SHA-256 digest in, a DER timestamp token out; throws on failure.
using Timestamp = std::function<Bytes(ByteView digest)>;

// The extended file and what went in. An empty `timestamp` uses the process-wide timestamp
// source of the CMS signer. Throws SigningError, PdfSyntaxError or DER::DERError.
std::pair<Bytes, Result> add(ByteView input, bool archive, const ValidationData::Network& network,
                             const Timestamp& timestamp = {});

// What a signing reports when add() (or reading or writing around it) failed with `failure`:
// the level the signature reached by itself ("B-T" when `outcome` says its timestamp was added,
// else "B-B"), nothing added, and the one note "core_ltv_add_failed" naming the failure in the
// localized texts of the validation data (never a library's own English).
Result failedResult(const TimestampOutcome& outcome, const std::exception_ptr& failure);

// The decoded /Contents of the file's last signature, placeholder zeros included.
Bytes lastSignatureContents(ByteView pdf);

// The leading DER element of `contents`; DER::DERError when it is not a SEQUENCE held whole.
Bytes trimmedDER(ByteView contents);

// The upper-case hexadecimal SHA-1 of the complete /Contents bytes.
std::string vriKey(ByteView contents);

// One update adding the collected material to /DSS and the VRI entry `vriKey`.
Bytes addDSS(ByteView pdf, const ValidationData& data, const std::string& vriKey);

// One update adding a document timestamp made by `timestamp`.
Bytes addDocumentTimestamp(ByteView pdf, const Timestamp& timestamp);

}  // namespace PdfLtv

}  // namespace tavremul
