#include "app/model/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSettings>

#include "foundation/DurableRename.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app {

namespace {

// The file exists with mode 0600 before QSettings writes it: its atomic save keeps the mode of
// the file it replaces.
bool prepareFile(const std::filesystem::path& file) {
    std::error_code ec;
    if (file.parent_path() == supportFolder()) {
        try {
            ensureSupportFolder();
        } catch (const std::exception&) {
            return false;
        }
    } else {
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

QString path(const std::filesystem::path& file) {
    return QString::fromStdString(file.string());
}

// Writes the file (QSettings replaces it by a rename) and flushes its folder, so the new
// settings survive a power cut once this says they are stored.
bool syncSettings(QSettings& settings, const std::filesystem::path& file) {
    settings.sync();
    if (settings.status() != QSettings::NoError) return false;
    try {
        syncFolder(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

}  // namespace

UserDefaults UserDefaults::standard() {
    return UserDefaults(standardFile());
}

std::filesystem::path UserDefaults::standardFile() {
    return supportFolder() / "settings.ini";
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

QVariant UserDefaults::value(const QString& key) const {
    QSettings settings(path(file_), QSettings::IniFormat);
    return settings.value(key);
}

std::optional<QString> UserDefaults::text(const QString& key) const {
    const QVariant v = value(key);
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

bool UserDefaults::boolean(const QString& key) const {
    const QVariant v = value(key);
    return v.isValid() && v.toBool();
}

bool UserDefaults::set(const QString& key, const QVariant& value) {
    if (!prepareFile(file_)) return false;
    QSettings settings(path(file_), QSettings::IniFormat);
    settings.setValue(key, value);
    return syncSettings(settings, file_);
}

bool UserDefaults::remove(const QString& key) {
    if (!prepareFile(file_)) return false;
    QSettings settings(path(file_), QSettings::IniFormat);
    settings.remove(key);
    return syncSettings(settings, file_);
}

}  // namespace tavremul::app
