// control_requests.cpp - the three control requests with their buffers.
#include "control_requests.h"

#include <cstring>

#include "control.h"

namespace tarn::control {

namespace {

// Wraps the driver's control codes in typed calls that size the buffers, send them through the
// client and check what comes back. Succeeded folds the two ways to fail, a broken channel and a
// failure status, into one error line, and has to pass before an answer is dereferenced.
// ReadAllPorts first calls GetPortCount, because the count sets the output length it asks for.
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

}  // namespace

bool GetPortCount(ControlClient &client, uint32_t &count, std::string &error)
{
    std::optional<Answer> answer = client.DeviceIoControl(IOCTL_GET_PORT_COUNT, {}, sizeof(uint32_t));
    if (!Succeeded(answer, client, error)) return false;
    // The four bytes are indexed directly below, so any other size is refused first.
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
    // The limit is 7168 / 28 = 256 records. It also keeps the multiplication below from
    // overflowing and the output length within what CheckRequest accepts.
    if (count > kMaxBufferLength / PORT_CONFIG_SIZE) {
        error = "the driver reports " + std::to_string(count) + " ports, more than its tables hold";
        return false;
    }
    std::optional<Answer> answer =
        client.DeviceIoControl(IOCTL_READ_ALL_PORTS, {}, count * static_cast<uint32_t>(PORT_CONFIG_SIZE));
    if (!Succeeded(answer, client, error)) return false;
    if (answer->output.size() % PORT_CONFIG_SIZE != 0) {
        error = "the port table came back with " + std::to_string(answer->output.size()) + " bytes";
        return false;
    }
    // The number of records follows the bytes returned, not the count asked for: 56 bytes give 2
    // records. On every failure path the caller's vector is left as it was.
    records.resize(answer->output.size() / PORT_CONFIG_SIZE);
    if (!records.empty()) std::memcpy(records.data(), answer->output.data(), answer->output.size());
    return true;
}

bool SetPort(ControlClient &client, const PORT_CONFIG &record, std::string &error)
{
    // Exactly one record goes out, which meets CheckRequest's minimum, and no output is asked for,
    // so the status alone tells the result.
    std::vector<uint8_t> input(PORT_CONFIG_SIZE);
    std::memcpy(input.data(), &record, PORT_CONFIG_SIZE);
    std::optional<Answer> answer = client.DeviceIoControl(IOCTL_SET_PORT, input, 0);
    return Succeeded(answer, client, error);
}

}  // namespace tarn::control
