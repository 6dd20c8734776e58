#pragma once

// What the code under test writes to std::cerr while the object lives, in place of the
// terminal.

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace tavremul::test {

class StandardError {
public:
    StandardError() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~StandardError() { std::cerr.rdbuf(previous_); }
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

    std::string text() const { return text_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

}  // namespace tavremul::test
