// SPDX-License-Identifier: Apache-2.0
// Reading tarnconfig.dat from the system's driver directory (ZwOpenAndReadFile).
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "configfile_format.h"
#include "zan.h"

namespace {

using configtest::Describe;
using configtest::FileRecord;
using configtest::SameRecord;

class ConfigFileRead : public configtest::ConfigKernelTest {
protected:
    void SetUp() override
    {
        ConfigKernelTest::SetUp();
        baseline_ = ntsim::Stats().outstanding;
    }

    // Reads `name` (default the configuration file) through the driver.
    NTSTATUS Read(const char16_t *name = u"tarnconfig.dat")
    {
        UNICODE_STRING file_name;
        RtlInitUnicodeString(&file_name, name);
        buffer_ = nullptr;
        return ZwOpenAndReadFile(&file_name, &buffer_);
    }

    // What the buffer holds, up to and including the byte after `size`.
    std::string Contents(size_t size) const
    {
        return std::string(reinterpret_cast<const char *>(buffer_), size + 1);
    }

    void FreeBuffer(size_t size)
    {
        ZANFree(buffer_, static_cast<ULONG>(size + 1), 0);
        buffer_ = nullptr;
    }

    uint64_t Outstanding() const { return ntsim::Stats().outstanding - baseline_; }

    // No pool block and no file handle left behind.
    void ExpectClean() const
    {
        EXPECT_EQ(Outstanding(), 0u);
        EXPECT_EQ(ntsim::UnloadReport(), "");
    }

    PUCHAR buffer_ = nullptr;
    uint64_t baseline_ = 0;
};

TEST_F(ConfigFileRead, WholeFileFollowedByNulBelongsToTheCaller)
{
    // Bytes are handed over as they are: CR LF, bytes above 0x7F, no text mode.
    std::string bytes = tarn::FormatConfigFile({FileRecord(1, 1, 1, 100, 1, 1, 0, 5)});
    bytes += "; \xE9\xFF\x80 8-bit comment\n";
    WriteConfig(bytes);

    ASSERT_EQ(Read(), STATUS_SUCCESS);
    ASSERT_NE(buffer_, nullptr);
    EXPECT_EQ(Contents(bytes.size()), bytes + std::string(1, '\0'));
    EXPECT_EQ(Outstanding(), 1u) << "only the file buffer stays allocated";

    FreeBuffer(bytes.size());
    ExpectClean();
}

TEST_F(ConfigFileRead, LargeFileIsReadWhole)
{
    std::string bytes(200000, 'x');
    for (size_t i = 0; i < bytes.size(); i += 97) bytes[i] = static_cast<char>('0' + i % 10);
    WriteConfig(bytes);

    ASSERT_EQ(Read(), STATUS_SUCCESS);
    EXPECT_EQ(Contents(bytes.size()), bytes + std::string(1, '\0'));
    FreeBuffer(bytes.size());
    ExpectClean();
}

TEST_F(ConfigFileRead, NameIsMatchedWithoutRegardToCase)
{
    WriteConfig("abc\r\n");
    ASSERT_EQ(Read(u"TarnConfig.DAT"), STATUS_SUCCESS);
    EXPECT_EQ(Contents(5), std::string("abc\r\n\0", 6));
    FreeBuffer(5);
    ExpectClean();
}

TEST_F(ConfigFileRead, MissingFileIsNoSuchFile)
{
    EXPECT_EQ(Read(), static_cast<NTSTATUS>(0xC000000F));
    EXPECT_EQ(buffer_, nullptr);
    ExpectClean();
}

TEST_F(ConfigFileRead, EmptyFileIsUnsuccessful)
{
    WriteConfig("");
    EXPECT_EQ(Read(), static_cast<NTSTATUS>(0xC0000001));
    EXPECT_EQ(buffer_, nullptr);
    ExpectClean();
}

// What is not a regular file is refused like a missing file: a directory,
// and a FIFO, which would otherwise hold the registering thread for good.
TEST_F(ConfigFileRead, DirectoryInItsPlaceIsNoSuchFile)
{
    std::filesystem::create_directory(ConfigPath());
    EXPECT_EQ(Read(), static_cast<NTSTATUS>(0xC000000F));
    EXPECT_EQ(buffer_, nullptr);
    ExpectClean();
}

TEST_F(ConfigFileRead, FifoInItsPlaceIsNoSuchFileAndDoesNotWait)
{
    ASSERT_EQ(::mkfifo(ConfigPath().c_str(), 0600), 0);
    std::future<NTSTATUS> read = std::async(std::launch::async, [&] { return Read(); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the read waits on the FIFO";
        int writer = ::open(ConfigPath().c_str(), O_WRONLY);  // lets it go
        read.wait();
        ::close(writer);
    }
    EXPECT_EQ(read.get(), static_cast<NTSTATUS>(0xC000000F));
    EXPECT_EQ(buffer_, nullptr);
    ExpectClean();
}

TEST_F(ConfigFileRead, FileThatCannotBeReadIsReportedAsSuch)
{
    WriteConfig("001:001:000:0:0:1:001\r\n");
    std::filesystem::permissions(ConfigPath(), std::filesystem::perms::none);
    ntsim::ClearDebug();
    // Permissions do not bind root: the read is made as nobody's files
    // (the open happens on this thread).
    int previous = ::setfsuid(65534);
    NTSTATUS status = Read();
    ::setfsuid(previous);
    EXPECT_EQ(status, static_cast<NTSTATUS>(0xC0000022));
    EXPECT_EQ(buffer_, nullptr);
    EXPECT_EQ(ntsim::DebugText(), "ZwOpenAndReadFile : the file cannot be read (status 0xc0000022)\n");
    ExpectClean();
}

TEST_F(ConfigFileRead, AllocationFailuresAreInsufficientResources)
{
    // First the path buffer fails, then the file buffer; neither leaves a
    // block behind, and a later read succeeds (the file was closed).
    WriteConfig(tarn::FormatConfigFile({}));
    for (uint64_t nth : {1u, 2u}) {
        SCOPED_TRACE(nth);
        uint64_t injected = ntsim::InjectedFailures();
        ntsim::FailNthAllocation(nth);
        EXPECT_EQ(Read(), static_cast<NTSTATUS>(0xC000009A));
        EXPECT_EQ(buffer_, nullptr);
        EXPECT_EQ(ntsim::InjectedFailures(), injected + 1);
        ExpectClean();
        ntsim::ClearFaultInjection();
    }
    ASSERT_EQ(Read(), STATUS_SUCCESS);
    FreeBuffer(tarn::FormatConfigFile({}).size());
    ExpectClean();
}

TEST_F(ConfigFileRead, AppletFileReadsBackThroughTheDriver)
{
    // The applet's writer, the file in the system root, the driver's read and
    // its line decoder: every record comes back with its seven file fields.
    std::vector<PORT_CONFIG> table = {
        FileRecord(3, 0, 1, 0, 0, 0, 1, 3),       FileRecord(4, 0, 1, 0, 0, 0, 0, 3),
        FileRecord(5, 1, 1, 1000, 1, 1, 0, 5),    FileRecord(6, 1, 0, 65535, 0, 1, 0, 0),
        FileRecord(7, 0, 0, 0, 0, 0, 0, 0),
    };
    // Read-back fields are not carried by the file.
    PORT_CONFIG with_state = table[1];
    with_state.Selected = 1;
    with_state.Collecting = 1;
    with_state.Distributing = 1;
    with_state.Synchronization = 1;
    std::vector<PORT_CONFIG> written = table;
    written[1] = with_state;

    std::string error;
    ASSERT_TRUE(tarn::WriteConfigFile(ConfigPath().string(), written, &error)) << error;
    ASSERT_EQ(Read(), STATUS_SUCCESS);

    for (const auto &expected : table) {
        PORT_CONFIG got{};
        ASSERT_TRUE(LacpFindPortLine(buffer_, expected.portnumber, &got)) << expected.portnumber;
        EXPECT_TRUE(SameRecord(got, expected)) << Describe(got) << "\n  expected "
                                               << Describe(expected);
    }
    EXPECT_EQ(ntsim::DebugText(), "");
    FreeBuffer(std::filesystem::file_size(ConfigPath()));
    ExpectClean();
}

}  // namespace
