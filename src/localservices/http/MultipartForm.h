#pragma once

// The "multipart/form-data" body of a request to the local signing API, read into named fields.
// A forgiving, single-pass reader: it keeps the bytes of every part that has a field name,
// ignores everything else in the part headers, and stops quietly at the first thing it cannot
// follow. The body is outside input: the reader never reads past its end and its work is
// linear in the body size. The parts are kept as pieces of the request's body, never copied,
// so that a large upload is held once (and a PIN field can be wiped where it lies).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Bytes.h"
#include "localservices/http/HTTPRequestReader.h"

namespace tavremul {

class MultipartForm {
public:
    // Bodies above this size are refused before any part is read.
    static constexpr std::size_t maxBodyBytes = 67108864;  // 64 MiB

    // Reads the body of `request`. Throws SigningError when the request is not a multipart
    // form or its body is too large; a truncated or malformed body gives the parts read so far.
    explicit MultipartForm(const ServerRequest& request);

    // The same from a Content-Type value and a body (copied).
    MultipartForm(std::string_view contentType, ByteView body);

    // The part's bytes as UTF-8 text (invalid sequences replaced by U+FFFD); absent when the
    // form has no such field. The name is compared without regard to ASCII letter case.
    std::optional<std::string> text(std::string_view name) const;

    // The part's bytes unchanged, or absent.
    std::optional<Bytes> data(std::string_view name) const;

    // The part's bytes where they lie in the body, valid while the form lives; or absent.
    std::optional<ByteView> view(std::string_view name) const;

    // The body the parts lie in.
    const HTTPBody& body() const { return body_; }

    // Field name (ASCII lower case) -> part bytes; a later part with the same name replaces an
    // earlier one.
    const std::map<std::string, ByteView>& parts() const { return parts_; }

    // The boundary named by a Content-Type value, or absent when the value is not a
    // multipart form with a boundary parameter.
    static std::optional<std::string> boundary(std::string_view contentType);

    // The value of the parameter `parameter` (lower case) of the "content-disposition" header
    // in the header text of one part, or absent.
    static std::optional<std::string> dispositionValue(std::string_view headerText,
                                                       std::string_view parameter);

private:
    // Throws when the content type is not a form or the body is too large; else the boundary.
    static std::string accept(std::string_view contentType, std::size_t bodySize);
    void read(const std::string& boundary);
    HTTPBody body_;
    std::map<std::string, ByteView> parts_;
};

}  // namespace tavremul
