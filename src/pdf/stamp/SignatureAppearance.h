#pragma once

// How signed PDF files look: whether and where the visible stamp is drawn, whether it carries a
// QR code, and whether a hand-drawn signature image is placed on the pages. Stored as
// "imza-gorunumu.json" in the support folder; the image itself is "el-imza.png" beside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Bytes.h"

namespace tavremul {

struct SignatureAppearance {
    enum class PageChoice { last = 0, first = 1, number = 2 };
    enum class HandPageChoice { last = 0, first = 1, all = 2 };
    enum class HandPosition {
        bottomRight = 0,
        bottomLeft = 1,
        topRight = 2,
        topLeft = 3,
        center = 4
    };

    // The stamp's left and top edges, measured from the page's left and top edges, in points.
    struct Origin {
        double x = 0;
        double y = 0;
        friend bool operator==(const Origin&, const Origin&) = default;
    };

    static constexpr double stampWidth = 268;
    static constexpr double stampHeight = 74;

    bool visible = true;                             // "Gorunur"
    bool qrCode = true;                              // "Karekod"
    PageChoice page = PageChoice::last;              // "Sayfa"
    int pageNumber = 1;                              // "SayfaNo", from 1, when page is number
    double x = 36.0 / 595.0;                         // "X": left edge / page width
    double y = 30.0 / 842.0;                         // "Y": top edge / page height, from the top
    bool handSignature = false;                      // "ElImza"
    HandPageChoice handPage = HandPageChoice::last;  // "ElSayfa"
    HandPosition handPosition = HandPosition::bottomRight;  // "ElKonum"

    friend bool operator==(const SignatureAppearance&, const SignatureAppearance&) = default;

    // The stored settings. Never fails: no file gives the defaults silently; a file that cannot
    // be decoded gives the defaults and one line on standard error, and is left as it is.
    static SignatureAppearance load();

    // Writes all nine keys atomically, creating the support folder when needed. Throws
    // std::filesystem::filesystem_error when the folder or the file cannot be written.
    void save() const;

    // The zero-based indexes of the pages that get the hand-drawn image.
    std::vector<int> handPages(int pageCount) const;

    // Where the stamp box goes on a page of the given size, kept wholly on the page (pinned to
    // the left or top edge when the page is smaller than the box).
    Origin stampOrigin(double pageWidth, double pageHeight) const;

    // The JSON encoding with all nine keys, and its decoding from any subset of them. decode
    // throws Error (code "appearance_settings_malformed"), with a description, for malformed
    // JSON, a value of the wrong type or a choice outside its cases.
    std::string encode() const;
    static SignatureAppearance decode(std::string_view json);

    static std::filesystem::path fileURL();
    static std::filesystem::path handSignatureURL();

    // Stores or removes the hand-drawn signature (PNG bytes). Throw
    // std::filesystem::filesystem_error; removing a file that is not there succeeds.
    static void saveHandSignature(ByteView png);
    static void deleteHandSignature();
};

}  // namespace tavremul
