// The committed category table is what tools/unicode/gen_unicode_table.py makes
// from Debian's Unicode 15.0 database plus the 15.1 additions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/child_process.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(CodepointTableGenerator, RegeneratesTheCommittedTable) {
    // A machine without Python or the Unicode data skips the test, since the table cannot be made
    // again there.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";
    if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) {
        GTEST_SKIP() << "the unicode-data package is not installed";
    }
    const std::filesystem::path source(QL_SOURCE_DIR);
    // The process id in the name keeps test processes that run at the same time from writing one
    // file.
    const auto out = std::filesystem::temp_directory_path() / ("orlay_ranges_" + std::to_string(getpid()) + ".cpp");
    const std::string script = (source / "tools/unicode/gen_unicode_table.py").string();
    orlay_testing::ChildStreams streams;
    streams.output = "/dev/null";
    ASSERT_EQ(orlay_testing::run_child({"/usr/bin/python3", script, "/usr/share/unicode", out.string()}, {}, streams), 0)
        << script;
    const std::string generated = read_file(out);
    std::filesystem::remove(out);
    // Needed because two unreadable files would both read as empty and compare equal.
    EXPECT_FALSE(generated.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both whole files.
    EXPECT_TRUE(generated == read_file(source / "orlay/src/unicode/codepoint_ranges.cpp"))
        << "run tools/unicode/gen_unicode_table.py and commit the result";
}

}  // namespace
