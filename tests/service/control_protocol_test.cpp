// SPDX-License-Identifier: Apache-2.0
// The channel's bytes and the checks a request passes before it may reach
// the driver.
#include <gtest/gtest.h>

#include "control.h"
#include "control_protocol.h"
#include "control_requests.h"

namespace {

namespace ctl = tarn::control;

// Fixed byte lists pin the layout on the wire, which a round trip alone cannot do: an encoder and
// a decoder that shared the same wrong byte order would still agree with each other.
TEST(ControlProtocolTest, HeaderAndAnswerBytesAreLittleEndianAndRoundTrip)
{
    ctl::RequestHeader header;
    header.major = ctl::kMajorDeviceControl;
    header.control_code = IOCTL_SET_PORT;
    header.input_length = 28;
    // Four different bytes, so a byte lost or moved between encoding and decoding changes the
    // value.
    header.output_length = 0x01020304;
    std::vector<uint8_t> bytes = ctl::EncodeRequestHeader(header);
    ASSERT_EQ(bytes.size(), ctl::kRequestHeaderSize);
    // After the four magic letters come version 1 in two bytes, major function 0x0e, a zero byte,
    // and control code 0x81002044 with its lowest byte first.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12),
              (std::vector<uint8_t>{'T', 'R', 'N', 'C', 1, 0, 0x0e, 0, 0x44, 0x20, 0x00, 0x81}));
    // The decoder takes a fixed-size array. The size assertion above guarantees that the copy
    // fills it exactly.
    uint8_t raw[ctl::kRequestHeaderSize];
    std::copy(bytes.begin(), bytes.end(), raw);
    ctl::RequestHeader decoded = ctl::DecodeRequestHeader(raw);
    EXPECT_EQ(decoded.control_code, IOCTL_SET_PORT);
    EXPECT_EQ(decoded.input_length, 28u);
    EXPECT_EQ(decoded.output_length, 0x01020304u);

    ctl::Answer answer;
    answer.status = 0xC0000023;
    // Information differs from the number of output bytes on purpose: 4 against 3. The two travel
    // as separate fields, and swapping them would show.
    answer.information = 4;
    answer.output = {9, 8, 7};
    std::vector<uint8_t> encoded = ctl::EncodeAnswer(answer);
    // This must stop the test on failure, since the copy below reads a full header from the
    // vector.
    ASSERT_EQ(encoded.size(), ctl::kAnswerHeaderSize + 3);
    EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.begin() + 8),
              (std::vector<uint8_t>{'T', 'R', 'N', 'A', 0x23, 0x00, 0x00, 0xC0}));
    uint8_t head[ctl::kAnswerHeaderSize];
    std::copy(encoded.begin(), encoded.begin() + ctl::kAnswerHeaderSize, head);
    // The header is decoded without the output behind it; output_size then tells how many more
    // bytes belong to the answer, here 3.
    ctl::AnswerHeader back = ctl::DecodeAnswerHeader(head);
    EXPECT_EQ(back.magic, ctl::kAnswerMagic);
    EXPECT_EQ(back.status, 0xC0000023u);
    EXPECT_EQ(back.information, 4u);
    EXPECT_EQ(back.output_size, 3u);
}

// One request, the state of the session it arrives in, and the verdict expected for it.
struct CheckCase {
    const char *what;
    ctl::RequestHeader header;
    bool device_open;
    uint32_t status;
    // Separate from the status because most refusals leave the session usable. The rows that
    // expect true are input beyond the limit, a bad magic and a wrong version.
    bool end_session;
};

// Magic and version are left at RequestHeader's own defaults, which the accepted rows show to be
// valid. Code and lengths default to zero, as a create or close request needs them.
ctl::RequestHeader Request(uint8_t major, uint32_t code = 0, uint32_t in = 0, uint32_t out = 0)
{
    ctl::RequestHeader h;
    h.major = major;
    h.control_code = code;
    h.input_length = in;
    h.output_length = out;
    return h;
}

// Works on its own copy of the header and replaces the two fields that Request leaves at their
// defaults.
ctl::RequestHeader With(ctl::RequestHeader h, uint32_t magic, uint16_t version)
{
    h.magic = magic;
    h.version = version;
    return h;
}

// Limits are tested in pairs on either side of the edge: 4 and 3 bytes for the port count, 28 and
// 27 for a port record, the maximum and one more for the tables. An accepted row expects success
// even where the driver may still refuse, as with diagnostics into a 1-byte buffer.
TEST(ControlProtocolTest, RequestsAreCheckedBeforeTheDriverSeesThem)
{
    const uint32_t kMax = ctl::kMaxBufferLength;
    // Used in two rows: with no buffers it passes on to the driver, and with one byte over kMax it
    // is refused. The second shows that the larger output limit applies to the diagnostics code
    // and not to other codes.
    const uint32_t kOther = 0x00222000;  // buffered code of another device type
    // Each refused row is meant to break one rule, so "control unopened" carries lengths that pass
    // once the device is open. The bad magic is the right four letters in reversed byte order:
    // 0x54 is 'T', which a little-endian header must hold in its lowest byte.
    const CheckCase cases[] = {
        {"create", Request(ctl::kMajorCreate), false, ctl::kStatusSuccess, false},
        {"create twice", Request(ctl::kMajorCreate), true, ctl::kStatusInvalidDeviceRequest, false},
        {"create with a code", Request(ctl::kMajorCreate, IOCTL_SET_PORT), false, ctl::kStatusInvalidParameter, false},
        {"close", Request(ctl::kMajorClose), true, ctl::kStatusSuccess, false},
        {"close unopened", Request(ctl::kMajorClose), false, ctl::kStatusInvalidHandle, false},
        {"control unopened", Request(ctl::kMajorDeviceControl, IOCTL_GET_PORT_COUNT, 0, 4), false,
         ctl::kStatusInvalidHandle, false},
        {"port count", Request(ctl::kMajorDeviceControl, IOCTL_GET_PORT_COUNT, 0, 4), true, ctl::kStatusSuccess, false},
        {"port count, 3 bytes", Request(ctl::kMajorDeviceControl, IOCTL_GET_PORT_COUNT, 0, 3), true,
         ctl::kStatusBufferTooSmall, false},
        {"set port", Request(ctl::kMajorDeviceControl, IOCTL_SET_PORT, 28, 0), true, ctl::kStatusSuccess, false},
        {"set port, 27 bytes", Request(ctl::kMajorDeviceControl, IOCTL_SET_PORT, 27, 0), true,
         ctl::kStatusBufferTooSmall, false},
        {"read all, the whole table", Request(ctl::kMajorDeviceControl, IOCTL_READ_ALL_PORTS, 0, kMax), true,
         ctl::kStatusSuccess, false},
        {"read all, beyond the table", Request(ctl::kMajorDeviceControl, IOCTL_READ_ALL_PORTS, 0, kMax + 1), true,
         ctl::kStatusInvalidBufferSize, false},
        {"diagnostics of 256 ports",
         Request(ctl::kMajorDeviceControl, IOCTL_READ_PORT_DIAGNOSTICS, 0, ctl::kMaxDiagnosticsLength), true,
         ctl::kStatusSuccess, false},
        {"diagnostics beyond 256 ports",
         Request(ctl::kMajorDeviceControl, IOCTL_READ_PORT_DIAGNOSTICS, 0, ctl::kMaxDiagnosticsLength + 1), true,
         ctl::kStatusInvalidBufferSize, false},
        {"diagnostics, short: the driver's to judge",
         Request(ctl::kMajorDeviceControl, IOCTL_READ_PORT_DIAGNOSTICS, 0, 1), true, ctl::kStatusSuccess, false},
        {"the diagnostics' room is not the table's", Request(ctl::kMajorDeviceControl, kOther, 0, kMax + 1), true,
         ctl::kStatusInvalidBufferSize, false},
        {"unknown code: the driver's to answer", Request(ctl::kMajorDeviceControl, kOther, 0, 0), true,
         ctl::kStatusSuccess, false},
        {"input beyond the limit", Request(ctl::kMajorDeviceControl, IOCTL_SET_PORT, kMax + 1, 0), true,
         ctl::kStatusInvalidBufferSize, true},
        {"unknown major function", Request(0x03), true, ctl::kStatusInvalidDeviceRequest, false},
        {"bad magic", With(Request(ctl::kMajorCreate), 0x54524E43, 1), false, ctl::kStatusInvalidParameter, true},
        {"version 2", With(Request(ctl::kMajorCreate), ctl::kRequestMagic, 2), false, ctl::kStatusRevisionMismatch,
         true},
    };
    for (const CheckCase &c : cases) {
        // Whether the device is open is passed in as an argument, so a row needs neither a session
        // nor an earlier create request.
        ctl::Verdict verdict = ctl::CheckRequest(c.header, c.device_open);
        // The message names the status that came back, which reads more easily than the decimal
        // numbers of a failed comparison.
        EXPECT_EQ(verdict.status, c.status) << c.what << ": " << ctl::StatusName(verdict.status);
        EXPECT_EQ(verdict.end_session, c.end_session) << c.what;
    }
}

TEST(ControlProtocolTest, OneTableOfStatusNames)
{
    EXPECT_EQ(ctl::StatusName(0xC000000F), "STATUS_NO_SUCH_FILE");
    EXPECT_EQ(ctl::StatusName(0x00000000), "STATUS_SUCCESS");
    EXPECT_EQ(ctl::StatusName(0xC0000022), "STATUS_ACCESS_DENIED");
    EXPECT_EQ(ctl::StatusName(0xC0000035), "STATUS_OBJECT_NAME_COLLISION");
    // A status without an entry in the table comes back as its number, in eight upper-case hex
    // digits.
    EXPECT_EQ(ctl::StatusName(0xC0000123), "0xC0000123");
}

// Builds the start of a diagnostics record by hand: version in bytes 0 and 1, size in 2 and 3,
// port from byte 4, low bytes first and zeros after that. The size must be at least 5, and the
// port must stay below 256 because just its low byte is written.
std::vector<uint8_t> RecordBytes(uint16_t version, uint16_t size, uint16_t port)
{
    std::vector<uint8_t> bytes(size, 0);
    bytes[0] = static_cast<uint8_t>(version);
    bytes[1] = static_cast<uint8_t>(version >> 8);
    bytes[2] = static_cast<uint8_t>(size);
    bytes[3] = static_cast<uint8_t>(size >> 8);
    bytes[4] = static_cast<uint8_t>(port);
    return bytes;
}

TEST(ControlProtocolTest, DiagnosticsRecordsAreSplitByTheirOwnSize)
{
    std::vector<uint8_t> bytes = RecordBytes(1, PORT_DIAGNOSTICS_SIZE, 3);
    // The 12 extra bytes must be skipped: they may neither spoil the record nor be taken for the
    // start of a third one.
    std::vector<uint8_t> later = RecordBytes(2, PORT_DIAGNOSTICS_SIZE + 12, 4);  // a later, longer version
    bytes.insert(bytes.end(), later.begin(), later.end());
    std::vector<PORT_DIAGNOSTICS> records;
    std::string error;
    ASSERT_TRUE(ctl::DecodeDiagnostics(bytes, records, error)) << error;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].PortNumber, 3);
    // Port 4 is found only if the second record is read from where the first one's size says it
    // ends.
    EXPECT_EQ(records[1].PortNumber, 4);

    struct Bad {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    // The size field still claims the full length while the last byte is gone, so the record runs
    // past the end of the data.
    std::vector<uint8_t> cut = RecordBytes(1, PORT_DIAGNOSTICS_SIZE, 3);
    cut.pop_back();
    // Three bytes cannot even hold the version and size fields, which take four. The other rows
    // have those fields but break the length or version rule.
    const Bad bad[] = {
        {"three bytes", {1, 0, 188}},
        {"cut short", cut},
        {"a size below the first version's", RecordBytes(1, 8, 3)},
        {"version 0", RecordBytes(0, PORT_DIAGNOSTICS_SIZE, 3)},
    };
    for (const Bad &b : bad) {
        EXPECT_FALSE(ctl::DecodeDiagnostics(b.bytes, records, error)) << b.what;
        EXPECT_FALSE(error.empty()) << b.what;
    }
}

}  // namespace
