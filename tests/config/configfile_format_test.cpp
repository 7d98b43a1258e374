// SPDX-License-Identifier: Apache-2.0
// The applet's writer of tarnconfig.dat: exact text and atomic replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "configfile_format.h"

namespace {

namespace fs = std::filesystem;

using configtest::FileRecord;

// Checks the text built for single records and whole tables, then writes files into a scratch
// directory and reads them back. ReadFile returns the bytes unchanged, so a written file can be
// compared directly with FormatConfigFile's result. The failure tests look at the return value,
// the error text and what is left in the directory, since a failed write must neither harm the old
// content nor leave a temporary behind.
std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ConfigFileFormat, EmptyTableIsHeaderAndTrailer)
{
    // Even without records both comment lines are written, each with its own CR LF.
    EXPECT_EQ(tarn::FormatConfigFile({}),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              ";end of port details\r\n");
}

TEST(ConfigFileFormat, LinesInTableOrderEachEndedWithCrLf)
{
    // The ports come as 1, 3, 2 on purpose: a writer that sorted them would fail.
    std::vector<PORT_CONFIG> table = {
        FileRecord(1, 0, 1, 0, 0, 0, 1, 1),
        FileRecord(3, 0, 0, 0, 0, 0, 0, 0),
        FileRecord(2, 0, 1, 0, 0, 0, 0, 1),
    };
    EXPECT_EQ(tarn::FormatConfigFile(table),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "001:001:000:0:0:1:001\r\n"
              "003:000:000:0:0:0:000\r\n"
              "002:001:000:0:0:0:001\r\n"
              ";end of port details\r\n");
}

struct LineCase {
    const char *name;
    PORT_CONFIG record;
    const char *line;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

// One record against one line, without the line ending, which the whole-file tests cover.
class ConfigLineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfigLineFormat, PrintsFields)
{
    EXPECT_EQ(tarn::FormatConfigLine(GetParam().record), GetParam().line);
}

PORT_CONFIG WithReadBackFields()
{
    // Fields the file does not carry must not leak into the line.
    PORT_CONFIG r = FileRecord(7, 1, 0, 42, 1, 0, 0, 0);
    // Nonzero values, so that any of these fields would show up in the expected
    // "007:002:042:1:0:0:000".
    r.CompareKey = 999;
    r.Selected = 2;
    r.Collecting = 1;
    r.Distributing = 1;
    r.Synchronization = 1;
    return r;
}

// The second column combines two flags: aggregation counts 1 and LACP counts 2, so both give 003
// and LACP alone gives 002. Numbers are padded to at least three digits, as key 7 becomes 007,
// while the three one-digit columns print 0 or 1.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigLineFormat,
    ::testing::Values(
        LineCase{"AllFieldsSet", FileRecord(1, 1, 1, 100, 1, 1, 0, 5), "001:003:100:1:1:0:005"},
        LineCase{"StaticMaster", FileRecord(1, 0, 1, 0, 0, 0, 1, 1), "001:001:000:0:0:1:001"},
        LineCase{"LacpIndividual", FileRecord(9, 1, 0, 7, 0, 1, 0, 0), "009:002:007:0:1:0:000"},
        // Nonzero flags count as set and print as 1, in the mode as well.
        LineCase{"FlagsAreNormalised", FileRecord(12, 0x80, 2, 0, 5, 0xFF, 9, 12),
                 "012:003:000:1:1:1:012"},
        // Values of 1000 and above print all their digits.
        LineCase{"FourAndFiveDigits", FileRecord(1000, 1, 1, 65535, 1, 0, 1, 12345),
                 "1000:003:65535:1:0:1:12345"},
        LineCase{"ReadBackFieldsIgnored", WithReadBackFields(), "007:002:042:1:0:0:000"}),
    [](const auto &info) { return std::string(info.param.name); });

class ConfigFileWrite : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process ID and test name together keep tests that run in parallel out of each other's
        // directory.
        dir_ = fs::temp_directory_path() /
               ("tarn-format-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removes what an earlier run with the same process ID may have left, so Entries() sees
        // only this test's files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The order of a directory listing is unspecified; the tests here expect a single name, so no
    // sorting is needed.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

TEST_F(ConfigFileWrite, ReplacesTheFileAndLeavesNoTemporary)
{
    fs::path path = dir_ / "tarnconfig.dat";
    // The stream is a temporary object, closed at the end of the statement, so the old text is on
    // file before the writer runs.
    std::ofstream(path, std::ios::binary) << "old contents that are longer than the new ones\r\n"
                                             "and a second line\r\n";

    std::vector<PORT_CONFIG> table = {FileRecord(4, 1, 1, 100, 1, 1, 0, 5)};
    std::string error;
    ASSERT_TRUE(tarn::WriteConfigFile(path.string(), table, &error)) << error;

    EXPECT_EQ(ReadFile(path), tarn::FormatConfigFile(table));
    // A single name proves that the temporary was renamed or removed.
    EXPECT_EQ(Entries(), std::vector<std::string>{"tarnconfig.dat"});
    // A file put in place by a rename keeps the mode of the temporary, so the read permission for
    // other users is checked separately.
    auto perms = fs::status(path).permissions();
    EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
}

TEST_F(ConfigFileWrite, MissingDirectoryFailsWithReason)
{
    fs::path path = dir_ / "no-such-dir" / "tarnconfig.dat";
    std::string error;
    EXPECT_FALSE(tarn::WriteConfigFile(path.string(), {}, &error));
    // The message must contain the path, so that a user can tell which directory is missing.
    EXPECT_NE(error.find("no-such-dir"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFileWrite, FailedReplaceKeepsWhatWasThereAndCleansUp)
{
    // A directory in the file's place cannot be replaced by the rename; the
    // temporary must not be left behind and the directory keeps its content.
    fs::path path = dir_ / "tarnconfig.dat";
    fs::create_directory(path);
    // The content shows afterwards that the directory itself survived, and was not removed and
    // made anew.
    std::ofstream(path / "keep") << "x";

    std::string error;
    EXPECT_FALSE(tarn::WriteConfigFile(path.string(), {FileRecord(1, 0, 0, 0, 0, 0, 0, 0)}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Entries(), std::vector<std::string>{"tarnconfig.dat"});
    EXPECT_TRUE(fs::exists(path / "keep"));
}

TEST_F(ConfigFileWrite, FailureBeforeTheRenameKeepsTheOldFile)
{
    // A name that is just short enough to exist leaves no room for the
    // temporary's suffix, so the write fails before anything is replaced.
    fs::path path = dir_ / std::string(250, 'c');
    const std::string old_text = "001:001:000:0:0:1:001\r\n";
    std::ofstream(path, std::ios::binary) << old_text;

    std::string error;
    EXPECT_FALSE(tarn::WriteConfigFile(path.string(), {FileRecord(2, 0, 0, 0, 0, 0, 0, 0)}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadFile(path), old_text);
    EXPECT_EQ(Entries().size(), 1u);
}

// The parent directory "none" does not exist, so the call takes a failing path, where a reason
// would be stored if there were a place for it.
TEST_F(ConfigFileWrite, ErrorPointerMayBeNull)
{
    EXPECT_FALSE(tarn::WriteConfigFile((dir_ / "none" / "f").string(), {}, nullptr));
}

}  // namespace
