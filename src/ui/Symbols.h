#pragma once

// The system symbols the interface draws, by their symbol names. Each name in `symbolNames` has
// the icon "resources/icons/<name>.svg" (openly licensed, see the licence file there), compiled
// into the program. A name outside the table does not compile: `Symbol` only takes names that
// the table holds, checked while compiling. Adding a symbol is one line here plus its file.
//
// This header is free of Qt so that the compile-time check can be tested on its own.

#include <algorithm>
#include <array>
#include <string_view>

namespace tavremul::ui {

inline constexpr std::array symbolNames = {
    std::string_view("bell.fill"),
    std::string_view("building.2.fill"),
    std::string_view("checkmark"),
    std::string_view("checkmark.shield.fill"),
    std::string_view("circle.lefthalf.filled"),
    std::string_view("clock.arrow.circlepath"),
    std::string_view("creditcard.fill"),
    std::string_view("doc.fill"),
    std::string_view("exclamationmark.bubble.fill"),
    std::string_view("globe"),
    std::string_view("heart.fill"),
    std::string_view("house.fill"),
    std::string_view("info.circle.fill"),
    std::string_view("key.fill"),
    std::string_view("keyboard"),
    std::string_view("link"),
    std::string_view("paperplane.fill"),
    std::string_view("pencil"),
    std::string_view("power"),
    std::string_view("questionmark.circle.fill"),
    std::string_view("rosette"),
    std::string_view("slider.horizontal.3"),
    std::string_view("square.and.arrow.up"),
    std::string_view("wrench.fill"),
};

constexpr bool isKnownSymbol(std::string_view name) {
    return std::find(symbolNames.begin(), symbolNames.end(), name) != symbolNames.end();
}

// The name of a symbol of the table.
class Symbol {
public:
    // Fails to compile for a name outside `symbolNames`.
    consteval Symbol(const char* name) : name_(name) {
        if (!isKnownSymbol(name_))
            throw "unknown symbol: add it to symbolNames and resources/icons";
    }

    constexpr std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

}  // namespace tavremul::ui
