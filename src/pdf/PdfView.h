#pragma once

// What a viewer and a printer make of one revision of a PDF file, as values that can be compared
// with another revision's: per page its own entries with the resources, content and everything
// they reach, and its annotations one by one (flags, rectangle, appearance and, for widgets, what
// their field gives them); the form's fields by name; the catalog's behaviour (actions, name
// trees, optional content, permissions, viewer preferences, outlines) and the document title when
// the viewer is asked to show it.
//
// Values are canonical serialisations digested with SHA-256: an object is the same as another
// when it holds the same values, whatever numbers, generations or places the objects it reaches
// have, and whatever order its dictionaries' keys are written in. Every object is digested once
// per reader (an object reached by two paths gives the same digest on both); every visit counts
// against the reader's work budget, so that no structure, however shared or cyclic, costs more
// than the objects it is made of.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf/PdfForm.h"
#include "pdf/PdfObject.h"
#include "pdf/PdfReader.h"

namespace tavremul {

// Thrown when a revision can be read in more than one way on the view's path. Not a PdfSyntaxError:
// the caller reports it as such, never as damage.
class PdfAmbiguous : public Error {
public:
    // A key given twice; a reference whose generation is not the one its object is listed
    // under (readers that match generations read null, others the object).
    enum class Why { repeatedKey, generation };
    PdfAmbiguous(Why why, std::int64_t objectNumber)
        : Error(why == Why::repeatedKey ? "a key given twice" : "another generation",
                "pdf_ambiguous"),
          why_(why),
          objectNumber_(objectNumber) {}
    Why why() const noexcept { return why_; }
    std::int64_t objectNumber() const noexcept { return objectNumber_; }

private:
    Why why_;
    std::int64_t objectNumber_;
};

// What the views of revisions of one file may share while their readers live: each reader's form
// nodes, walked once, and the marks of dictionaries that are judged by their own values alone
// (nothing in them names another object), kept by the dictionary the readers hold. Readers that
// share their unchanged objects (see PdfReader::Options::newer) then judge each such dictionary
// once. A memo must not outlive the readers it was used with.
class PdfView;

class PdfViewMemo {
public:
    PdfViewMemo();
    ~PdfViewMemo();
    PdfViewMemo(const PdfViewMemo&) = delete;
    PdfViewMemo& operator=(const PdfViewMemo&) = delete;

    // PdfForm::nodes(reader), walked on the first call for that reader.
    const std::vector<PdfForm::Node>& nodes(PdfReader& reader);
    // PdfView(reader, this), built on the first call for that reader: the newest revision's
    // view serves the check of every signature. A failure keeps nothing; the next call fails
    // again the same way.
    const PdfView& view(PdfReader& reader);

    struct Impl;  // opaque outside the view's source

private:
    friend class PdfView;
    std::unique_ptr<Impl> impl_;
};

class PdfView {
public:
    // The first 16 bytes of the SHA-256 digest of a canonical text, held in place: a view holds a
    // few of them for each of what may be hundreds of thousands of annotations and fields. The
    // token of nothing is all zeros.
    struct Token {
        std::array<unsigned char, 16> bytes{};
        bool operator==(const Token&) const = default;
        std::string_view text() const {
            return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        }
    };

    // A field's type (/FT) as far as the check tells types apart: text, choice and button fields
    // are filled in, signature fields signed.
    enum class FieldType : std::uint8_t { none, text, choice, button, signature, other };
    static FieldType fieldType(std::string_view name);

    // One annotation of a page.
    struct Annotation {
        Token withoutValue;  // all but /V, /AP, /AS and /M: what filling or signing keeps
        Token value;         // /V, own or given (empty when it has none)
        Token shown;         // /AP, /AS and /M (empty when it has none)
        std::optional<std::int64_t> sig;  // number of the signature dictionary its /V names
        bool widget = false;
        FieldType fieldType = FieldType::none;  // /FT, own or inherited; none for others
        bool visible = false;  // shows or prints something (flags, area, an appearance)
        bool actions = false;  // /A or /AA
        // A button's appearance state (/AS) is the state its value names, or off where the
        // value is another widget's state; always true for other annotations.
        bool stateMatchesValue = true;
        std::uint16_t subtype = 0;  // /Subtype: its place in the view's `subtypes`
        // The dictionary, where all the above is what it holds by itself (it names no other
        // object, names no parent and is given nothing): the same dictionary read by another
        // revision's reader is then the same annotation.
        const PdfDict* source = nullptr;
    };

    struct Page {
        Token token;  // the page without its annotations, with what it inherits
        std::vector<Annotation> annotations;
        // Built against another view: which of that view's annotations of this page this one
        // holds the same at the same place. Those are not in `annotations`.
        std::vector<bool> sameInOther;
    };

    // One node of the field tree.
    struct Field {
        std::string name;
        FieldType type = FieldType::none;
        Token withoutValue;  // as for annotations, without /Kids
        Token value;
        Token shown;
        std::optional<std::int64_t> sig;
        bool actions = false;
        const PdfDict* source = nullptr;  // as for annotations
    };

    // Builds the view of the reader's newest revision. Failures of the reader pass through.
    // Against another view (of another revision of the same file), an annotation or a field the
    // same as the other's at its place is only marked in `sameInOther`, not held: a revision
    // that changed little is then held once, however many fields it has.
    explicit PdfView(PdfReader& reader, PdfViewMemo* memo = nullptr,
                     const PdfView* against = nullptr);

    // The two are alike: each holds or leaves out the same.
    static bool same(const Annotation& a, const Annotation& b) {
        return a.withoutValue == b.withoutValue && a.value == b.value && a.shown == b.shown;
    }
    static bool same(const Field& a, const Field& b) {
        return a.name == b.name && a.withoutValue == b.withoutValue && a.value == b.value &&
               a.shown == b.shown;
    }

    const PdfView* against = nullptr;  // as given; the other view must outlive this one
    std::vector<Page> pages;
    std::vector<Field> fields;
    std::vector<bool> fieldsSameInOther;  // as Page::sameInOther, for the other's fields
    std::vector<std::string> subtypes;    // the annotations' subtypes, "?" (none) first
    // The catalog's entries a viewer acts on, by key; "/Info Title" when the title is shown;
    // "/Encrypt" from the trailer; "/AcroForm <key>" for the form's own entries.
    std::map<std::string, Token> document;
    // The form's default resources by category and name, and whether appearances are to be
    // regenerated.
    std::map<std::string, Token> formResources;
    bool needAppearances = false;
    // The fonts (by their /DR name) that a viewer draws a widget's text with when it makes the
    // widget's appearance itself: under /NeedAppearances, or for a widget without one. A
    // signature widget draws no text.
    std::set<std::string> regeneratedFonts;
    // Such a widget takes the form's default style (/AcroForm /DA): it has no font of its own.
    bool formStyleUsed = false;
    // The shape of the page tree: each node's /Count, as viewers number pages by it.
    Token pageTree;

    // A signature dictionary's claim to certify the document: the /P of each of its /Reference
    // entries with /TransformMethod /DocMDP (a /P that is not the integer 1, 2 or 3 reads as 1;
    // none reads as 2).
    struct DocMdp {
        std::optional<std::int64_t> signature;  // its object number; absent when direct
        bool named = false;                     // the catalog's /Perms /DocMDP names it
        std::vector<int> levels;
    };
    // The catalog's /Perms /DocMDP dictionary first (when there is one), then every other
    // signature dictionary of the form with a DocMDP reference. Only a signature that verified
    // certifies: the caller knows which did.
    std::vector<DocMdp> docMdp;

    // The fields a signature locks (a /Reference entry with /TransformMethod /FieldMDP): all of
    // them, those named, or all but those named; a field named locks its kids too. Only a
    // signature that verified locks: the caller knows which did.
    struct FieldLock {
        std::int64_t signature = 0;  // its object number
        enum class Action : std::uint8_t { all, include, exclude } action = Action::all;
        std::vector<std::string> fields;
        bool locks(std::string_view name) const;
    };
    std::vector<FieldLock> fieldLocks;
};

}  // namespace tavremul
