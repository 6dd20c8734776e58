#include "foundation/ErrorText.h"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <new>
#include <utility>

#include "foundation/Error.h"
#include "foundation/Localization.h"
#include "foundation/SafeExtraction.h"

namespace tavremul {

namespace {

// Whether `code` names an entry of the string tables: an engine error made from a text key
// carries its localized text as its message.
bool isErrorTextKey(const std::string& code) {
    return !code.empty() && localizedFormat(code) != code;
}

// The sentence for an engine error whose message is, or quotes, the engine's own English words
// ("no startxref", "malformed DER", a transport's description): by its code, never its text.
const char* engineErrorSentence(const std::string& code) {
    static const std::pair<const char*, const char*> sentences[] = {
        {"pdf_syntax", "error_pdf_damaged"},
        {"pdf_repair_needed", "error_pdf_damaged"},
        {"core_pdf_parse_failed", "error_pdf_damaged"},
        {"der_malformed", "error_pdf_damaged"},
        {"pdf_read", "error_file_unreadable"},
        {"core_cms_tsa_refused", "error_tsa_refused"},
        {"notConnectedToInternet", "core_ltv_network_offline"},
        {"timedOut", "core_ltv_network_timeout"},
        {"networkConnectionLost", "core_ltv_network_unreachable"},
        {"cannotFindHost", "core_ltv_network_unreachable"},
        {"dnsLookupFailed", "core_ltv_network_unreachable"},
        {"cannotConnectToHost", "core_ltv_network_unreachable"},
        {"unsupportedURL", "core_ltv_network_unreachable"},
        {"tooManyRedirects", "core_ltv_network_unreachable"},
        {"redirectRefused", "core_ltv_network_unreachable"},
        {"secureConnectionFailed", "core_ltv_network_unreachable"},
        {"badServerResponse", "core_ltv_network_unreachable"},
        {"cancelled", "core_ltv_network_unreachable"},
        {"other", "core_ltv_network_unreachable"},
    };
    for (const auto& [from, to] : sentences)
        if (code == from) return to;
    return nullptr;
}

std::string unexpectedErrorText(const char* detail) {
    std::cerr << "error shown as unexpected: " << detail << std::endl;
    return localizedFormat("tools_err_unknown");
}

}  // namespace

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
        // descriptions, which get the sentence of their kind; and a few localized messages
        // that quote such a description, which are told by their code alone.
        const std::string& code = e.code();
        if (const char* sentence = engineErrorSentence(code)) return localizedFormat(sentence);
        if (isErrorTextKey(code)) return e.message();
        if (code.rfind("zip_", 0) == 0) return localizedFormat("error_archive_damaged");
        if (e.message().empty()) return unexpectedErrorText(code.c_str());
        return e.message();
    } catch (const std::exception& e) {
        return unexpectedErrorText(e.what());
    } catch (...) {
    }
    return unexpectedErrorText("(not an exception)");
}

}  // namespace tavremul
