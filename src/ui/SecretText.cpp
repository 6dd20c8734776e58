#include "ui/SecretText.h"

#include "foundation/Wipe.h"

namespace tavremul::ui {

namespace {

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The longest prefix of `text` of at most `limit` bytes that ends on a character border.
std::string_view fitting(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && continuation(text[end])) --end;
    return text.substr(0, end);
}

}  // namespace

SecretText::SecretText() {
    text_.reserve(capacity);
}

SecretText::SecretText(std::string_view text) : SecretText() {
    assign(text);
}

SecretText::~SecretText() {
    clear();
}

SecretText::SecretText(SecretText&& other) noexcept : SecretText() {
    // The bytes are copied into this buffer, never by taking the other's allocation over: both
    // buffers keep their room, and the other's is wiped at once.
    text_.append(other.text_);
    other.clear();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        clear();
        text_.append(other.text_);
        other.clear();
    }
    return *this;
}

int SecretText::characterCount() const {
    int count = 0;
    for (char c : text_)
        if (!continuation(c)) ++count;
    return count;
}

bool SecretText::append(std::string_view utf8) {
    if (text_.size() + utf8.size() > capacity) return false;
    text_.append(utf8);
    return true;
}

void SecretText::removeLast() {
    std::size_t end = text_.size();
    if (end == 0) return;
    --end;
    while (end > 0 && continuation(text_[end])) --end;
    wipeFrom(end);
}

void SecretText::assign(std::string_view text) {
    clear();
    text_.append(fitting(text, capacity));
}

void SecretText::clear() {
    wipeFrom(0);
}

SecretText SecretText::trimmed() const {
    std::size_t begin = 0;
    std::size_t end = text_.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (begin < end && blank(text_[begin])) ++begin;
    while (end > begin && blank(text_[end - 1])) --end;
    SecretText result;
    result.text_.append(text_, begin, end - begin);
    return result;
}

void SecretText::wipeFrom(std::size_t offset) {
    if (offset >= text_.size()) return;
    wipeMemory(text_.data() + offset, text_.size() - offset);
    text_.resize(offset);
}

}  // namespace tavremul::ui
