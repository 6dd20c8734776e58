#pragma once

// The whole-file PDF rewriter of the document tools. The tools that change objects (rotate,
// metadata, page numbers, watermark, signature field) do not append an incremental update: they
// load every object the document still uses into an object table (stream data stays in the file
// until it is copied into the output), change or add objects there, and write a complete new
// single-section file with a classic cross-reference table. Object
// streams, cross-reference streams, linearization data and earlier revisions are not reachable
// from the catalog and are left behind.
//
// The tools that move or redraw whole pages (merge, split, scale to A4) build a new document
// from a blank one and copy pages into it (PdfPageCopy).
//
// One instance serves one job on one thread. Calling order: load, then any number of overlay,
// addExtGState, add and direct edits of `objects` (through dict() and store()), then one write.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/Bytes.h"
#include "pdf/PdfInput.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"

namespace tavremul {

class PdfFileWriter;

class PdfRewrite {
public:
    // What a load failure names in its "core_pdf_parse_failed" message: the reader's error
    // text, or the file's name (the tools that take several files say which one failed). An
    // encrypted file says "Encrypt" either way.
    enum class FailureText { syntaxError, fileName };

    // Reads the file and collects every object reachable from the catalog and the document
    // information. A file that cannot be read: the file system's error. An encrypted file:
    // ToolError "tools_err_encrypted" (the tools change no encrypted file). A file that cannot be
    // read as a PDF, or one whose reachable objects do not load: ToolError
    // "core_pdf_parse_failed".
    //
    // What is loaded is already fit to be written again: a damaged page tree (a loop, a page
    // reached twice, a wrong /Count) is rebuilt as one flat node over the pages the reader found,
    // and every signed signature field is taken out (see removedSignatures), since nothing the
    // tools write can keep a signature's bytes matching.
    explicit PdfRewrite(const std::filesystem::path& file,
                        FailureText failure = FailureText::syntaxError);
    // The same over bytes already in memory (the failure text is then always the reader's).
    static PdfRewrite fromBytes(Bytes bytes);
    // A new document with a catalog and an empty page tree and no source.
    static PdfRewrite blank(std::string version = "1.4");

    PdfRewrite(PdfRewrite&&) noexcept;
    PdfRewrite& operator=(PdfRewrite&&) noexcept;
    ~PdfRewrite();

    // The object table: the written file holds exactly these objects, with these generations.
    std::map<std::int64_t, PdfObject> objects;
    std::map<std::int64_t, std::int64_t> generations;
    // Where the data of a stream still lies in its source file.
    struct StoredData {
        PdfInput input;
        std::int64_t start = 0;
        std::int64_t length = 0;
    };
    // The source's streams are loaded without their data, which stays in the file (so that a
    // document of any size costs the memory of its structure only): their object in the table
    // holds the dictionary and no data, and this says where the data is. It is copied from there
    // when the file is written, and resolve() and streamData() read it. An entry counts only as
    // long as the table holds a stream without data under that number: an object stored anew
    // in its place (with data of its own, or no stream) leaves it behind.
    std::unordered_map<std::int64_t, StoredData> storedData;
    PdfRef rootRef;
    std::optional<PdfRef> infoRef;      // the trailer's /Info when it is a reference
    std::optional<PdfDict> inlineInfo;  // the trailer's /Info when it is a direct dictionary
    // The pages as loaded, in document order. A snapshot: its `ref`, `mediaBox` and inherited
    // `resources` are used as they are, a page's current dictionary always comes from dict().
    // `dict` is left empty, and `resources` is set only where the page has none of its own.
    std::vector<PdfReader::Page> pages;
    std::int64_t nextNumber = 1;
    std::string version = "1.4";
    std::optional<PdfObject> id;  // the trailer's /ID, resolved
    // How many signed signature fields the load took out. Their fields and widgets are gone;
    // what a visible widget drew stays on its page as plain content, so the page looks as it did.
    std::size_t removedSignatures = 0;
    // The page tree was damaged and has been rebuilt.
    bool rebuiltPageTree = false;

    // The reader over the source (absent for a blank document).
    PdfReader* reader() { return reader_.get(); }

    // The dictionary of the table's object with that number (a stream's dictionary), else an
    // empty one. The generation is not compared.
    PdfDict dict(PdfRef ref) const;
    // Stores a dictionary back under the object's number; a stream keeps its data.
    void store(PdfRef ref, PdfDict dict);
    // Stores the object under the next number with generation 0.
    PdfRef add(PdfObject object);
    // Where the data of the table's stream with that number lies in its source; nullptr when
    // the table holds it (or holds no stream there).
    const StoredData* stored(std::int64_t num) const;
    // The data of the table's stream with that number, read from the source when it is there;
    // empty when there is no stream.
    Bytes streamData(std::int64_t num) const;

    // Follows references through the table, at most 32 times; absent, missing or still a
    // reference after that gives null. A stream comes with its data.
    PdfObject resolve(const PdfObject* object) const;
    PdfObject resolve(const PdfObject& object) const { return resolve(&object); }

    // The effective /Rotate of the page (own or inherited), 0 to 359.
    int rotation(const PdfReader::Page& page) const;
    // The visible width and height of the page: the media box, turned for 90 and 270.
    std::array<double, 2> visibleSize(const PdfReader::Page& page) const;
    // The matrix [a b c d e f] that maps upright visible coordinates onto the page's user space.
    std::array<double, 6> uprightMatrix(const PdfReader::Page& page) const;

    // A number as the tools write it: an integer when it is a whole number of moderate size, a
    // real otherwise; and a rectangle [x1 y1 x2 y2] of such numbers.
    static PdfObject number(double v);
    static PdfObject box(const std::array<double, 4>& box);
    // The higher of two header versions compared as decimal numbers: `version` itself unless
    // `minimum` is above it.
    static std::string higherVersion(const std::string& version, const std::string& minimum);

    // The typographic width in points of the text in the stamp font.
    static double width(std::string_view text, bool bold, double size);

    // Adds content drawn over the page. `draw` gets the visible width and height and returns
    // content-stream operators in upright visible coordinates (origin at the visible lower-left
    // corner). The page's own content is wrapped in q/Q so it cannot leak a changed graphics
    // state into the overlay.
    void overlay(const PdfReader::Page& page,
                 const std::function<std::string(double width, double height)>& draw);
    // Adds a graphics state with that fill and stroke opacity to the page's own resources
    // (a shared resources dictionary is copied into the page) and returns its name. Raises the
    // version to 1.4 when it is below.
    std::string addExtGState(const PdfReader::Page& page, double alpha);

    // Removes every object no longer reachable from the catalog and the information dictionary.
    void dropUnreachable();

    // The page tree of a blank document: adds a page at its end, or a page object made
    // elsewhere (its /Parent is set here).
    PdfRef addPage(const std::array<double, 4>& mediaBox, PdfDict resources, Bytes content);
    void appendPage(PdfRef page);
    PdfRef pageTreeRef() const;
    std::size_t pageTreeCount() const;

    // Writing while the work goes on (merge): the output to become `target` is begun now, and
    // each object handed to release() goes into it at once and leaves the table, so that the
    // table holds only what may still change. write() then adds what the table still holds and
    // must name the same target (writeToFreeName() the same folder, base and extension); bytes()
    // is not for such a document.
    // The header names `version` as it is now. What a released object refers to counts as
    // reachable for dropUnreachable().
    void beginOutput(const std::filesystem::path& target);
    bool writingAhead() const { return output_ != nullptr; }
    // Writes the table's object with that number now and takes it out of the table (a number
    // the table does not hold is left alone).
    void release(std::int64_t num);

    // Writes the whole document to `target`, replacing it atomically.
    void write(const std::filesystem::path& target) const;
    // Writes the whole document into `folder` as base+ext, or base(2)+ext and so on when that
    // is taken (never replacing a file). Returns the location.
    // With `deferSync` the file is not waited for on the disk (see TemporaryOutput::syncAll).
    std::filesystem::path writeToFreeName(const std::filesystem::path& folder,
                                          const std::string& base, const std::string& ext,
                                          bool deferSync = false) const;
    // The whole file in memory.
    Bytes bytes() const;

    // The references inside an object, depth first (dictionary values in key order, array
    // elements in order; stream data is not looked into).
    static std::vector<PdfRef> refs(const PdfObject& object);

private:
    PdfRewrite();
    void load(PdfInput input);
    // Returns the largest object number (within the format's limit) that anything refers to.
    std::int64_t collect();
    // Whether the page tree in the table leads exactly to `pages`, each node once, every kid's
    // /Parent pointing back and every /Count right.
    bool pageTreeSound() const;
    void rebuildPageTree();
    std::size_t dropSignatures();
    // Draws a widget's normal appearance into its page's content, where the viewer showed it.
    void flattenWidget(const PdfReader::Page& page, const PdfDict& widget);
    template <typename Writer>
    void writeTo(Writer& writer) const;
    PdfDict trailerEntries() const;

    std::unique_ptr<PdfReader> reader_;
    // Begun by beginOutput(); its target; the table's objects that released ones refer to.
    std::unique_ptr<PdfFileWriter> output_;
    std::filesystem::path outputTarget_;
    std::unordered_set<std::int64_t> pinned_;
};

}  // namespace tavremul
