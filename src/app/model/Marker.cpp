/*
 * Writes marker files holding the UTC time of writing and turns a failure into one line on
 * standard error instead of an exception.
 */
#include "app/model/Marker.h"

#include <iostream>
#include <system_error>

#include "foundation/AtomicFile.h"
#include "foundation/DateFormat.h"
#include "foundation/SupportFolder.h"

namespace tavremul::app::Marker {

// The quoted T and Z are literal letters; Zone::utc is what makes the Z true.
std::string timestamp(std::chrono::system_clock::time_point moment) {
    return DateFormat::format(moment, "yyyy-MM-dd'T'HH:mm:ss'Z'", DateFormat::Zone::utc);
}

void write(const std::filesystem::path& marker) {
    try {
        ensurePrivateFolder(marker.parent_path());
        writeFileAtomically(marker, timestamp(std::chrono::system_clock::now()), 0600);
    } catch (const std::filesystem::filesystem_error& e) {
        // Caught before std::exception, its base: what() of a filesystem error may include paths,
        // while code().message() is the reason alone.
        std::cerr << marker.filename().string() << ": " << e.code().message() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << marker.filename().string() << ": " << e.what() << std::endl;
    }
}

}  // namespace tavremul::app::Marker
