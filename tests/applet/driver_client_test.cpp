// SPDX-License-Identifier: Apache-2.0
// The control client against a device that answers short or impossibly:
// nothing it answers changes the table unless every record arrived.
#include <gtest/gtest.h>

#include <cstring>

#include "driver_client.h"
#include "fake_device.h"
#include "win32_root.h"

namespace {

using tarn::control::Answer;

std::vector<uint8_t> Count(uint32_t count, size_t bytes = 4)
{
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &count, 4);
    out.resize(bytes);
    return out;
}

std::vector<uint8_t> Records(uint32_t count, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    for (uint32_t i = 0; i < count && (i + 1) * 28 <= bytes; ++i) {
        PORT_CONFIG record{};
        record.portnumber = static_cast<USHORT>(i + 1);
        std::memcpy(out.data() + i * 28, &record, 28);
    }
    return out;
}

Answer Ok(std::vector<uint8_t> output)
{
    Answer answer;
    answer.information = static_cast<uint32_t>(output.size());
    answer.output = std::move(output);
    return answer;
}

class DriverClientTest : public applettest::Win32RootTest {};

TEST_F(DriverClientTest, NoDeviceGivesTheInvalidHandle)
{
    EXPECT_EQ(qelzan::OpenDriver(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DriverClientTest, PortCountAnswers)
{
    struct Case {
        const char *name;
        Answer answer;
        DWORD count;
    };
    Answer failed;
    failed.status = 0xC0000001;
    const Case cases[] = {
        {"three", Ok(Count(3)), 3},
        {"none", Ok(Count(0)), 0},
        {"the most the tables hold", Ok(Count(256)), 256},
        {"more than the tables hold", Ok(Count(257)), 0},
        {"far more", Ok(Count(0xFFFFFFFF)), 0},
        {"two bytes", Ok(Count(3, 2)), 0},
        {"a failure", failed, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        applettest::FakeDevice device(root_, [&](uint32_t, const std::vector<uint8_t> &, uint32_t) { return c.answer; });
        HANDLE handle = qelzan::OpenDriver();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        EXPECT_EQ(qelzan::GetPortCount(handle), c.count);
        EXPECT_TRUE(CloseHandle(handle));
        EXPECT_EQ(device.Codes(), std::vector<uint32_t>{0x81002048u});
    }
}

TEST_F(DriverClientTest, ReadAllPortsChangesTheTableOnlyWhenEveryRecordArrived)
{
    struct Case {
        const char *name;
        DWORD count;
        size_t answered_bytes;
        BOOL result;
    };
    const Case cases[] = {
        {"all", 4, 4 * 28, TRUE},
        {"one byte short", 4, 4 * 28 - 1, FALSE},
        {"one record short", 4, 3 * 28, FALSE},
        {"nothing", 4, 0, FALSE},
        {"a full table", 256, 256 * 28, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        applettest::FakeDevice device(root_, [&](uint32_t, const std::vector<uint8_t> &, uint32_t length) {
            EXPECT_EQ(length, c.count * 28);
            return Ok(Records(c.count, c.answered_bytes));
        });
        HANDLE handle = qelzan::OpenDriver();
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        std::vector<PORT_CONFIG> table(c.count);
        for (auto &record : table) record.portnumber = 999;
        EXPECT_EQ(qelzan::ReadAllPorts(c.count, table.data(), handle), c.result);
        for (size_t i = 0; i < table.size(); ++i) {
            ASSERT_EQ(table[i].portnumber, c.result ? i + 1 : 999u) << i;
        }
        CloseHandle(handle);
    }
}

TEST_F(DriverClientTest, ACountAboveTheTablesIsNeverRead)
{
    applettest::FakeDevice device(root_, [](uint32_t, const std::vector<uint8_t> &, uint32_t) { return Ok({}); });
    HANDLE handle = qelzan::OpenDriver();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    std::vector<PORT_CONFIG> table(300);
    EXPECT_FALSE(qelzan::ReadAllPorts(300, table.data(), handle));
    CloseHandle(handle);
    EXPECT_TRUE(device.Codes().empty());
}

TEST_F(DriverClientTest, LoadPortTableKeepsTheCountWhenTheReadFails)
{
    applettest::FakeDevice device(root_, [](uint32_t code, const std::vector<uint8_t> &, uint32_t) {
        return code == 0x81002048u ? Ok(Count(3)) : Ok(Records(3, 28));
    });
    HANDLE handle = qelzan::OpenDriver();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    qelzan::PortTable table;
    qelzan::LoadPortTable(handle, table);
    ASSERT_EQ(table.count(), 3u);
    for (const PORT_CONFIG &record : table.records) EXPECT_EQ(record.portnumber, 0);
    CloseHandle(handle);
}

TEST_F(DriverClientTest, SetPortSendsTheRecord)
{
    std::vector<uint8_t> received;
    applettest::FakeDevice device(root_, [&](uint32_t, const std::vector<uint8_t> &input, uint32_t length) {
        received = input;
        EXPECT_EQ(length, 0u);
        return Ok({});
    });
    HANDLE handle = qelzan::OpenDriver();
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    PORT_CONFIG record{};
    record.portnumber = 4;
    record.aggregationEnabled = 1;
    record.AggregatorIdentifier = 3;
    EXPECT_TRUE(qelzan::SetPort(&record, handle));
    CloseHandle(handle);
    ASSERT_EQ(received.size(), 28u);
    EXPECT_EQ(std::memcmp(received.data(), &record, 28), 0);
    EXPECT_EQ(device.Codes(), std::vector<uint32_t>{0x81002044u});
}

}  // namespace
