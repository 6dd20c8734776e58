/*
 * Checks how a size typed in megabytes becomes bytes, or no value when the answer is unusable.
 */
#include <gtest/gtest.h>

#include "tools/core/TargetSize.h"

using tavremul::targetSizeBytes;

TEST(TargetSize, ReadsMegabytesWithADecimalCommaOrPoint) {
    // A megabyte is 1048576 bytes, so 1,5 gives 1572864. 1e-9 is above zero, so it gives 0 bytes,
    // not nullopt.
    const struct {
        const char* answer;
        std::optional<std::int64_t> bytes;
    } cases[] = {
        {"1,5", 1572864},
        {"0.5", 524288},
        {" 1 \n", 1048576},
        {"+2", 2097152},
        {"1e-9", 0},
        {"0", std::nullopt},
        {"-2", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1,5 MB", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1e300", std::nullopt},
        {"1,2,3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(targetSizeBytes(c.answer), c.bytes) << c.answer;
}
