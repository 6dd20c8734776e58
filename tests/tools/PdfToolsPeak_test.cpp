// The memory of the whole-file tools on a document of 20,000 small pages: rewrite, merge (the
// file with itself), scale to A4 and split stay within 64 MiB at their peak, measured in a fresh
// process of this program that runs the one operation, so that the peak is the operation's own
// and not what the tests before it left behind. The outputs pass qpdf --check and have their
// pages.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "pdf/Flate.h"
#include "tools/core/PdfFileWriter.h"
#include "tools/core/PdfRewrite.h"
#include "tools/core/PdfTools.h"

namespace tavremul {
namespace {

namespace fs = std::filesystem;

constexpr int kPeakPages = 20000;
constexpr long kPeakLimitKiB = 64 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// The operation a child process runs, named by the environment.
constexpr const char* kPeakOperation = "TAVREMUL_TEST_PEAK_OPERATION";
constexpr const char* kPeakInput = "TAVREMUL_TEST_PEAK_INPUT";
constexpr const char* kPeakArgument = "TAVREMUL_TEST_PEAK_ARGUMENT";

// The high-water mark of this process's resident memory, from /proc (the current image only:
// what the process held before an exec is not counted, unlike the rusage of its parent).
long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// In a child started with the operation in its environment: runs it before any test, prints
// "peak <KiB>" and ends the process. Set up inside the test run, after every static object of
// the program exists.
class PeakChild : public ::testing::Environment {
public:
    void SetUp() override {
        const char* operation = std::getenv(kPeakOperation);
        if (!operation) return;
        const fs::path input = std::getenv(kPeakInput);
        const std::string argument = std::getenv(kPeakArgument);
        int code = 0;
        try {
            const std::string op = operation;
            if (op == "rewrite")
                PdfRewrite(input).write(argument);
            else if (op == "merge")
                PdfTools::merge({input, input}, argument);
            else if (op == "split")
                PdfTools::split(input, std::stoll(argument));
            else if (op == "a4")
                PdfTools::scaleToA4(input);
            else
                code = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            code = 1;
        }
        std::printf("peak %ld\n", peakKiB());
        std::fflush(stdout);
        std::_Exit(code);
    }
};

[[maybe_unused]] ::testing::Environment* const peakChild =
    ::testing::AddGlobalTestEnvironment(new PeakChild);

// Text pages sharing one font, written object by object.
void writeManyPages(const fs::path& file, int pages) {
    PdfFileWriter w(file, "1.7");
    w.object(3, 0,
             PdfObject::dict(PdfDict({{"Type", PdfObject::name("Font")},
                                      {"Subtype", PdfObject::name("Type1")},
                                      {"BaseFont", PdfObject::name("Helvetica")}})));
    PdfArray kids;
    std::int64_t next = 4;
    for (int p = 1; p <= pages; ++p) {
        // What memory depends on is the number of objects; short pages keep the checks fast.
        const std::string text = "BT /F1 24 Tf 72 720 Td (Page " + std::to_string(p) + ") Tj ET\n";
        const std::int64_t content = next++;
        w.object(content, 0,
                 PdfObject::stream(PdfDict({{"Filter", PdfObject::name("FlateDecode")}}),
                                   Flate::deflate(toBytes(text))));
        const std::int64_t page = next++;
        w.object(page, 0,
                 PdfObject::dict(PdfDict(
                     {{"Type", PdfObject::name("Page")},
                      {"Parent", PdfObject::ref(2, 0)},
                      {"Resources",
                       PdfObject::dict(PdfDict(
                           {{"Font", PdfObject::dict(PdfDict({{"F1", PdfObject::ref(3, 0)}}))}}))},
                      {"Contents", PdfObject::ref(content, 0)}})));
        kids.push_back(PdfObject::ref(page, 0));
    }
    const auto count = static_cast<std::int64_t>(kids.size());
    w.object(2, 0,
             PdfObject::dict(PdfDict({{"Type", PdfObject::name("Pages")},
                                      {"Kids", PdfObject::array(std::move(kids))},
                                      {"Count", PdfObject::integer(count)},
                                      {"MediaBox", PdfRewrite::box({0, 0, 612, 792})}})));
    w.object(1, 0,
             PdfObject::dict(
                 PdfDict({{"Type", PdfObject::name("Catalog")}, {"Pages", PdfObject::ref(2, 0)}})));
    w.finish(PdfDict({{"Root", PdfObject::ref(1, 0)}}));
    w.commit(file);
}

// qpdf --check passes, and the number of pages qpdf counts.
int checkedPages(const fs::path& file) {
    const test::ProcessResult r = test::run({"qpdf", "--check", "--show-npages", file.string()});
    EXPECT_EQ(r.exitCode, 0) << file.filename() << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
    const std::size_t last = r.out.find_last_not_of('\n');
    const std::size_t line = last == std::string::npos ? 0 : r.out.rfind('\n', last);
    return std::atoi(r.out.c_str() + (line == std::string::npos ? 0 : line + 1));
}

TEST(PdfToolsPeak, ManyPagesStayWithinTheirMemoryBound) {
    if (kUnderSanitizer) GTEST_SKIP() << "the sanitizer's allocator is what would be measured";
    test::TempDir dir;
    const fs::path source = dir / "sayfalar.pdf";
    writeManyPages(source, kPeakPages);
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    struct Case {
        const char* operation;
        std::string argument;                              // the output, or the pages of a part
        std::vector<std::pair<std::string, int>> outputs;  // file and its pages
    };
    const std::string base = "sayfalar";
    const std::vector<Case> cases{
        {"rewrite", (dir / "yeniden.pdf").string(), {{"yeniden.pdf", kPeakPages}}},
        {"merge", (dir / "birlesik.pdf").string(), {{"birlesik.pdf", 2 * kPeakPages}}},
        {"a4", "", {{base + "_A4.pdf", kPeakPages}}},
        {"split",
         "10",
         {{base + "_parca1.pdf", 10},
          {base + "_parca1000.pdf", 10},
          {base + "_parca2000.pdf", 10}}},
        {"split",
         "1",
         {{base + "_parca1.pdf", 1}, {base + "_parca12345.pdf", 1}, {base + "_parca20000.pdf", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.argument);
        const test::ProcessResult r = test::run({self, "--gtest_filter=PdfToolsPeak.*"}, {},
                                                {{kPeakOperation, c.operation},
                                                 {kPeakInput, source.string()},
                                                 {kPeakArgument, c.argument}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // After what the test framework prints on its start.
        const std::size_t at = r.out.find("\npeak ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const long peak = std::atol(r.out.c_str() + at + 6);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, kPeakLimitKiB) << "peak " << peak / 1024 << " MiB";
        for (const auto& [name, pages] : c.outputs) {
            EXPECT_EQ(checkedPages(dir / name), pages) << name;
        }
        // The next split's parts take the same names.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path() != source) fs::remove(entry.path());
    }
}

}  // namespace
}  // namespace tavremul
