// SPDX-License-Identifier: Apache-2.0
// The registry file's text: what parses, what is refused with its line, and
// that writing and reading back keeps keys, values and their order.
#include <gtest/gtest.h>

#include <string>

#include "registry_text.h"

namespace {

using tarn::registry::Key;
using tarn::registry::ParseError;

bool Parse(const std::string &text, Key &hklm, ParseError &error)
{
    return tarn::registry::ParseRegistryText(reinterpret_cast<const uint8_t *>(text.data()), text.size(), hklm, error);
}

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

TEST(RegistryText, ReadsKeysAndValuesOfEveryKind)
{
    std::string text = kHeader +
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarn]\r\n"
                       "\"Type\"=dword:0000000a\r\n"
                       "\"Group\"=\"TARN\"\r\n"
                       "\"Quoted\"=\"a \\\"b\\\" c\\\\d\"\r\n"
                       "@=\"default\"\r\n"
                       "\"ImagePath\"=hex(2):25,00,53,00,\\\r\n"
                       "  52,00,00,00\r\n"
                       "\"Blob\"=hex:01,ff,7A\r\n"
                       "; a comment\r\n"
                       "\r\n"
                       "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Abc]\n"  // a bare LF too
                       "\"Empty\"=\"\"\n";
    Key hklm;
    ParseError error;
    ASSERT_TRUE(Parse(text, hklm, error)) << error.line << ": " << error.reason;
    Key *tarn = hklm.Find("system\\currentcontrolset\\SERVICES\\TARN");
    ASSERT_NE(tarn, nullptr);
    EXPECT_EQ(tarn->FindValue("type")->type, tarn::registry::kTypeDword);
    EXPECT_EQ(tarn->FindValue("Type")->data, (std::vector<uint8_t>{10, 0, 0, 0}));
    EXPECT_EQ(tarn::registry::ValueText(*tarn->FindValue("Group")), "TARN");
    EXPECT_EQ(tarn::registry::ValueText(*tarn->FindValue("Quoted")), "a \"b\" c\\d");
    EXPECT_EQ(tarn::registry::ValueText(*tarn->FindValue("")), "default");
    EXPECT_EQ(tarn->FindValue("ImagePath")->type, tarn::registry::kTypeExpandString);
    EXPECT_EQ(tarn::registry::ValueText(*tarn->FindValue("ImagePath")), "%SR");
    EXPECT_EQ(tarn->FindValue("Blob")->data, (std::vector<uint8_t>{1, 0xff, 0x7a}));
    EXPECT_EQ(tarn->FindValue("Blob")->type, tarn::registry::kTypeBinary);
    Key *services = hklm.Find("SYSTEM\\CurrentControlSet\\Services");
    ASSERT_EQ(services->subkeys().size(), 2u);
    EXPECT_EQ(services->subkeys()[0]->name(), "tarn");
    EXPECT_EQ(services->subkeys()[1]->name(), "Abc");  // file order, not sorted
    EXPECT_EQ(services->subkeys()[1]->FindValue("Empty")->data, (std::vector<uint8_t>{0}));
}

TEST(RegistryText, RefusesAMalformedFileWithItsLineNumber)
{
    struct Case {
        const char *name;
        std::string text;
        size_t line;
    };
    const std::string key = "[HKEY_LOCAL_MACHINE\\SYSTEM]\r\n";
    const Case cases[] = {
        {"empty file", "", 1},
        {"another header", "REGEDIT4\r\n\r\n" + key, 1},
        {"value before a key", kHeader + "\"a\"=\"b\"\r\n", 3},
        {"another root", kHeader + "[HKEY_CURRENT_USER\\Software]\r\n", 3},
        {"key deletion", kHeader + "[-HKEY_LOCAL_MACHINE\\SYSTEM]\r\n", 3},
        {"unclosed key", kHeader + "[HKEY_LOCAL_MACHINE\\SYSTEM\r\n", 3},
        {"empty key name", kHeader + "[HKEY_LOCAL_MACHINE\\\\SYSTEM]\r\n", 3},
        {"short dword", kHeader + key + "\"a\"=dword:1\r\n", 4},
        {"non-hex dword", kHeader + key + "\"a\"=dword:0000000g\r\n", 4},
        {"unterminated string", kHeader + key + "\"a\"=\"b\r\n", 4},
        {"text after a string", kHeader + key + "\"a\"=\"b\" x\r\n", 4},
        {"unknown escape", kHeader + key + "\"a\"=\"\\n\"\r\n", 4},
        {"no equals sign", kHeader + key + "\"a\" \"b\"\r\n", 4},
        {"unquoted name", kHeader + key + "a=\"b\"\r\n", 4},
        {"value deletion", kHeader + key + "\"a\"=-\r\n", 4},
        {"bad hex byte", kHeader + key + "\"a\"=hex:0g\r\n", 4},
        {"odd UTF-16", kHeader + key + "\"a\"=hex(2):41\r\n", 4},
        {"wide character", kHeader + key + "\"a\"=hex(2):41,01\r\n", 4},
        {"continued to the end", kHeader + key + "\"a\"=hex:01,\\\r\n", 4},
        {"NUL in a line", kHeader + key + std::string("\"a\"=\"b\0c\"\r\n", 11), 4},
        {"bad line after good ones", kHeader + key + "\"a\"=\"b\"\r\n\r\n" + key + "junk\r\n", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Key hklm;
        hklm.CreateSubkey("left over");
        ParseError error;
        EXPECT_FALSE(Parse(c.text, hklm, error));
        EXPECT_EQ(error.line, c.line) << error.reason;
        EXPECT_FALSE(error.reason.empty());
        EXPECT_TRUE(hklm.subkeys().empty());
    }
}

TEST(RegistryText, WrittenTextReadsBackTheSame)
{
    Key hklm;
    Key &services = hklm.Create("SYSTEM\\CurrentControlSet\\Services");
    services.CreateSubkey("Zeta").SetValue(tarn::registry::DwordValue("Start", 0xdeadbeef));
    Key &km = services.CreateSubkey("KM40615");
    km.SetValue(tarn::registry::StringValue("Text", "with \"quotes\" and \\ backslash"));
    km.SetValue(tarn::registry::StringValue("Path", std::string(300, 'p'), tarn::registry::kTypeExpandString));
    tarn::registry::Value binary;
    binary.name = "Binary";
    binary.type = tarn::registry::kTypeBinary;
    for (int i = 0; i < 100; ++i) binary.data.push_back(static_cast<uint8_t>(i * 7));
    km.SetValue(binary);
    tarn::registry::Value odd;
    odd.name = "Other type";
    odd.type = 11;
    odd.data = {1, 2, 3, 4, 5, 6, 7, 8};
    km.SetValue(odd);
    km.SetValue(tarn::registry::StringValue("", "default"));
    services.CreateSubkey("Alpha");

    std::string text = tarn::registry::FormatRegistryText(hklm);
    EXPECT_EQ(text.rfind(kHeader, 0), 0u);
    Key back;
    ParseError error;
    ASSERT_TRUE(Parse(text, back, error)) << error.line << ": " << error.reason << "\n" << text;
    EXPECT_EQ(tarn::registry::FormatRegistryText(back), text);
    Key *read = back.Find("SYSTEM\\CurrentControlSet\\Services");
    ASSERT_EQ(read->subkeys().size(), 3u);
    EXPECT_EQ(read->subkeys()[0]->name(), "Zeta");
    EXPECT_EQ(read->subkeys()[2]->name(), "Alpha");
    EXPECT_EQ(read->FindSubkey("KM40615")->FindValue("Binary")->data, binary.data);
    EXPECT_EQ(read->FindSubkey("KM40615")->FindValue("Other type")->type, 11u);
    EXPECT_EQ(tarn::registry::ValueText(*read->FindSubkey("KM40615")->FindValue("Path")), std::string(300, 'p'));
}

TEST(RegistryText, ArbitraryBytesNeverHalfRead)
{
    // Every prefix of a good file either parses or is refused; none crashes.
    std::string text = kHeader + "[HKEY_LOCAL_MACHINE\\A\\B]\r\n\"x\"=hex(7):41,00,00,00,\\\r\n  00,00\r\n\"y\"=dword:00000001\r\n";
    for (size_t n = 0; n <= text.size(); ++n) {
        Key hklm;
        ParseError error;
        bool ok = Parse(text.substr(0, n), hklm, error);
        if (!ok) {
            EXPECT_TRUE(hklm.subkeys().empty()) << n;
        }
    }
}

}  // namespace
