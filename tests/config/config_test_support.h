// SPDX-License-Identifier: Apache-2.0
// config_test_support.h - what the configuration-file tests share: a kernel
// booted with a system root of its own, the file's place in it, file images
// that end right at an unmapped page, and record helpers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "system_root.h"
#include "testkit.h"
#include "tarn_internal.h"

namespace configtest {

// Virtual-clock kernel whose \SystemRoot is a fresh temporary directory.
class ConfigKernelTest : public testkit::VirtualKernelTest {
protected:
    ConfigKernelTest();

    // ROOT/system32/drivers/tarnconfig.dat, written byte for byte.
    std::filesystem::path ConfigPath() const { return root_.ConfigPath(); }
    void WriteConfig(const std::string &bytes) const { root_.WriteConfigBytes(bytes); }

    testkit::TempSystemRoot root_{"config"};
};

// A NUL-terminated copy of a file image whose terminating NUL is the last
// byte before an inaccessible page: a reader that goes past the NUL faults.
class GuardedImage {
public:
    explicit GuardedImage(const std::string &text);
    ~GuardedImage();
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;

    const UCHAR *data() const { return data_; }

private:
    void *mapping_ = nullptr;
    size_t mapping_size_ = 0;
    const UCHAR *data_ = nullptr;
};

// Record with the seven fields a file line carries; all others zero.
PORT_CONFIG FileRecord(USHORT port, UCHAR lacp, UCHAR aggregation, USHORT key, UCHAR activity,
                       UCHAR timeout, UCHAR master, USHORT identifier);

// Every field, for failure messages.
std::string Describe(const PORT_CONFIG &record);

// Byte-wise equality of two 28-byte records.
bool SameRecord(const PORT_CONFIG &a, const PORT_CONFIG &b);

}  // namespace configtest
