// SPDX-License-Identifier: Apache-2.0
// pcap_writer.cpp - a dead pcap handle (no capture device) with a dump file.
#include "pcap_writer.h"

#include <pcap/pcap.h>

namespace tarn {

namespace {

// Most bytes stored per frame; longer frames are cut to this in Write.
constexpr int kSnapLength = 65535;

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string &path, std::string *error)
{
    // Close() locks the same non-recursive mutex, so it must run before the guard is taken.
    Close();
    std::lock_guard<std::mutex> guard(mutex_);
    pcap_t *pcap = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (pcap == nullptr) {
        if (error != nullptr) *error = "pcap_open_dead failed";
        return false;
    }
    pcap_dumper_t *dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        // pcap_geterr points into the handle, so the message is built before the handle is closed.
        if (error != nullptr) *error = "cannot create " + path + ": " + pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    // The members are set only when both handles exist, so a failed Open leaves the writer closed.
    pcap_ = pcap;
    dumper_ = dumper;
    written_ = 0;
    return true;
}

void PcapWriter::Write(const uint8_t *frame, size_t length, uint64_t time_100ns)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (dumper_ == nullptr) return;
    struct pcap_pkthdr header {};
    header.ts.tv_sec = static_cast<time_t>(time_100ns / 10000000);
    header.ts.tv_usec = static_cast<suseconds_t>((time_100ns % 10000000) / 10);
    header.caplen = static_cast<bpf_u_int32>(length < kSnapLength ? length : kSnapLength);
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(static_cast<u_char *>(dumper_), &header, frame);
    if (flush_each_frame_) pcap_dump_flush(static_cast<pcap_dumper_t *>(dumper_));
    ++written_;
}

void PcapWriter::SetFlushEachFrame(bool flush)
{
    std::lock_guard<std::mutex> guard(mutex_);
    flush_each_frame_ = flush;
}

void PcapWriter::Close()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Null checks make a repeated Close harmless. The frame count is kept until the next
    // successful Open.
    if (dumper_ != nullptr) {
        pcap_dump_close(static_cast<pcap_dumper_t *>(dumper_));
        dumper_ = nullptr;
    }
    if (pcap_ != nullptr) {
        pcap_close(static_cast<pcap_t *>(pcap_));
        pcap_ = nullptr;
    }
}

bool PcapWriter::IsOpen() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return dumper_ != nullptr;
}

uint64_t PcapWriter::FramesWritten() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return written_;
}

}  // namespace tarn
