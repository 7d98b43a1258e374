// SPDX-License-Identifier: Apache-2.0
// control_protocol.h - the bytes of the control channel.
//
// "\\.\tarn" is served by tarnd on a Unix stream socket under the system
// root.  Every request is one I/O request packet as the I/O manager would
// build it: a fixed header (magic, version, major function, control code,
// input length, output length) followed by the input bytes.  Every answer is
// what the completed packet carries back: status, information and the
// output bytes.  All numbers are little-endian.
//
//   request  (20 bytes + input)             answer (16 bytes + output)
//   0  u32  magic   "TRNC"                  0  u32  magic        "TRNA"
//   4  u16  version 1                       4  u32  status       (NTSTATUS)
//   6  u8   major function                  8  u32  information
//   7  u8   reserved, 0                     12 u32  output bytes that follow
//   8  u32  control code
//   12 u32  input length
//   16 u32  output length
//
// A session is: IRP_MJ_CREATE (opens the device), any number of
// IRP_MJ_DEVICE_CONTROL requests, IRP_MJ_CLOSE (or the connection closing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn::control {

inline constexpr uint32_t kRequestMagic = 0x434E5254;  // "TRNC" as stored
inline constexpr uint32_t kAnswerMagic = 0x414E5254;   // "TRNA" as stored
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kRequestHeaderSize = 20;
inline constexpr size_t kAnswerHeaderSize = 16;

// The largest input and output a request may name: the whole port table
// (256 records of 28 bytes).
inline constexpr uint32_t kMaxBufferLength = 256 * 28;
// The diagnostics request alone may ask for more: 256 of its records.
// Nothing the driver answers is larger.
inline constexpr uint32_t kMaxDiagnosticsLength = 256 * 188;
inline constexpr uint32_t kMaxAnswerLength = kMaxDiagnosticsLength;

// Major functions, with the NT values.
inline constexpr uint8_t kMajorCreate = 0x00;
inline constexpr uint8_t kMajorClose = 0x02;
inline constexpr uint8_t kMajorDeviceControl = 0x0e;

// The statuses the channel itself answers with (the driver's own pass
// through unchanged).
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusInvalidHandle = 0xC0000008;        // no device open on the session
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;     // not a request of this channel
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010; // unknown major function
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022;         // the exclusive device is open
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr uint32_t kStatusRevisionMismatch = 0xC0000059;     // another protocol version
inline constexpr uint32_t kStatusPrivilegeNotHeld = 0xC0000061;     // peer is not root nor the service's user
inline constexpr uint32_t kStatusInvalidBufferSize = 0xC0000206;    // a length above the limits above
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;   // the device does not exist

// NT's rule: severity "error" (the two top bits set) hands nothing back.
inline constexpr bool IsErrorStatus(uint32_t status) { return (status >> 30) == 3; }
inline constexpr bool IsSuccessStatus(uint32_t status) { return (status >> 31) == 0; }

struct RequestHeader {
    uint32_t magic = kRequestMagic;
    uint16_t version = kVersion;
    uint8_t major = kMajorDeviceControl;
    uint8_t reserved = 0;
    uint32_t control_code = 0;
    uint32_t input_length = 0;
    uint32_t output_length = 0;
};

struct Answer {
    uint32_t status = kStatusSuccess;
    uint32_t information = 0;
    std::vector<uint8_t> output;
};

std::vector<uint8_t> EncodeRequestHeader(const RequestHeader &header);
RequestHeader DecodeRequestHeader(const uint8_t (&bytes)[kRequestHeaderSize]);

std::vector<uint8_t> EncodeAnswer(const Answer &answer);
struct AnswerHeader {
    uint32_t magic = 0;
    uint32_t status = 0;
    uint32_t information = 0;
    uint32_t output_size = 0;
};
AnswerHeader DecodeAnswerHeader(const uint8_t (&bytes)[kAnswerHeaderSize]);

// What the server does with a request whose header it has read.
struct Verdict {
    // 0: the request may go on (to the device); otherwise the status to
    // answer with instead, and the request never reaches the driver.
    uint32_t status = kStatusSuccess;
    // The stream can no longer be trusted (bad magic or version, an input
    // too large to read): answer and end the session.
    bool end_session = false;
};

// Checks a header before its input is read.  `device_open` says whether the
// session holds the device.  The three control codes of the driver are held
// to the sizes their handlers need; other codes reach the driver, which
// answers for them itself.
Verdict CheckRequest(const RequestHeader &header, bool device_open);

// A readable name for a status ("STATUS_ACCESS_DENIED"), or its hex value
// ("0xC0000123"): the one table of names of every tool (status_names.cpp).
std::string StatusName(uint32_t status);

}  // namespace tarn::control
