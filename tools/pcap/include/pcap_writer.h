// SPDX-License-Identifier: Apache-2.0
// pcap_writer.h - frames to a capture file (Ethernet link type) that
// Wireshark and tshark read; used by tests and by the services' --pcap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates (or replaces) the file.  False on failure, with a description
    // in `error` when given.
    bool Open(const std::string &path, std::string *error = nullptr);
    // One frame, stamped with a time in 100 ns units (the kernel clocks' unit).
    // Does nothing while no file is open.  Safe from several threads.
    void Write(const uint8_t *frame, size_t length, uint64_t time_100ns);
    void Write(const std::vector<uint8_t> &frame, uint64_t time_100ns)
    {
        Write(frame.data(), frame.size(), time_100ns);
    }
    // Each frame reaches the file as it is written, so the capture can be
    // followed while it grows (a service's); off by default.
    void SetFlushEachFrame(bool flush);
    // Flushes and closes; the destructor does the same.
    void Close();

    bool IsOpen() const;
    uint64_t FramesWritten() const;

private:
    mutable std::mutex mutex_;
    void *pcap_ = nullptr;    // pcap_t
    void *dumper_ = nullptr;  // pcap_dumper_t
    uint64_t written_ = 0;
    bool flush_each_frame_ = false;
};

}  // namespace tarn
