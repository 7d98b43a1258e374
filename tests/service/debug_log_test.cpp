// SPDX-License-Identifier: Apache-2.0
// tarnd's debug log: each line a timestamp and exactly the driver's text;
// a message without a line break still ends its line; a full disk is told
// once.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "debug_log.h"

namespace {

// Needs a stream open for both writing and reading, as tmpfile gives. Flushing and rewinding are
// what allow reading after writing on the same stream; the position is left at the end of the
// file.
std::string Contents(std::FILE *file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
}

// Matches 25 characters including the space at the end, the length cut out for the check of each
// line further down.
const std::regex kStamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");

std::string WithoutStamps(const std::string &text) { return std::regex_replace(text, kStamp, ""); }

// Counts matches by walking the regex iterator from the first match to the end iterator.
long Stamps(const std::string &text)
{
    return std::distance(std::sregex_iterator(text.begin(), text.end(), kStamp), std::sregex_iterator());
}

TEST(DebugLogTest, OneTimestampedLinePerMessageLineAndTheTextUnchanged)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        // The log is gone before the file is read. The test goes on using the stream and closes it
        // itself, so a DebugLog built on a stream must not close it.
        tarnd::DebugLog log(file);
        log.Write("TARN.SYS: entering DriverEntry\n");
        // The driver prints some messages without a line break: each still
        // gets a line of its own instead of running into the next one.
        log.Write("LacpConfig: Aggregator structure not allocated");
        // One message with two line breaks becomes two lines, each with its own timestamp.
        log.Write("TARN.SYS: IRP_MJ_CLOSE\nExiting ZANLacpStart: port 3\n");
        log.Write("no line break at the end");
        // An empty message adds no line, so the count expected below is 1 + 1 + 2 + 1 = 5.
        log.Write("");
    }
    std::string text = Contents(file);
    std::fclose(file);
    EXPECT_EQ(WithoutStamps(text),
              "TARN.SYS: entering DriverEntry\n"
              "LacpConfig: Aggregator structure not allocated\n"
              "TARN.SYS: IRP_MJ_CLOSE\n"
              "Exiting ZANLacpStart: port 3\n"
              "no line break at the end\n");
    EXPECT_EQ(Stamps(text), 5);
    // match_continuous demands the timestamp right at the line's start. The last line break is the
    // last character, so stepping past it ends the loop.
    for (size_t at = 0; at < text.size();) {
        EXPECT_TRUE(std::regex_search(text.substr(at, 25), kStamp, std::regex_constants::match_continuous))
            << "a line without its timestamp at " << at;
        at = text.find('\n', at) + 1;
    }
}

TEST(DebugLogTest, VerboseMirrorsEveryLineToTheTerminal)
{
    std::FILE *file = std::tmpfile();
    std::FILE *terminal = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(terminal, nullptr);
    {
        tarnd::DebugLog log(file);
        log.MirrorTo(terminal);
        log.Write("TARN.SYS: IRP_MJ_CREATE\n");
        log.Write("TARN.SYS: IRP_MJ_CLOSE");
    }
    std::string logged = Contents(file);
    // Compared with the timestamps still in, so both streams must carry the same time for a line.
    EXPECT_EQ(Contents(terminal), logged);
    EXPECT_EQ(WithoutStamps(logged), "TARN.SYS: IRP_MJ_CREATE\nTARN.SYS: IRP_MJ_CLOSE\n");
    std::fclose(file);
    std::fclose(terminal);
}

TEST(DebugLogTest, AFullDiskIsToldOnceAndTheLogGoesOn)
{
    // Declared before the log, so it outlives the callback that holds a reference to it.
    std::vector<std::string> told;
    tarnd::DebugLog log;
    std::string error;
    // On Linux this device opens normally and fails writes with "No space left on device", so the
    // error appears on writing and not here.
    ASSERT_TRUE(log.OpenFile("/dev/full", error)) << error;
    log.OnWriteFailure([&told](const std::string &reason) { told.push_back(reason); });
    // Five failing writes, yet the callback may run just once.
    for (int i = 0; i < 5; ++i) log.Write("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "cannot write /dev/full: No space left on device; its lines are lost until it can be "
                       "written again, the service goes on");
}

TEST(DebugLogTest, TimestampIsUtcWithMilliseconds)
{
    EXPECT_EQ(tarnd::DebugLog::Timestamp(0), "1970-01-01T00:00:00.000Z ");
    // The argument counts milliseconds: 1700000000 whole seconds give the date and time, and the
    // remaining 123 become the fraction.
    EXPECT_EQ(tarnd::DebugLog::Timestamp(1700000000123LL), "2023-11-14T22:13:20.123Z ");
}

}  // namespace
