// SPDX-License-Identifier: Apache-2.0
// linux_fixture.h - what the real-interface backend tests share: a network
// namespace of the test's own (unshared before any thread starts), veth
// pairs in it, the driver loaded on the stand-in's real clock with a system
// root of its own, a raw socket on the far end of a veth, and waits with a
// deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux_adapter.h"

namespace linuxtest {

using adapterlinux::MacAddress;

// 02-54-41-52-4E-(port - 1): the interface that becomes port `port`.
MacAddress PortAddress(uint16_t port);
std::string Text(const MacAddress &address);  // "02:54:41:52:4e:00"

// Runs a shell command in the test's namespace; false unless it exits 0.
bool Shell(const std::string &command);

// Waits for a condition a working backend reaches promptly; the bound only
// keeps a broken one from hanging the run.
bool Eventually(const std::function<bool()> &condition,
                std::chrono::milliseconds bound = std::chrono::seconds(15));

// Small reads of the namespace's interfaces.
std::optional<unsigned> SysfsFlags(const std::string &interface);     // IFF_*
std::optional<bool> SysfsCarrier(const std::string &interface);
std::optional<std::string> SysfsOperstate(const std::string &interface);  // "up", "down", ...
std::optional<MacAddress> SysfsAddress(const std::string &interface);

struct Frame {
    std::vector<uint8_t> bytes;
    std::optional<uint16_t> vlan;   // the tag the kernel took off, if any
};

// Ethernet frame: destination, source, EtherType, payload (padded to 60).
std::vector<uint8_t> EthernetFrame(const MacAddress &destination, const MacAddress &source,
                                   uint16_t ether_type, const std::vector<uint8_t> &payload);
bool Carries(const Frame &frame, const std::string &text);
std::vector<uint8_t> Payload(const std::string &text);

// A raw socket on one interface: frames in and out, its own ones excluded.
class RawEnd {
public:
    explicit RawEnd(const std::string &interface);
    ~RawEnd();
    RawEnd(const RawEnd &) = delete;
    RawEnd &operator=(const RawEnd &) = delete;

    void Send(const std::vector<uint8_t> &frame);
    // The first frame matching within the bound, or nothing.
    std::optional<Frame> Await(const std::function<bool(const Frame &)> &match,
                               std::chrono::milliseconds bound = std::chrono::seconds(10));
    // Every frame that arrives within the window.
    std::vector<Frame> Collect(std::chrono::milliseconds window);

private:
    std::optional<Frame> ReceiveOne(int timeout_ms);
    int fd_ = -1;
};

class LinuxBackendTest : public ::testing::Test {
protected:
    LinuxBackendTest();
    ~LinuxBackendTest() override;
    void SetUp() override;
    void TearDown() override;

    // tarnconfig.dat lines between the header and the trailer; call before
    // StartPorts.
    void WriteConfig(const std::vector<std::string> &lines) const;
    // A veth pair: `ours` gets the address of port `port`, `peer` stays on
    // the far side; both up.
    void AddVeth(const std::string &ours, const std::string &peer, uint16_t port);

    // Opens and starts the backend on the interfaces; the test fails if
    // they cannot be opened.
    void StartPorts(const std::vector<std::string> &interfaces);
    adapterlinux::PortInfo Port(uint16_t number) const;
    PADAPTER Record(uint16_t number) const { return Port(number).record; }
    // Ports 1 and 2 on veths a1/b1 and a2/b2, a static trunk from the file
    // with port 1 its master.
    void StartStaticPair();

    // The backend's log lines.
    std::vector<std::string> Log() const;
    bool Logged(const std::string &text) const;

    struct SlowFrame {
        uint16_t port;
        bool sent;
        std::vector<uint8_t> bytes;
    };
    // What the backend's slow-frame hook was given so far.
    std::vector<SlowFrame> SlowFrames() const;

    std::filesystem::path root_;
    std::unique_ptr<adapterlinux::LinuxPorts> ports_;
    bool driver_loaded_ = false;

private:
    mutable std::mutex log_mutex_;
    std::vector<std::string> log_;
    std::vector<SlowFrame> slow_frames_;
};

}  // namespace linuxtest
