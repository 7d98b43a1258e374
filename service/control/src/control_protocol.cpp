// SPDX-License-Identifier: Apache-2.0
// control_protocol.cpp - encoding, decoding and checking of channel requests.
#include "control_protocol.h"

#include <cstdio>

#include "control.h"
#include "portconfig.h"
#include "portdiag.h"

namespace tarn::control {

// Turns channel headers and answers into bytes and back, and decides which requests may go on to
// the device. The encoders and decoders are built on four small helpers that fix the byte order,
// and they pass field values through unjudged. CheckRequest does the judging on a decoded header,
// before its input is read. The assertions tie the numbers written out in the protocol header to
// the driver's own definitions, so a change on one side alone stops the build.
static_assert(IOCTL_READ_ALL_PORTS == 0x81002040u && IOCTL_SET_PORT == 0x81002044u &&
              IOCTL_GET_PORT_COUNT == 0x81002048u);
static_assert(kMajorCreate == IRP_MJ_CREATE && kMajorClose == IRP_MJ_CLOSE &&
              kMajorDeviceControl == IRP_MJ_DEVICE_CONTROL);
static_assert(kMaxBufferLength == 256 * PORT_CONFIG_SIZE);
static_assert(kMaxDiagnosticsLength == 256 * PORT_DIAGNOSTICS_SIZE);
static_assert(IOCTL_READ_PORT_DIAGNOSTICS == 0x8100204Cu);

namespace {

// Shifting instead of copying memory gives the same bytes on any host: 0x1234 goes out as 34 12.
void Put16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t> &out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t *p)
{
    // Each byte is widened before its shift; otherwise p[3] would be shifted as a signed int, and
    // a value of 0x80 or more would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The order of these calls is the wire layout, 4 + 2 + 1 + 1 + 4 + 4 + 4 = 20 bytes, and must
// match the offsets in DecodeRequestHeader.
std::vector<uint8_t> EncodeRequestHeader(const RequestHeader &header)
{
    std::vector<uint8_t> out;
    out.reserve(kRequestHeaderSize);
    Put32(out, header.magic);
    Put16(out, header.version);
    out.push_back(header.major);
    out.push_back(header.reserved);
    Put32(out, header.control_code);
    Put32(out, header.input_length);
    Put32(out, header.output_length);
    return out;
}

RequestHeader DecodeRequestHeader(const uint8_t (&bytes)[kRequestHeaderSize])
{
    RequestHeader header;
    header.magic = Get32(bytes);
    header.version = Get16(bytes + 4);
    header.major = bytes[6];
    header.reserved = bytes[7];
    header.control_code = Get32(bytes + 8);
    header.input_length = Get32(bytes + 12);
    header.output_length = Get32(bytes + 16);
    return header;
}

std::vector<uint8_t> EncodeAnswer(const Answer &answer)
{
    std::vector<uint8_t> out;
    out.reserve(kAnswerHeaderSize + answer.output.size());
    Put32(out, kAnswerMagic);
    Put32(out, answer.status);
    Put32(out, answer.information);
    // Taken from the vector itself, not from information, so the reader knows exactly how many
    // bytes follow even when the two differ.
    Put32(out, static_cast<uint32_t>(answer.output.size()));
    out.insert(out.end(), answer.output.begin(), answer.output.end());
    return out;
}

AnswerHeader DecodeAnswerHeader(const uint8_t (&bytes)[kAnswerHeaderSize])
{
    AnswerHeader header;
    header.magic = Get32(bytes);
    header.status = Get32(bytes + 4);
    header.information = Get32(bytes + 8);
    header.output_size = Get32(bytes + 12);
    return header;
}

// The order of the checks matters. Magic and version come first, because the other fields mean
// nothing without them, then the input length, which decides whether the stream can be followed
// further. Refusals after that keep the session, since the input is small enough to be read past.
Verdict CheckRequest(const RequestHeader &header, bool device_open)
{
    if (header.magic != kRequestMagic) return {kStatusInvalidParameter, true};
    if (header.version != kVersion) return {kStatusRevisionMismatch, true};
    // The input has to be read off the stream before anything else; a length
    // no request of this device needs is not read at all.
    if (header.input_length > kMaxBufferLength) return {kStatusInvalidBufferSize, true};
    if (header.reserved != 0) return {kStatusInvalidParameter, false};

    switch (header.major) {
    case kMajorCreate:
        // A session holds at most one open device, so a second create is refused until a close.
        if (device_open) return {kStatusInvalidDeviceRequest, false};
        if (header.control_code != 0 || header.input_length != 0 || header.output_length != 0) {
            return {kStatusInvalidParameter, false};
        }
        return {};
    case kMajorClose:
        if (!device_open) return {kStatusInvalidHandle, false};
        if (header.control_code != 0 || header.input_length != 0 || header.output_length != 0) {
            return {kStatusInvalidParameter, false};
        }
        return {};
    case kMajorDeviceControl:
        if (!device_open) return {kStatusInvalidHandle, false};
        // The limit depends on the code: 10000 output bytes pass for diagnostics (limit 48128) but
        // are refused for any other code (limit 7168).
        if (header.output_length > (header.control_code == IOCTL_READ_PORT_DIAGNOSTICS ? kMaxDiagnosticsLength
                                                                                         : kMaxBufferLength)) {
            return {kStatusInvalidBufferSize, false};
        }
        switch (header.control_code) {
        case IOCTL_SET_PORT:
            // A minimum, not an exact size: 27 bytes are refused, while 28 or more go on to the
            // driver.
            if (header.input_length < PORT_CONFIG_SIZE) return {kStatusBufferTooSmall, false};
            break;
        case IOCTL_GET_PORT_COUNT:
            if (header.output_length < sizeof(uint32_t)) return {kStatusBufferTooSmall, false};
            break;
        default:
            // IOCTL_READ_ALL_PORTS and IOCTL_READ_PORT_DIAGNOSTICS need
            // AdapterCount records, which only the driver knows; they and
            // unknown codes are the driver's to judge.
            break;
        }
        return {};
    default:
        return {kStatusInvalidDeviceRequest, false};
    }
}

}  // namespace tarn::control
