// SPDX-License-Identifier: Apache-2.0
// Finding and decoding a port's line of tarnconfig.dat (LacpFindPortLine).
#include <cctype>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "configfile_format.h"

namespace {

using configtest::Describe;
using configtest::FileRecord;
using configtest::GuardedImage;
using configtest::SameRecord;

const std::string kHeader =
    ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n";
const std::string kTrailer = ";end of port details\r\n";

std::string File(const std::vector<std::string> &lines)
{
    std::string text = kHeader;
    for (const auto &line : lines) text += line + "\r\n";
    return text + kTrailer;
}

class ConfigLineTest : public configtest::ConfigKernelTest {
protected:
    // Looks up `port` in an image of `text` that ends at a guard page.
    bool Find(const std::string &text, USHORT port, PORT_CONFIG *record)
    {
        GuardedImage image(text);
        *record = PORT_CONFIG{};
        return LacpFindPortLine(image.data(), port, record) != FALSE;
    }

    void ExpectLine(const std::string &text, const PORT_CONFIG &expected)
    {
        PORT_CONFIG got;
        ASSERT_TRUE(Find(text, expected.portnumber, &got)) << "port " << expected.portnumber;
        EXPECT_TRUE(SameRecord(got, expected)) << Describe(got) << "\n  expected "
                                               << Describe(expected);
    }
};

TEST_F(ConfigLineTest, HeaderAndTrailerOnlyConfigureNoPort)
{
    GuardedImage image(File({}));
    for (unsigned port = 0; port <= 0xFFFF; port++) {
        PORT_CONFIG got{};
        ASSERT_FALSE(LacpFindPortLine(image.data(), static_cast<USHORT>(port), &got)) << port;
        ASSERT_TRUE(SameRecord(got, PORT_CONFIG{}));
    }
    EXPECT_EQ(ntsim::DebugText(), "");
}

struct DecodeCase {
    const char *name;
    const char *line;
    PORT_CONFIG expected;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << c.name; }

class ConfigLineDecode : public ConfigLineTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ConfigLineDecode, FieldsOfTheLine)
{
    // Lines of other ports around it must not disturb the decoding.
    std::string text = File({"250:000:000:0:0:0:000", GetParam().line, "251:003:999:1:1:1:251"});
    ExpectLine(text, GetParam().expected);
    EXPECT_EQ(ntsim::DebugText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLineDecode,
    ::testing::Values(
        DecodeCase{"LacpAggregation", "001:003:100:1:1:0:005", FileRecord(1, 1, 1, 100, 1, 1, 0, 5)},
        DecodeCase{"StaticMaster", "001:001:000:0:0:1:001", FileRecord(1, 0, 1, 0, 0, 0, 1, 1)},
        DecodeCase{"StaticMember", "002:001:000:0:0:0:001", FileRecord(2, 0, 1, 0, 0, 0, 0, 1)},
        DecodeCase{"NotAggregated", "003:000:000:0:0:0:000", FileRecord(3, 0, 0, 0, 0, 0, 0, 0)},
        DecodeCase{"LacpIndividual", "004:002:017:1:0:0:000", FileRecord(4, 1, 0, 17, 1, 0, 0, 0)},
        // nFlags: only bits 0 and 1 count.
        DecodeCase{"ModeHighBitsIgnored", "005:007:000:0:0:0:000", FileRecord(5, 1, 1, 0, 0, 0, 0, 0)},
        DecodeCase{"ModeFourIsNone", "006:004:000:0:0:0:000", FileRecord(6, 0, 0, 0, 0, 0, 0, 0)},
        // A flag is set only by the digit one.
        DecodeCase{"FlagsOnlyByOne", "007:000:000:2:x:9:000", FileRecord(7, 0, 0, 0, 0, 0, 0, 0)},
        // A field is its digits up to the first character that is not one;
        // what follows (an editor's blank or tab) counts for nothing.
        DecodeCase{"NonDigitPort", "00A:000:000:0:0:0:000", FileRecord(0, 0, 0, 0, 0, 0, 0, 0)},
        DecodeCase{"NonDigitKey", "008:000:0a1:0:0:0:000", FileRecord(8, 0, 0, 0, 0, 0, 0, 0)},
        DecodeCase{"BlankKeyIsZero", "009:000:   :0:0:0:000", FileRecord(9, 0, 0, 0, 0, 0, 0, 0)},
        DecodeCase{"TrailingBlankAfterIdentifier", "002:001:000:0:0:0:001 ", FileRecord(2, 0, 1, 0, 0, 0, 0, 1)},
        DecodeCase{"TrailingTabsAfterNumbers", "013\t:003\t:017\t:1:0:0:013\t\t",
                   FileRecord(13, 1, 1, 17, 1, 0, 0, 13)},
        // Fields of four and five digits are read over all their digits.
        DecodeCase{"FourDigitKey", "010:003:1000:1:0:0:010", FileRecord(10, 1, 1, 1000, 1, 0, 0, 10)},
        DecodeCase{"FiveDigitFields", "65535:001:65535:0:1:1:65535",
                   FileRecord(65535, 0, 1, 65535, 0, 1, 1, 65535)},
        DecodeCase{"ShortFields", "11:3:5:1:1:0:7", FileRecord(11, 1, 1, 5, 1, 1, 0, 7)},
        // The identifier ends at a colon as well as at the line end.
        DecodeCase{"TextAfterIdentifier", "012:001:000:0:0:0:005:spare",
                   FileRecord(12, 0, 1, 0, 0, 0, 0, 5)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigLineTest, OnlyTheFirstLineOfAPortCounts)
{
    // Nothing after the first match is read: the malformed line after it is
    // not even reported.
    std::string text = File({"003:001:000:0:0:0:001", "003:003:200:1:1:1:003", "003:broken"});
    ExpectLine(text, FileRecord(3, 0, 1, 0, 0, 0, 0, 1));
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(ConfigLineTest, PortWithoutLineIsNotFound)
{
    PORT_CONFIG got;
    EXPECT_FALSE(Find(File({"001:001:000:0:0:1:001", "002:001:000:0:0:0:001"}), 3, &got));
    EXPECT_TRUE(SameRecord(got, PORT_CONFIG{}));
}

struct EndingCase {
    const char *name;
    const char *end;        // line end used for every line
    const char *final_end;  // line end of the last line
};

void PrintTo(const EndingCase &c, std::ostream *os) { *os << c.name; }

class ConfigLineEndings : public ConfigLineTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ConfigLineEndings, ReadLikeCrLf)
{
    const std::vector<std::string> lines = {
        ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier",
        "001:001:000:0:0:1:001", "", "002:003:100:1:1:0:005", "003:000:000:0:0:0:123",
    };
    std::string text;
    for (size_t i = 0; i < lines.size(); i++)
        text += lines[i] + (i + 1 < lines.size() ? GetParam().end : GetParam().final_end);

    ExpectLine(text, FileRecord(1, 0, 1, 0, 0, 0, 1, 1));
    ExpectLine(text, FileRecord(2, 1, 1, 100, 1, 1, 0, 5));
    ExpectLine(text, FileRecord(3, 0, 0, 0, 0, 0, 0, 123));
    EXPECT_EQ(ntsim::DebugText(), "");
}

INSTANTIATE_TEST_SUITE_P(Endings, ConfigLineEndings,
                         ::testing::Values(EndingCase{"CrLf", "\r\n", "\r\n"},
                                           EndingCase{"BareLf", "\n", "\n"},
                                           EndingCase{"BareCr", "\r", "\r"},
                                           EndingCase{"LfThenCrLfAtEnd", "\n", "\r\n"},
                                           EndingCase{"CrLfThenLfAtEnd", "\r\n", "\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigLineTest, WrittenFileReadsBackEveryRecord)
{
    // What the applet writes, the driver reads back: the seven file fields,
    // at any width the writer prints them.
    std::vector<PORT_CONFIG> table = {
        FileRecord(1, 0, 1, 0, 0, 0, 1, 1),          FileRecord(2, 1, 1, 999, 1, 1, 0, 1),
        FileRecord(3, 1, 0, 1000, 0, 1, 0, 0),       FileRecord(999, 1, 1, 4096, 1, 0, 1, 999),
        FileRecord(1000, 0, 1, 0, 0, 0, 0, 1000),    FileRecord(12345, 1, 1, 54321, 1, 1, 1, 12345),
        FileRecord(65535, 1, 1, 65535, 1, 1, 0, 65535),
    };
    std::string text = tarn::FormatConfigFile(table);
    for (const auto &record : table) ExpectLine(text, record);
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(ConfigLineTest, LongestAcceptedLineIs255Characters)
{
    // The identifier field is padded with leading zeros to the limit.
    std::string prefix = "001:003:100:1:1:0:";
    std::string at_limit = prefix + std::string(255 - prefix.size() - 1, '0') + "5";
    ASSERT_EQ(at_limit.size(), 255u);
    ExpectLine(File({at_limit}), FileRecord(1, 1, 1, 100, 1, 1, 0, 5));
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(ConfigLineTest, PortLineFarIntoALargeFileIsFound)
{
    // More than 64 KiB of comments before the line: positions are not 16-bit.
    std::string text = kHeader;
    while (text.size() < 70000) text += "; " + std::string(200, '-') + "\r\n";
    text += "042:001:000:0:0:0:041\r\n" + kTrailer;
    ExpectLine(text, FileRecord(42, 0, 1, 0, 0, 0, 0, 41));
}

struct MalformedCase {
    const char *name;
    std::string line;
    const char *reason;
};

void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class ConfigLineMalformed : public ConfigLineTest,
                            public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(ConfigLineMalformed, IsSkippedWithMessage)
{
    // The bad line (line 2, for port 1) is passed over with a message; the
    // good one after it is still found, and the bad one never configures port 1.
    // It is told to the port it names alone (every registration reads the
    // whole file), or once if it names none.
    std::string text = File({GetParam().line, "002:001:000:0:0:0:001"});
    const std::string message = std::string("LacpFindPortLine: skipping malformed line 2 (") +
                                GetParam().reason + ")\n";
    const bool unnamed = GetParam().line.empty() || !std::isdigit(static_cast<unsigned char>(GetParam().line[0]));

    ExpectLine(text, FileRecord(2, 0, 1, 0, 0, 0, 0, 1));
    EXPECT_EQ(ntsim::DebugText(), unnamed ? message : "");

    ntsim::ClearDebug();
    PORT_CONFIG got;
    EXPECT_FALSE(Find(text, 1, &got));
    EXPECT_TRUE(SameRecord(got, PORT_CONFIG{})) << Describe(got);
    EXPECT_EQ(ntsim::DebugText(), unnamed ? "" : message);

    ntsim::ClearDebug();
    for (USHORT other : {3, 4, 5}) EXPECT_FALSE(Find(text, other, &got));
    EXPECT_EQ(ntsim::DebugText(), "") << "not at every registration";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigLineMalformed,
    ::testing::Values(
        MalformedCase{"TooLong", "001:003:100:1:1:0:" + std::string(255 - 18, '0') + "5",
                      "too long"},
        MalformedCase{"VeryLong", "001:003:100:1:1:0:005" + std::string(5000, ' '), "too long"},
        MalformedCase{"NoColon", "001", "fields missing"},
        MalformedCase{"OnlyThreeFields", "001:003:100", "fields missing"},
        MalformedCase{"NoIdentifier", "001:003:100:1:1:0", "fields missing"},
        MalformedCase{"EmptyIdentifier", "001:003:100:1:1:0:", "fields missing"},
        MalformedCase{"OneFlagMissing", "001:003:100:1:1:005", "fields missing"},
        MalformedCase{"EmptyFlag", "001:003:100::1:0:005", "fields missing"},
        MalformedCase{"WideFlag", "001:003:100:10:1:0:005", "fields missing"},
        MalformedCase{"EmptyMode", "001::100:1:1:0:005", "fields missing"},
        MalformedCase{"EmptyPort", ":003:100:1:1:0:005", "fields missing"},
        MalformedCase{"Blank", " ", "fields missing"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigLineTest, UnterminatedLastLineIsSkippedWithMessage)
{
    // The image ends right after the line, at the guard page.
    std::string text = kHeader + "002:001:000:0:0:0:001\r\n" + "001:003:100:1:1:0:005";
    PORT_CONFIG got;
    EXPECT_FALSE(Find(text, 1, &got));
    EXPECT_TRUE(SameRecord(got, PORT_CONFIG{}));
    EXPECT_EQ(ntsim::DebugText(), "LacpFindPortLine: skipping malformed line 3 (no line break)\n");

    ntsim::ClearDebug();
    ExpectLine(text, FileRecord(2, 0, 1, 0, 0, 0, 0, 1));
    EXPECT_EQ(ntsim::DebugText(), "");
}

TEST_F(ConfigLineTest, UnterminatedTooLongLastLineIsSkipped)
{
    std::string text = kHeader + "001:003:100:1:1:0:" + std::string(300, '0');
    PORT_CONFIG got;
    EXPECT_FALSE(Find(text, 1, &got));
    EXPECT_EQ(ntsim::DebugText(), "LacpFindPortLine: skipping malformed line 2 (too long)\n");
}

TEST_F(ConfigLineTest, CommentsAreSkippedSilentlyWhateverTheirShape)
{
    // A comment carries no fields; neither its length nor a missing final
    // line break matters.
    std::string text = kHeader + ";" + std::string(400, 'x') + "\r\n" + "001:001:000:0:0:1:001\r\n" +
                       ";end of port details";
    ExpectLine(text, FileRecord(1, 0, 1, 0, 0, 0, 1, 1));
    PORT_CONFIG got;
    EXPECT_FALSE(Find(text, 2, &got));
    EXPECT_EQ(ntsim::DebugText(), "");
}

}  // namespace
