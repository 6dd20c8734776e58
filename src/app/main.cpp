// Entry point of the tavremul executable: dispatches the headless command-line switches.
#include <clocale>
#include <cstring>
#include <iostream>

#include "foundation/Localization.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "Tavremul " << tavremul::AppInfo::version() << "\n";
            return 0;
        }
    }
    std::cout << "Tavremul " << tavremul::AppInfo::version() << "\n"
              << tavremul::localizedFormat("app_headless_only") << "\n";
    return 0;
}
