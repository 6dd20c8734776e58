/*
 * Finds the stamp font files, checks them with FreeType, and serves metrics and outlines scaled to
 * a font size. The bytes of each weight are looked up once and shared, while each Font constructed
 * from a weight and size opens a face of its own over them. Measurements are taken in font units
 * and multiplied by size over units per em, so no pixel size is set on the face. When no usable
 * file is found the Font stays invalid, and its methods return zero or empty results.
 */
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <array>
#include <mutex>

#include "foundation/AtomicFile.h"
#include "foundation/Localization.h"
#include "pdf/stamp/PdfStamp.h"

namespace tavremul::PdfStamp {

namespace fs = std::filesystem;

namespace {

// Index 0 is regular and 1 is bold, here and in postScriptNames and the cache; the orders must
// agree.
constexpr const char* fileNames[2] = {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"};
constexpr const char* postScriptNames[2] = {"LiberationSans", "LiberationSans-Bold"};

// A FreeType library with one face over font bytes that outlive it.
struct FaceHolder {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    // FT_New_Memory_Face does not copy the buffer, so this reference must outlast the face.
    // Members are destroyed after the destructor body, which has released the face by then.
    std::shared_ptr<const Bytes> data;

    FaceHolder() = default;
    // A copy would hold the same raw handles and release them a second time.
    FaceHolder(const FaceHolder&) = delete;
    FaceHolder& operator=(const FaceHolder&) = delete;
    ~FaceHolder() {
        // The face goes first: FT_Done_FreeType also frees the library's remaining faces, which
        // would leave this handle dangling.
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // Opens the bytes; false unless they hold a scalable face with the wanted PostScript name.
    bool open(std::shared_ptr<const Bytes> bytes, const char* wantedName) {
        data = std::move(bytes);
        if (FT_Init_FreeType(&library) != 0) {
            // Reset so that the destructor does not release a handle that was not created.
            library = nullptr;
            return false;
        }
        if (FT_New_Memory_Face(library, data->data(), static_cast<FT_Long>(data->size()), 0,
                               &face) != 0) {
            face = nullptr;
            return false;
        }
        // The name can be null, so it is tested before the comparison. The units_per_EM test
        // protects the divisions in the metric methods.
        const char* name = FT_Get_Postscript_Name(face);
        return FT_IS_SCALABLE(face) && face->units_per_EM > 0 && name &&
               std::string_view(name) == wantedName;
    }
};

// The folders searched for the stamp fonts: the application's own resources first, then the
// system's copy of the same family.
std::vector<fs::path> fontFolders() {
    return {AppPaths::stringsBundle() / "fonts", "/usr/share/fonts/truetype/liberation2",
            "/usr/share/fonts/truetype/liberation"};
}

// The bytes of the stamp font of one weight, read once per process (null when none is usable).
std::shared_ptr<const Bytes> fontBytes(bool bold) {
    static std::mutex lock;
    // The outer optional says whether the weight was looked up, the inner pointer whether it was
    // found. A failed search is remembered as well, so the folders are not searched again in this
    // process.
    static std::array<std::optional<std::shared_ptr<const Bytes>>, 2> cache;
    const int index = bold ? 1 : 0;
    // Held during the reading too, so threads asking at the same time wait for one search instead
    // of repeating it.
    std::scoped_lock guard(lock);
    if (cache[index]) return *cache[index];
    std::shared_ptr<const Bytes> found;
    for (const auto& folder : fontFolders()) {
        auto bytes = readFileBytes(folder / fileNames[index], 64u << 20);
        if (!bytes) continue;
        auto shared = std::make_shared<const Bytes>(std::move(*bytes));
        // Opened just to test the file, so an unusable one makes the search go on to the next
        // folder. The shared bytes outlive this probe.
        FaceHolder probe;
        if (probe.open(shared, postScriptNames[index])) {
            found = shared;
            break;
        }
    }
    cache[index] = found;
    return found;
}

// The state handed through FreeType's user pointer: the path being built, and the scale and offset
// for each point. At size 10 with 2048 units per em, x = 1024 becomes 5 + dx.
struct Decomposer {
    Path* path;
    double scale;
    double dx;
    double dy;
    bool open = false;

    Point at(const FT_Vector* v) const {
        return {static_cast<double>(v->x) * scale + dx, static_cast<double>(v->y) * scale + dy};
    }
};

int moveTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    // FreeType reports where a contour starts but not where it ends, so each new start closes the
    // contour before it. The last one is closed in outline.
    if (d->open) d->path->close();
    d->path->moveTo(d->at(to));
    d->open = true;
    // Zero lets the decomposition go on; any other value would stop it with an error.
    return 0;
}

int lineTo(const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->path->lineTo(d->at(to));
    return 0;
}

int conicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->path->quadTo(d->at(control), d->at(to));
    return 0;
}

int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* d = static_cast<Decomposer*>(user);
    d->path->cubicTo(d->at(c1), d->at(c2), d->at(to));
    return 0;
}

}  // namespace

// Copies of a Font share this object and its face. FT_Load_Glyph overwrites the face's one glyph
// slot, so copies must not load glyphs from several threads at once.
struct Font::Impl {
    FaceHolder holder;
    FT_Face face() const { return holder.face; }
    double unitsPerEm() const { return static_cast<double>(holder.face->units_per_EM); }
};

Font::Font(bool bold, double size) : size_(size) {
    auto bytes = fontBytes(bold);
    if (!bytes) return;
    auto impl = std::make_shared<Impl>();
    if (impl->holder.open(bytes, postScriptNames[bold ? 1 : 0])) impl_ = std::move(impl);
}

Font::~Font() = default;
Font::Font(const Font&) = default;
Font& Font::operator=(const Font&) = default;

bool Font::valid() const {
    return impl_ != nullptr;
}

std::string Font::postScriptName() const {
    if (!impl_) return {};
    const char* name = FT_Get_Postscript_Name(impl_->face());
    return name ? name : "";
}

double Font::ascent() const {
    if (!impl_) return 0;
    return static_cast<double>(impl_->face()->ascender) * size_ / impl_->unitsPerEm();
}

double Font::descent() const {
    if (!impl_) return 0;
    // FreeType gives the descender as negative below the baseline; the sign is turned so that
    // descent is a positive depth.
    return -static_cast<double>(impl_->face()->descender) * size_ / impl_->unitsPerEm();
}

unsigned Font::glyph(char32_t codePoint) const {
    if (!impl_) return 0;
    // FreeType answers 0, the missing-glyph index, for a character the font lacks.
    return FT_Get_Char_Index(impl_->face(), static_cast<FT_ULong>(codePoint));
}

double Font::advance(unsigned glyph) const {
    if (!impl_) return 0;
    FT_Fixed units = 0;
    // With FT_LOAD_NO_SCALE the advance comes in font units, not in 16.16 fixed point, so it needs
    // no shift: 1024 units of 2048 at size 10 give 5.
    if (FT_Get_Advance(impl_->face(), glyph, FT_LOAD_NO_SCALE, &units) != 0) return 0;
    return static_cast<double>(units) * size_ / impl_->unitsPerEm();
}

double Font::kerning(unsigned left, unsigned right) const {
    if (!impl_ || !FT_HAS_KERNING(impl_->face())) return 0;
    FT_Vector delta{};
    // Unscaled kerning is in font units as well; a negative result draws the pair closer together.
    if (FT_Get_Kerning(impl_->face(), left, right, FT_KERNING_UNSCALED, &delta) != 0) return 0;
    return static_cast<double>(delta.x) * size_ / impl_->unitsPerEm();
}

Path Font::outline(unsigned glyph, double dx, double dy) const {
    Path path;
    if (!impl_) return path;
    FT_Face face = impl_->face();
    // Unscaled and unhinted: the design outline, scaled here without grid fitting.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return path;
    // A glyph without points, such as a space, gives an empty path; its width still comes from
    // advance.
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || face->glyph->outline.n_points == 0)
        return path;
    FT_Outline_Funcs funcs{};
    funcs.move_to = moveTo;
    funcs.line_to = lineTo;
    funcs.conic_to = conicTo;
    funcs.cubic_to = cubicTo;
    Decomposer d{&path, size_ / impl_->unitsPerEm(), dx, dy};
    // A half-built path is dropped, so the caller gets the whole glyph or nothing.
    if (FT_Outline_Decompose(&face->glyph->outline, &funcs, &d) != 0) return Path{};
    if (d.open) path.close();
    return path;
}

Font font(bool bold, double size) {
    return Font(bold, size);
}

}  // namespace tavremul::PdfStamp
