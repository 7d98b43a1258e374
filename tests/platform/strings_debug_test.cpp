// SPDX-License-Identifier: Apache-2.0
// Counted strings and the DbgPrint capture.
#include <gtest/gtest.h>

#include "testkit.h"

// Checks the byte counts the UNICODE_STRING routines keep, and how DbgPrint output is joined into
// lines while a sink sees the text of each call.
class StringsDebugTest : public testkit::VirtualKernelTest {};

TEST_F(StringsDebugTest, InitAndAppendUnicodeStrings)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\tarn");
    // Lengths are in bytes: 12 characters make 24, and the maximum adds 2 for the terminator.
    EXPECT_EQ(name.Length, 24);
    EXPECT_EQ(name.MaximumLength, 26);
    RtlInitUnicodeString(&name, nullptr);
    EXPECT_EQ(name.Length, 0);
    EXPECT_EQ(name.Buffer, nullptr);

    WCHAR buffer[12] = {};
    UNICODE_STRING path{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"\\a\\"), STATUS_SUCCESS);
    UNICODE_STRING tail;
    RtlInitUnicodeString(&tail, u"bcd");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&path, &tail), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(path.Buffer, path.Length / 2), u"\\a\\bcd");
    EXPECT_EQ(buffer[6], 0) << "terminated when there is room";
    // The path uses 12 of 24 bytes, so seven more characters would need 26. Six more reach exactly
    // 24, which succeeds although no room is left for a terminator.
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"1234567"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(path.Length, 12) << "unchanged after a failed append";
    EXPECT_EQ(RtlAppendUnicodeToString(&path, u"123456"), STATUS_SUCCESS) << "fills exactly";
    EXPECT_EQ(path.Length, 24);
}

TEST_F(StringsDebugTest, DebugCaptureSplitsLinesAndKeepsAPartialOne)
{
    std::vector<std::string> sunk;
    ntsim::SetDebugSink([&](const std::string &text) { sunk.push_back(text); });
    DbgPrint("TARN.SYS: entering DriverEntry\n");
    DbgPrint("ZANMalloc : Not able to allocate memory ");
    DbgPrint("value 0x%x %s\n", 0x2a, "end");
    DbgPrint("partial");
    EXPECT_EQ(ntsim::DebugLines(),
              (std::vector<std::string>{"TARN.SYS: entering DriverEntry",
                                        "ZANMalloc : Not able to allocate memory value 0x2a end",
                                        "partial"}));
    EXPECT_TRUE(ntsim::DebugContains("memory value"));
    // The sink gets one text per DbgPrint call, newline included, so four calls arrive while the
    // lines number three.
    EXPECT_EQ(sunk.size(), 4u);
    EXPECT_EQ(sunk[2], "value 0x2a end\n");
    // The sink refers to the local vector and must be detached before that goes away.
    ntsim::SetDebugSink(nullptr);
    ntsim::ClearDebug();
    EXPECT_EQ(ntsim::DebugText(), "");
    EXPECT_TRUE(ntsim::DebugLines().empty());
}
