// SPDX-License-Identifier: Apache-2.0
// frame_recorder.h - `tarnd --pcap FILE`: every slow-protocol frame the
// ports send and receive, in one capture file for Wireshark.  The port is
// told by the frame's source address: a port's own frames carry its
// address, the simulated switch's carry the address of its port on that
// link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcap_writer.h"

namespace tarnd {

class FrameRecorder {
public:
    bool Open(const std::string &path, std::string &error);
    // Stamped with the wall-clock time of the call.  Safe from any thread.
    void Record(const std::vector<uint8_t> &frame);
    void Close();

private:
    tarn::PcapWriter writer_;
};

}  // namespace tarnd
