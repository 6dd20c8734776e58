#pragma once

// Copies pages of one loaded document into another (merge, split, scale to A4). Every object a
// copied page uses comes along once, under a new number of the target, however many pages share
// it. What belongs to the source document as a whole stays behind: its catalog and page tree
// become null where a copied object refers to them, and so do its pages that are not copied.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/core/PdfRewrite.h"

namespace tavremul {

class PdfPageCopy {
public:
    // What every copy out of one source needs to know of it as a whole: its page tree, its
    // bookmarks with the page each leads to, and its form's tree. Made once, it serves any number
    // of copies (the parts of a split), so that each costs what its own pages reach, not the
    // whole document. It must not outlive the source, nor see the source change.
    class SourceIndex {
    public:
        explicit SourceIndex(PdfRewrite& source);
        // A node of the form's field tree (a field or a widget below one).
        bool formNode(std::int64_t num) const {
            return topFields.contains(num) || fieldParents.contains(num);
        }

        struct OutlineItem {
            PdfRef ref;
            int parent = -1;                   // index of the item above, -1 at the top
            std::vector<int> kids;             // in their order
            std::optional<std::int64_t> page;  // the source page it leads to
            PdfObject dest;                    // that destination, explicit
            bool toPage = false;               // leads (or means to lead) to a page, not elsewhere
        };
        // The catalog, the page tree's nodes and its pages: null in a copy unless chosen.
        std::unordered_set<std::int64_t> structure;
        std::vector<OutlineItem> outline;  // walked in order; the top items have parent -1
        std::vector<int> outlineTop;
        std::unordered_map<std::int64_t, std::vector<int>> outlineByPage;
        // The form's field tree: each node's parents (by number) and its place among their kids,
        // and the order of the top-level fields.
        struct FieldLink {
            std::int64_t parent;
            std::size_t position;
        };
        std::unordered_map<std::int64_t, std::vector<FieldLink>> fieldParents;
        std::unordered_map<std::int64_t, std::size_t> topFields;  // number -> place in /Fields
    };

    // `pages` are the indexes of the source pages that will be copied whole (appendPages);
    // references to them lead to the copies. `index`, when given, is the source's (see
    // SourceIndex); else the copy makes its own.
    PdfPageCopy(PdfRewrite& target, PdfRewrite& source, const std::vector<std::size_t>& pages,
                const SourceIndex* index = nullptr);

    // Appends the chosen pages to the target's page tree in the given order, each with its
    // inherited media box, crop box, rotation and resources made its own. Article beads (/B)
    // are left behind.
    void appendPages();

    // The source page as a form XObject of the target: its content, its resources and its
    // transparency group, the media box as bounding box; annotations are left behind. Several
    // content streams are joined, which needs their filters decoded: a filter the engine cannot
    // decode fails with PdfSyntaxError.
    PdfRef pageAsForm(std::size_t index);

    // The target object number the chosen source page `index` is copied to (a page that
    // appendPages does not write must be written there by the caller).
    PdfRef targetPage(std::size_t index) const;

    // A value of the source with its references carried over to the target.
    PdfObject copy(const PdfObject& value);
    // The same, with every object it leads to already written into the target.
    PdfObject copyWhole(const PdfObject& value) {
        PdfObject out = copy(value);
        drain();
        return out;
    }

    // For a target written as the work goes on (PdfRewrite::beginOutput), once the caller is
    // done changing them: writes what the copies since the last call brought along, but the
    // form's nodes (copyForm may still change them), and the objects the caller `made` for the
    // page (a chosen page the source's form also lists excepted), and takes them out of the
    // target's table. Does nothing for a target written at the end.
    void releaseFinished(const std::vector<PdfRef>& made = {});

    // Moves a bookmark's explicit destination, already copied to the target, to where the
    // chosen source page `index` now stands on its target page (for pages drawn anew rather than
    // copied whole).
    using PlaceDestination = std::function<PdfObject(std::size_t index, PdfObject destination)>;

    // After the copied pages are written (appendPages, or each targetPage by the caller): the
    // source's bookmarks that lead into the copied pages (with their parents, and, when every
    // page was copied, those that lead elsewhere too, such as a web link) go to the end of the
    // target's outline, named destinations made explicit, each moved by `place` when given.
    void copyOutline(const PlaceDestination& place = {});
    // After appendPages: the source's form fields whose widgets sit on the copied pages join the
    // target's form. A top-level name the target's form already has gets "+1", "+2" ... so that
    // two fields never become one.
    void copyForm();

private:
    // Which bookmarks a copy keeps: those that lead to its pages, those above them and, when
    // every page is copied, those that lead elsewhere (a web link).
    std::vector<bool> keptOutlineItems() const;
    // The copy of the kept bookmark `item` and, first, of its kept items below.
    PdfRef copyOutlineItem(int item, const std::vector<bool>& kept, const PlaceDestination& place);
    std::int64_t targetNumber(std::int64_t sourceNumber);
    // Copies the pending objects into the target.
    void drain();

    PdfRewrite& target_;
    PdfRewrite& source_;
    std::unique_ptr<SourceIndex> ownIndex_;
    const SourceIndex* index_;
    std::vector<std::size_t> chosen_;
    // Their object numbers, each with its index among the source's pages.
    std::unordered_map<std::int64_t, std::size_t> chosenPages_;
    // Source number to target number; nullopt: the reference becomes null.
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> numbers_;
    std::vector<std::pair<std::int64_t, std::int64_t>> pending_;
    // The target numbers of the chosen pages, each with its source number.
    std::unordered_map<std::int64_t, std::int64_t> chosenTargets_;
    // Copied since the last releaseFinished, but the form's nodes (a target written ahead only).
    std::vector<std::int64_t> finished_;
};

}  // namespace tavremul
