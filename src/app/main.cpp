// Entry point of the tavremul executable. The diagnostic switches run first and end the process;
// the window application comes later.
#include <clocale>
#include <cstring>
#include <iostream>

#include "app/HeadlessSwitches.h"
#include "foundation/Localization.h"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv, argv + argc);
    if (auto code = tavremul::app::runHeadlessSwitch(args, std::cout, std::cerr)) return *code;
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
