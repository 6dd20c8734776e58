#pragma once

// The self-tests as the real program runs them, without a display, in a private home whose
// interface language is Turkish; their reports compared line for line with the expected lines
// kept in tests/app/expected.

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

namespace tavremul::test {

using Lines = std::vector<std::string>;

inline Lines linesOf(const std::string& text) {
    Lines out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline Lines expectedLines(const std::string& name) {
    std::ifstream in(std::filesystem::path(TAVREMUL_EXPECTED_DIR) / name);
    std::stringstream text;
    text << in.rdbuf();
    return linesOf(text.str());
}

// A private home in Turkish whose timestamp authority, unless given, is a closed loopback port.
struct SelfTestHome {
    PrivateHome home;
    std::map<std::string, std::string> env;

    explicit SelfTestHome(std::string tsa = {}) {
        env = home.environment();
        env["DISPLAY"] = ":4711";
        env["WAYLAND_DISPLAY"] = "tavremul-test-none";
        env["QT_QPA_PLATFORM"] = "xcb";
        env["TAVREMUL_TSA_URLS"] =
            tsa.empty() ? "http://127.0.0.1:" + std::to_string(freePort()) + "/tsa" : tsa;
        std::filesystem::create_directories(home.supportFolder());
        writeFile(home.supportFolder() / "language.txt", std::string("tr"));
    }

    ProcessResult run(const std::vector<std::string>& switches) const {
        std::vector<std::string> argv{TAVREMUL_PROGRAM};
        argv.insert(argv.end(), switches.begin(), switches.end());
        return test::run(argv, {}, env, 300);
    }
};

}  // namespace tavremul::test
