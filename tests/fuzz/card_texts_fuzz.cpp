// Texts that reach the card tables and the reminder record from outside: issuer names, ATRs,
// PINs typed by the user, and the record file in the support folder (which a user may edit).

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "smartcard/CardTypes.h"
#include "smartcard/CertificateProvider.h"
#include "smartcard/CertificateReminder.h"
#include "smartcard/PinRules.h"

using namespace tavremul;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char folder[] = "/tmp/tavremul-fuzz-card-texts.XXXXXX";
    if (!mkdtemp(folder)) abort();
    setenv("XDG_DATA_HOME", folder, 1);
    setenv("TZ", "Europe/Istanbul", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string upper = CertificateProvider::uppercased(text);
    if (upper.size() > text.size() * 2) abort();  // ß → SS is the only growth beyond a byte
    (void)CertificateProvider::detect(text);
    (void)CardTypes::find(text);
    (void)PinRules::characterCount(text);
    (void)PinRules::check("1234", text, text, 4, 8);

    const auto path = CertificateReminder::recordFile();
    std::filesystem::create_directories(path.parent_path());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    for (const auto& [serial, record] : CertificateReminder::read()) {
        if (serial.find('\t') != std::string::npos || serial.find('\n') != std::string::npos)
            abort();
        (void)record;
    }
    return 0;
}
