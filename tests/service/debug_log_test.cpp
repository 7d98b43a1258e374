// tarnd's debug log: each line a timestamp and exactly the driver's text;
// messages without a line break join the next one.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "debug_log.h"

namespace {

// Writes driver messages through the debug log into a temporary file, then reads the file back
// with this helper to check the text and its timestamps. The helper flushes and rewinds first,
// because a stream must be repositioned between writing and reading.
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

TEST(DebugLogTest, OneTimestampPerLineAndTheTextUnchanged)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        // The inner scope destroys the log before the file is read; the file itself stays open and
        // the test closes it.
        tarnd::DebugLog log(file);
        log.Write("TARN.SYS: entering DriverEntry\n");
        log.Write("LacpConfig: Aggregator structure not allocated");
        log.Write("TARN.SYS: IRP_MJ_CLOSE\nExiting ZANLacpStart: port 3\n");
        log.Write("no line break at the end");
        log.Flush();
    }
    std::string text = Contents(file);
    std::fclose(file);
    const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
    // Removing the stamps leaves the text to compare. The count of 4 below is needed as well,
    // because a missing or doubled stamp would not show in the stripped text.
    std::string stripped = std::regex_replace(text, line, "");
    EXPECT_EQ(stripped,
              "TARN.SYS: entering DriverEntry\n"
              "LacpConfig: Aggregator structure not allocatedTARN.SYS: IRP_MJ_CLOSE\n"
              "Exiting ZANLacpStart: port 3\n"
              "no line break at the end\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 4);
}

TEST(DebugLogTest, TimestampIsUtcWithMilliseconds)
{
    EXPECT_EQ(tarnd::DebugLog::Timestamp(0), "1970-01-01T00:00:00.000Z ");
    // The last three digits, 123, are the milliseconds; the 1700000000 before them are seconds
    // since 1970.
    EXPECT_EQ(tarnd::DebugLog::Timestamp(1700000000123LL), "2023-11-14T22:13:20.123Z ");
}

}  // namespace
