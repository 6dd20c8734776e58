// The test main of every engine test. It takes the user's locale from the environment, as the
// Qt application does at start, so that running the suite under tr_TR.UTF-8 shows any place
// where the engine depends on the C locale (decimal commas, the dotless i).
#include <clocale>
#include <locale>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    try {
        std::locale::global(std::locale(""));
    } catch (...) {
        // An unknown locale name in the environment: keep the classic one.
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
