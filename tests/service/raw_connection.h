// SPDX-License-Identifier: Apache-2.0
// raw_connection.h - a client of tarnd's control channel that sends only
// the bytes a test gives it, for requests no real client would make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control_protocol.h"

namespace servicetest {

class RawConnection {
public:
    // Connects to the socket at `path`; waits for an answer at most 10 s.
    explicit RawConnection(const std::string &path);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool connected() const { return fd_ >= 0; }

    // False when not all the bytes went out.
    bool Send(const std::vector<uint8_t> &bytes);
    bool Send(const tarn::control::RequestHeader &header, const std::vector<uint8_t> &input = {});
    // No more requests from this side; the service still answers.
    void EndSending();
    // The next answer, none when the connection ended first; a wrong magic
    // fails the test.
    std::optional<tarn::control::Answer> Receive();
    // Sends, then the status of the answer.
    std::optional<uint32_t> StatusOf(const std::vector<uint8_t> &bytes);
    std::optional<uint32_t> StatusOf(const tarn::control::RequestHeader &header,
                                     const std::vector<uint8_t> &input = {});

    // Still open on the service's side: nothing to read, no end.
    bool OpenNow();
    // The service ended the connection with nothing more to say (bounded
    // by the receive time-out).
    bool EndedByService();

private:
    int fd_ = -1;
};

}  // namespace servicetest
