#pragma once

// A PIN typed into the application, kept in one buffer that never moves: its room is taken once
// when it is made, so no keystroke leaves an older copy behind in freed memory, and every byte
// it held is overwritten (wipeMemory) when it is cleared, shortened or destroyed. It cannot be
// copied; it is never turned into a QString. `PinField` (ui/PinField.h) edits one in place.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavremul::ui {

class SecretText {
public:
    // The most bytes a PIN may take (the card layer's longest PIN limit is below it).
    static constexpr std::size_t capacity = 1023;

    SecretText();
    explicit SecretText(std::string_view text);  // cut at `capacity` on a character border
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // Moving takes the bytes over and wipes the source.
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;

    // The UTF-8 text. Valid until the next change.
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    // The number of characters (code points), as a password field shows them.
    int characterCount() const;

    // Appends UTF-8 text; false (and nothing appended) when it would not fit.
    bool append(std::string_view utf8);
    // Removes the last character.
    void removeLast();
    // Replaces the whole text (cut at `capacity` on a character border).
    void assign(std::string_view text);
    // Wipes every byte of the buffer and empties it.
    void clear();

    // A new text without the leading and trailing spaces and tabs.
    SecretText trimmed() const;

    // Where the bytes live (tests check that a wipe reached them).
    const char* bufferForTesting() const { return text_.data(); }

private:
    void wipeFrom(std::size_t offset);

    std::string text_;
};

}  // namespace tavremul::ui
