// SPDX-License-Identifier: Apache-2.0
// sim_wire.h - the simulated cable behind one adapter port.
//
// Every frame a port puts on its wire (through SendFrame or SendPackets) is
// kept in an ordered log and handed to the far end, if one is attached.  A
// far end is whatever sits at the other end of the cable: a test reading the
// log, or a model of a link partner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace adaptersim {

enum class CallKind : uint8_t {
    SendFrame,
    SendPackets,
    MulticastAdd,
    MulticastDelete,
    SetMacAddress,
    SetRxFilter,
    SetPhyCapabilities,
    ReportLinkState,
};

const char *CallKindName(CallKind kind);

struct WireFrame {
    uint64_t order = 0;                 // order of the call that carried it (see CallRecord)
    CallKind via = CallKind::SendPackets; // SendFrame or SendPackets
    std::vector<uint8_t> bytes;
};

class Wire {
public:
    Wire() = default;
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;
    ~Wire();

    // Called for every frame the port sends, after it is logged, on the
    // thread (and inside the driver call) that sent it, with no lock of the
    // stand-in held.  A far end that answers must not call back into a
    // driver entry point that takes a lock the sender may hold; injecting a
    // received frame (SimAdapter::Receive, which takes no driver lock) is fine.
    using FarEnd = std::function<void(const WireFrame &)>;
    void AttachFarEnd(FarEnd far_end);

    std::vector<WireFrame> Frames() const;  // everything carried so far, in order
    std::vector<WireFrame> TakeNew();       // the frames carried since the last TakeNew
    size_t Size() const;
    // Empties the log (frames not yet taken are dropped too).
    void Forget();

    // Logs the frame and hands it to the far end.
    void Carry(WireFrame frame);

    // Sees every frame any wire of the process carries, before its far end
    // does, on the sending thread (test fixtures check invariants of what
    // ports send with it).  Null removes it.
    using Observer = std::function<void(const Wire &, const WireFrame &)>;
    static void SetObserver(Observer observer);

private:
    mutable std::mutex mutex_;
    std::vector<WireFrame> frames_;
    size_t taken_ = 0;
    // Owned, held by a plain pointer: SimAdapter must stay standard-layout,
    // and clang's libstdc++ unique_ptr is not.
    FarEnd *far_end_ = nullptr;
};

}  // namespace adaptersim
