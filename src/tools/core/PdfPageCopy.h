#pragma once

// Copies pages of one loaded document into another (merge, split, scale to A4). Every object a
// copied page uses comes along once, under a new number of the target, however many pages share
// it. What belongs to the source document as a whole stays behind: its catalog and page tree
// become null where a copied object refers to them, and so do its pages that are not copied.

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/core/PdfRewrite.h"

namespace tavremul {

class PdfPageCopy {
public:
    // `pages` are the indexes of the source pages that will be copied whole (appendPages);
    // references to them lead to the copies.
    PdfPageCopy(PdfRewrite& target, PdfRewrite& source, const std::vector<std::size_t>& pages);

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
    // The page object number a destination (explicit, named, or a GoTo action) leads to, with
    // the explicit destination; absent when it leads to no page of the source.
    std::optional<std::pair<std::int64_t, PdfObject>> destination(const PdfObject& dest);
    std::vector<PdfRef> outlineItems(const PdfObject* first, int depth, std::size_t& budget,
                                     std::unordered_set<std::int64_t>& seen,
                                     const PlaceDestination& place);
    std::int64_t targetNumber(std::int64_t sourceNumber);
    void drain();

    PdfRewrite& target_;
    PdfRewrite& source_;
    std::vector<std::size_t> chosen_;
    // Source number to target number; nullopt: the reference becomes null.
    std::unordered_map<std::int64_t, std::optional<std::int64_t>> numbers_;
    std::vector<std::pair<std::int64_t, std::int64_t>> pending_;
};

}  // namespace tavremul
