#include "app/model/ErrorText.h"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <new>

#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/SafeExtraction.h"

namespace tavremul::app {

namespace {

// Whether `code` names an entry of the string tables: an engine error made from a text key
// carries its localized text as its message.
bool isTextKey(const std::string& code) {
    return !code.empty() && localizedFormat(code) != code;
}

std::string unexpected(const char* detail) {
    std::cerr << "error shown as unexpected: " << detail << std::endl;
    return localizedFormat("tools_err_unknown");
}

}  // namespace

std::string systemErrorText(std::error_code code) {
    return tavremul::systemErrorText(code);
}

std::string errorText(std::exception_ptr error, const char* fileFormat) {
    try {
        std::rethrow_exception(error);
    } catch (const std::filesystem::filesystem_error& e) {
        const std::string cause = systemErrorText(e.code());
        if (e.path1().empty()) return localizedFormat("error_system", cause);
        const std::string name = e.path1().filename().string();
        return localizedFormat(fileFormat, name.empty() ? e.path1().string() : name, cause);
    } catch (const std::system_error& e) {
        return localizedFormat("error_system", systemErrorText(e.code()));
    } catch (const std::bad_alloc&) {
        return localizedFormat("error_out_of_memory");
    } catch (const SafeExtraction::Error& e) {
        using Kind = SafeExtraction::Error::Kind;
        if (e.kind() == Kind::tooManyEntries || e.kind() == Kind::tooLarge)
            return localizedFormat("tools_err_archive_limits");
        return localizedFormat("error_archive_refused", e.entry());
    } catch (const Error& e) {
        // The engine's errors carry a localized message, except the readers' short English
        // descriptions, which get the sentence of their kind.
        const std::string& code = e.code();
        if (isTextKey(code)) return e.message();
        if (code == "pdf_syntax" || code == "der_malformed")
            return localizedFormat("error_pdf_damaged");
        if (code == "pdf_read") return localizedFormat("error_file_unreadable");
        if (code.rfind("zip_", 0) == 0) return localizedFormat("error_archive_damaged");
        if (e.message().empty()) return unexpected(code.c_str());
        return e.message();
    } catch (const std::exception& e) {
        return unexpected(e.what());
    } catch (...) {
    }
    return unexpected("(not an exception)");
}

}  // namespace tavremul::app
