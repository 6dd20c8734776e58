// Prepares a signature update (visible stamp, hand-drawn image on every page) over arbitrary
// bytes. Unreadable input must end in SigningError; readable input must give a file that starts
// with the input and has consistent byte ranges, that opens again with the same pages, and that
// takes a second signature the same way (damaged inputs included: nothing is ever written that
// cannot be read back).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pdf/PdfIncremental.h"
#include "pdf/PdfReader.h"
#include "signature/SigningError.h"

using namespace tavremul;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    PdfIncremental::Request request;
    request.signerName = "Fuzz";
    request.stampContent = Bytes{'q', ' ', 'Q', '\n'};
    request.appearance.handSignature = true;
    request.appearance.handPage = SignatureAppearance::HandPageChoice::all;
    PdfStamp::HandImage hand;
    hand.width = 2;
    hand.height = 1;
    hand.rgb = Bytes(6, 0);
    hand.alpha = Bytes(2, 255);
    request.handImage = hand;
    PdfIncremental::PreparedPdf prepared;
    std::size_t pages = 0;
    try {
        PdfReader reader(input);
        pages = reader.pages().size();
        prepared = PdfIncremental::prepare(input, request);
    } catch (const PdfSyntaxError&) {
        return 0;
    } catch (const SigningError&) {
        return 0;
    }
    for (int round = 0; round < 2; ++round) {
        const auto& out = prepared.data;
        const auto [zero, a, b, t] = prepared.byteRange;
        if (round == 0 &&
            (out.size() <= size || !std::equal(input.begin(), input.end(), out.begin())))
            std::abort();
        if (zero != 0 || b != a + 32770 || static_cast<std::size_t>(b + t) != out.size())
            std::abort();
        if (out[static_cast<std::size_t>(a)] != '<' || out[static_cast<std::size_t>(b - 1)] != '>')
            std::abort();
        const Bytes filled = std::move(prepared).filled(Bytes(100, 0xAB));
        try {
            PdfReader again(filled);
            if (again.pages().size() != pages) std::abort();
        } catch (const PdfSyntaxError&) {
            std::abort();
        }
        if (round == 1) break;
        try {
            prepared = PdfIncremental::prepare(filled, request);
        } catch (const SigningError&) {
            std::abort();  // a file we signed is refused a second signature
        }
    }
    return 0;
}
