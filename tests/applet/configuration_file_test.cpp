// SPDX-License-Identifier: Apache-2.0
// WriteConfigurationFile: the path under the Windows directory, the lines,
// the failure box, and the old file kept whole when writing fails.
#include <gtest/gtest.h>

#include <filesystem>

#include "configuration_file.h"
#include "win32_root.h"
#include "win32standin_host.h"

namespace {

using applettest::ReadFile;

PORT_CONFIG Record(USHORT port, UCHAR lacp, UCHAR aggregation, USHORT key, UCHAR activity, UCHAR timeout, UCHAR master,
                   USHORT id)
{
    PORT_CONFIG record{};
    record.portnumber = port;
    record.lacpEnabled = lacp;
    record.aggregationEnabled = aggregation;
    record.Key = key;
    record.LACPActivity = activity;
    record.LACPTimeout = timeout;
    record.AggregatorPort = master;
    record.AggregatorIdentifier = id;
    return record;
}

class ConfigurationFileTest : public applettest::Win32RootTest {
protected:
    std::string FilePath() const { return Path("system32/drivers/tarnconfig.dat"); }
};

TEST_F(ConfigurationFileTest, PathIsTheWindowsDirectoryAndTheDriversFolder)
{
    EXPECT_EQ(qelzan::ConfigurationFilePath(), root_ + "\\system32\\drivers\\tarnconfig.dat");
    EXPECT_EQ(win32host::HostPath(qelzan::ConfigurationFilePath()), FilePath());
}

TEST_F(ConfigurationFileTest, PortThreeMasterOfFourFiveSix)
{
    qelzan::PortTable table{{Record(1, 0, 0, 0, 0, 0, 0, 0), Record(3, 0, 1, 0, 0, 0, 1, 3),
                             Record(4, 0, 1, 0, 0, 0, 0, 3), Record(5, 0, 1, 0, 0, 0, 0, 3),
                             Record(6, 0, 1, 0, 0, 0, 0, 3), Record(7, 1, 1, 100, 1, 1, 1, 7)}};
    win32host::MessageBoxRecorder boxes;
    EXPECT_EQ(qelzan::WriteConfigurationFile(table), 1);
    EXPECT_TRUE(boxes.calls().empty());
    EXPECT_EQ(ReadFile(FilePath()),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              "001:000:000:0:0:0:000\r\n"
              "003:001:000:0:0:1:003\r\n"
              "004:001:000:0:0:0:003\r\n"
              "005:001:000:0:0:0:003\r\n"
              "006:001:000:0:0:0:003\r\n"
              "007:003:100:1:1:1:007\r\n"
              ";end of port details\r\n");
    EXPECT_FALSE(std::filesystem::exists(FilePath() + ".new"));
}

TEST_F(ConfigurationFileTest, EmptyTableWritesHeaderAndTrailer)
{
    EXPECT_EQ(qelzan::WriteConfigurationFile(qelzan::PortTable{}), 1);
    EXPECT_EQ(ReadFile(FilePath()),
              ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
              ";end of port details\r\n");
}

TEST_F(ConfigurationFileTest, FailureShowsTheBoxAndKeepsTheOldFile)
{
    struct Failure {
        const char *name;
        void (*prepare)(const std::string &file);
    };
    const Failure failures[] = {
        // No drivers folder: the file cannot be opened.
        {"missing folder", [](const std::string &file) { std::filesystem::remove_all(std::filesystem::path(file).parent_path()); }},
        // The file beside it cannot be created (a directory of that name).
        {"temporary file blocked", [](const std::string &file) {
             applettest::WriteFile(file, "old\r\n");
             std::filesystem::create_directories(file + ".new/x");
         }},
    };
    for (const Failure &failure : failures) {
        SCOPED_TRACE(failure.name);
        std::filesystem::create_directories(Path("system32/drivers"));
        failure.prepare(FilePath());
        std::string before = ReadFile(FilePath());
        win32host::MessageBoxRecorder boxes;
        EXPECT_EQ(qelzan::WriteConfigurationFile(qelzan::PortTable{{Record(3, 0, 1, 0, 0, 0, 1, 3)}}), -1);
        ASSERT_EQ(boxes.calls().size(), 1u);
        EXPECT_EQ(boxes.calls()[0].text, "Unable to open the configuration file");
        EXPECT_EQ(boxes.calls()[0].caption, "Error in configuring the specified port");
        EXPECT_EQ(boxes.calls()[0].type, static_cast<UINT>(MB_ICONSTOP | MB_OK));
        EXPECT_EQ(ReadFile(FilePath()), before);
        std::filesystem::remove_all(FilePath() + ".new");
    }
}

}  // namespace
