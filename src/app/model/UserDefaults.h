#pragma once

// The user defaults of the application: the appearance choice, the once-only window sizing, the
// main window's last frame. They live in one small INI file, "settings.ini" in the support
// folder (0600), read afresh on every call so that every reader sees the last write.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <filesystem>
#include <optional>

namespace tavremul::app {

class UserDefaults {
public:
    // Keys.
    static constexpr const char* appearanceKey = "appearance";
    static constexpr const char* windowSizedKey = "pencere-boyu-2026-11-17";
    static constexpr const char* mainWindowFrameKey = "main-window-frame";

    // The product's file in the support folder as it is now.
    static UserDefaults standard();
    static std::filesystem::path standardFile();

    explicit UserDefaults(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // The stored value; an invalid QVariant when the key is missing.
    QVariant value(const QString& key) const;
    // The value as text when it is one (a number or a list is not).
    std::optional<QString> text(const QString& key) const;
    // The value read as a Boolean ("true", "1"); false when missing.
    bool boolean(const QString& key) const;

    // Stores a value and writes the file at once (folder 0700, file 0600). False when the file
    // could not be written; the value is then lost.
    bool set(const QString& key, const QVariant& value);
    bool remove(const QString& key);

private:
    std::filesystem::path file_;
};

}  // namespace tavremul::app
