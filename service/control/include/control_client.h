// SPDX-License-Identifier: Apache-2.0
// control_client.h - the user-mode side of "\\.\tarn" over the control
// channel: open (IRP_MJ_CREATE), control requests, close (IRP_MJ_CLOSE).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control_protocol.h"

namespace tarn::control {

class ControlClient {
public:
    enum class OpenFailure {
        None,
        NotRunning,        // no socket, or nobody listening on it
        PermissionDenied,  // the socket or the service refused this user
        Busy,              // the exclusive device is open in another client
        Failed,            // any other refusal or a broken channel
    };

    struct OpenResult {
        std::unique_ptr<ControlClient> client;  // set on success
        OpenFailure failure = OpenFailure::None;
        uint32_t status = kStatusSuccess;       // the create's status, when one came back
        std::string error;                      // one line for a person
    };

    // Connects to the socket and sends IRP_MJ_CREATE.  `timeout_ms` bounds
    // every later wait for an answer as well.
    static OpenResult Open(const std::string &socket_path, int timeout_ms = 30000);

    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;
    ~ControlClient();  // closes like Close()

    // One request; nullopt when the channel failed (error() says why).
    std::optional<Answer> Request(const RequestHeader &header, const std::vector<uint8_t> &input);
    std::optional<Answer> DeviceIoControl(uint32_t control_code, const std::vector<uint8_t> &input,
                                          uint32_t output_length);
    // IRP_MJ_CLOSE, then the connection ends.  False when the close was not
    // answered with success (the device is closed on the service's side all
    // the same once the connection ends).
    bool Close();

    const std::string &error() const { return error_; }

private:
    explicit ControlClient(int fd) : fd_(fd) {}
    void Abandon();  // closes the connection without IRP_MJ_CLOSE
    int fd_ = -1;
    std::string error_;
};

// A person's words for a control-request status that is not success.
std::string DescribeStatus(uint32_t status);

}  // namespace tarn::control
