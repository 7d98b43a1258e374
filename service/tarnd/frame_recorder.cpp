// SPDX-License-Identifier: Apache-2.0
// frame_recorder.cpp - slow-protocol frames into a pcap file.
#include "frame_recorder.h"

#include <chrono>

namespace tarnd {

bool FrameRecorder::Open(const std::string &path, std::string &error)
{
    if (!writer_.Open(path, &error)) return false;
    writer_.SetFlushEachFrame(true);  // to be followed live (tshark -r, tail -f)
    return true;
}

void FrameRecorder::Record(const std::vector<uint8_t> &frame)
{
    using namespace std::chrono;
    // 100 ns units since the Unix epoch, so the capture shows the real time.
    auto now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    writer_.Write(frame, static_cast<uint64_t>(now));
}

void FrameRecorder::Close() { writer_.Close(); }

}  // namespace tarnd
