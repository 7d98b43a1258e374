// SPDX-License-Identifier: Apache-2.0
// control_requests.cpp - the control requests with their buffers.
#include "control_requests.h"

#include <cstring>

#include "control.h"

namespace tarn::control {

namespace {

// Wraps the driver's control codes in typed calls that build the input, name the output size and
// check what comes back. Each call passes its answer through this check, which turns a missing
// answer into the client's error and a failure status into words. The two calls that read tables
// first ask for the port count, because it sets the output length of their second request. The
// count and the table are separate exchanges, so the number of records follows the bytes received,
// not the count.
bool Succeeded(const std::optional<Answer> &answer, const ControlClient &client, std::string &error)
{
    if (!answer) {
        error = client.error();
        return false;
    }
    if (!IsSuccessStatus(answer->status)) {
        error = DescribeStatus(answer->status);
        return false;
    }
    return true;
}

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// Two 200-byte records are read at offsets 0 and 200, keeping the first 188 bytes of each. Empty
// input succeeds with no records. On failure, records holds those decoded before the bad one.
bool DecodeDiagnostics(const std::vector<uint8_t> &bytes, std::vector<PORT_DIAGNOSTICS> &records,
                       std::string &error)
{
    constexpr size_t kHeaderBytes = 4;  // Version, Size
    records.clear();
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < kHeaderBytes) {
            error = "a diagnostics record is cut short after " + std::to_string(offset) + " bytes";
            return false;
        }
        uint16_t version = Get16(bytes.data() + offset);
        uint16_t size = Get16(bytes.data() + offset + 2);
        // The lower bound on size also keeps the loop moving, as a size of 0 would never advance
        // offset, and it ensures the copy below stays within the record. Newer versions pass.
        if (version < PORT_DIAGNOSTICS_VERSION || size < PORT_DIAGNOSTICS_SIZE) {
            error = "a diagnostics record of version " + std::to_string(version) + " with " + std::to_string(size) +
                    " bytes, which this tool does not read";
            return false;
        }
        // Subtracting is sound here because the loop condition keeps offset below bytes.size().
        if (bytes.size() - offset < size) {
            error = "a diagnostics record is cut short after " + std::to_string(offset) + " bytes";
            return false;
        }
        PORT_DIAGNOSTICS record;
        // Copied rather than cast, since a record may start at an address not aligned for the
        // structure.
        std::memcpy(&record, bytes.data() + offset, PORT_DIAGNOSTICS_SIZE);
        records.push_back(record);
        offset += size;
    }
    return true;
}

bool GetPortCount(ControlClient &client, uint32_t &count, std::string &error)
{
    std::optional<Answer> answer = client.DeviceIoControl(IOCTL_GET_PORT_COUNT, {}, sizeof(uint32_t));
    if (!Succeeded(answer, client, error)) return false;
    // Must be exactly four bytes, because all four are read below without further checks; count is
    // left unchanged on failure.
    if (answer->output.size() != sizeof(uint32_t)) {
        error = "the port count came back with " + std::to_string(answer->output.size()) + " bytes";
        return false;
    }
    const uint8_t *p = answer->output.data();
    count = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool ReadAllPorts(ControlClient &client, std::vector<PORT_CONFIG> &records, std::string &error)
{
    uint32_t count = 0;
    if (!GetPortCount(client, count, error)) return false;
    // Allows 7168 / 28 = 256 ports. Without this bound, a huge count could wrap the 32-bit
    // multiplication below and ask for too little.
    if (count > kMaxBufferLength / PORT_CONFIG_SIZE) {
        error = "the driver reports " + std::to_string(count) + " ports, more than its tables hold";
        return false;
    }
    std::optional<Answer> answer =
        client.DeviceIoControl(IOCTL_READ_ALL_PORTS, {}, count * static_cast<uint32_t>(PORT_CONFIG_SIZE));
    if (!Succeeded(answer, client, error)) return false;
    // Only whole records are accepted: 56 bytes give two, 57 are refused, and 0 gives an empty
    // table.
    if (answer->output.size() % PORT_CONFIG_SIZE != 0) {
        error = "the port table came back with " + std::to_string(answer->output.size()) + " bytes";
        return false;
    }
    records.resize(answer->output.size() / PORT_CONFIG_SIZE);
    // An empty vector's data() may be null, which memcpy does not permit even for a length of
    // zero.
    if (!records.empty()) std::memcpy(records.data(), answer->output.data(), answer->output.size());
    return true;
}

bool SetPort(ControlClient &client, const PORT_CONFIG &record, std::string &error)
{
    std::vector<uint8_t> input(PORT_CONFIG_SIZE);
    std::memcpy(input.data(), &record, PORT_CONFIG_SIZE);
    // Asks for no output, so the status alone decides success.
    std::optional<Answer> answer = client.DeviceIoControl(IOCTL_SET_PORT, input, 0);
    return Succeeded(answer, client, error);
}

bool ReadPortDiagnostics(ControlClient &client, std::vector<PORT_DIAGNOSTICS> &records, std::string &error)
{
    uint32_t count = 0;
    if (!GetPortCount(client, count, error)) return false;
    if (count > kMaxDiagnosticsLength / PORT_DIAGNOSTICS_SIZE) {
        error = "the driver reports " + std::to_string(count) + " ports, more than its tables hold";
        return false;
    }
    std::optional<Answer> answer = client.DeviceIoControl(IOCTL_READ_PORT_DIAGNOSTICS, {},
                                                          count * static_cast<uint32_t>(PORT_DIAGNOSTICS_SIZE));
    if (!Succeeded(answer, client, error)) return false;
    // No divisibility check as in ReadAllPorts, because records may be longer than
    // PORT_DIAGNOSTICS_SIZE.
    return DecodeDiagnostics(answer->output, records, error);
}

}  // namespace tarn::control
