// A body made as it is written: text pieces and the Base64 of files, in blocks of any size,
// join up to exactly the text that would have been built whole, and its size is known first.

#include "localservices/http/ResponseStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "signature/XmlSupport.h"

namespace tavremul {
namespace {

std::shared_ptr<OpenFile> fileOf(const test::TempDir& dir, const std::string& name,
                                 const Bytes& bytes) {
    test::writeFile(dir / name, std::string(bytes.begin(), bytes.end()));
    auto file = OpenFile::open((dir / name).string());
    ::unlink((dir / name).c_str());  // read after it is gone, as the signed file is
    return file;
}

TEST(ResponseStream, PiecesJoinUpInBlocksOfAnySize) {
    test::TempDir dir;
    for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 767u, 768u, 769u, 100000u}) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        auto file = fileOf(dir, "f" + std::to_string(size), bytes);
        ASSERT_NE(file, nullptr);
        const std::string b64 = XmlSupport::base64(bytes);
        const std::string whole = "{\"a\":\"" + b64 + "\",\"b\":\"" + b64 + "\"}";
        for (std::size_t limit : {1u, 4u, 5u, 64u, 1000u, 262144u}) {
            PiecedStream stream({std::string("{\"a\":\""), PiecedStream::Base64Of{file},
                                 std::string("\",\"b\":\""), PiecedStream::Base64Of{file},
                                 std::string("\"}")});
            EXPECT_EQ(stream.size(), whole.size());
            Bytes out;
            for (int rounds = 0; out.size() < whole.size() && rounds < 1000000; ++rounds) {
                const std::size_t before = out.size();
                ASSERT_TRUE(stream.next(out, limit));
                ASSERT_GT(out.size(), before) << size << " " << limit;
            }
            EXPECT_EQ(std::string(out.begin(), out.end()), whole) << size << " " << limit;
        }
    }
}

}  // namespace
}  // namespace tavremul
