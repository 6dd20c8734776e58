// Fuzzes the multipart form reader: the first line of the input is the Content-Type value, the
// rest the body. Reading must never crash or read outside the body, a refusal is only ever the
// reader's own error for a reason it names, and every stored part is a piece of the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "localservices/http/MultipartForm.h"
#include "signature/SigningError.h"

using tavremul::ByteView;
using tavremul::MultipartForm;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = input.find('\n');
    const std::string_view contentType =
        lineEnd == std::string_view::npos ? input : input.substr(0, lineEnd);
    const ByteView body = lineEnd == std::string_view::npos
                              ? ByteView()
                              : ByteView(data + lineEnd + 1, size - lineEnd - 1);
    try {
        const MultipartForm form(contentType, body);
        const auto boundary = MultipartForm::boundary(contentType);
        check(boundary.has_value());
        const std::string_view whole(reinterpret_cast<const char*>(body.data()), body.size());
        for (const auto& [name, bytes] : form.parts()) {
            check(bytes.size() + 2 <= body.size());
            const std::string_view part(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            // The stored bytes are a piece of the body.
            check(whole.find(part) != std::string_view::npos);
            check(form.data(name).has_value());
            check(form.text(name).has_value());
        }
    } catch (const tavremul::SigningError&) {
        check(!MultipartForm::boundary(contentType).has_value() ||
              body.size() > MultipartForm::maxBodyBytes);
    }
    return 0;
}
