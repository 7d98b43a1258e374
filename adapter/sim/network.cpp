// SPDX-License-Identifier: Apache-2.0
// network.cpp - the adapters of the stand-in, their creation and the log of
// every callback call.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "callbacks.h"
#include "sim_adapter.h"

namespace adaptersim {

// The callbacks receive &record and recover the SimAdapter around it.
static_assert(std::is_standard_layout_v<SimAdapter>, "SimAdapter must be standard-layout");
// Of() casts the record's address straight to a SimAdapter, which holds only while the record sits
// at offset 0.
static_assert(offsetof(SimAdapter, record) == 0, "the adapter record comes first");

MacAddress AddressForPort(uint16_t port)
{
    // Port 1 gives a last byte of 0 and port 2 gives 1; PortNumber() adds the 1 back. Only this
    // byte carries the port, so numbers 1 to 256 stay distinct.
    return MacAddress{0x02, 0x54, 0x41, 0x52, 0x4E, static_cast<uint8_t>(port - 1)};
}

SimAdapter &SimAdapter::Of(PADAPTER adapter)
{
    return *reinterpret_cast<SimAdapter *>(adapter);
}

uint16_t SimAdapter::PortNumber() const
{
    // Taken from the permanent address, so a change to CurrentAddress alone does not renumber the
    // port.
    return static_cast<uint16_t>(record.PermanentAddress[5] + 1);
}

SimAdapter::~SimAdapter()
{
    for (PMULTICAST_ENTRY &head : record.MulticastTable) {
        while (head != nullptr) {
            // The successor is read before the delete, since it lives in the entry being freed.
            // head refers to the bucket itself, so the bucket ends up null.
            PMULTICAST_ENTRY next = head->pNext;
            delete head;
            head = next;
        }
    }
}

size_t SimAdapter::PendingFrameCount() const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    return pending_frames.size();
}

std::vector<TxCompletion> SimAdapter::Completions() const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    return completions;
}

std::vector<uint8_t> SimAdapter::ReportedLinkFlags() const
{
    std::lock_guard<std::mutex> guard(network->Lock());
    return reported_link_flags;
}

SimNetwork::~SimNetwork() = default;

SimAdapter &SimNetwork::AddAdapter(const MacAddress &permanent, bool link_up)
{
    // The adapter is filled in completely before it joins adapters_ under the lock, so FindPort on
    // another thread cannot return a half-built one.
    auto adapter = std::make_unique<SimAdapter>();
    adapter->network = this;
    ADAPTER &r = adapter->record;
    std::memcpy(r.PermanentAddress, permanent.data(), 6);
    std::memcpy(r.CurrentAddress, permanent.data(), 6);
    adapter->station_address = permanent;
    r.LinkFlags = static_cast<UCHAR>(LINK_FLAG_STATUS_VALID | (link_up ? LINK_FLAG_LINK_UP : 0));
    r.LinkSpeed = kDefaultLinkSpeed;
    r.FullDuplex = 1;
    r.PhyCapabilities = kDefaultPhyCapabilities;
    r.RxFilter = kDefaultRxFilter;
    r.TxLoadCounter = 0;
    r.SendFrame = callbacks::SendFrame;
    r.SendPackets = callbacks::SendPackets;
    r.MulticastAdd = callbacks::MulticastAdd;
    r.MulticastDelete = callbacks::MulticastDelete;
    r.SetMacAddress = callbacks::SetMacAddress;
    r.SetRxFilter = callbacks::SetRxFilter;
    r.SetPhyCapabilities = callbacks::SetPhyCapabilities;
    r.ReportLinkState = callbacks::ReportLinkState;

    std::lock_guard<std::mutex> guard(mutex_);
    adapters_.push_back(std::move(adapter));
    // The list holds owning pointers, so the reference stays valid when later adapters make the
    // list grow.
    return *adapters_.back();
}

SimAdapter &SimNetwork::AddAdapter(uint16_t port, bool link_up)
{
    return AddAdapter(AddressForPort(port), link_up);
}

SimAdapter *SimNetwork::FindPort(uint16_t port)
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &adapter : adapters_) {
        // Should two adapters share a port number, the one added first is found.
        if (adapter->PortNumber() == port) return adapter.get();
    }
    return nullptr;
}

std::vector<CallRecord> SimNetwork::Calls() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied under the lock, so the caller can walk the result while callbacks go on logging.
    return calls_;
}

std::vector<CallRecord> SimNetwork::Calls(CallKind kind) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<CallRecord> out;
    for (const auto &call : calls_) {
        if (call.kind == kind) out.push_back(call);
    }
    return out;
}

std::vector<CallRecord> SimNetwork::Calls(CallKind kind, uint16_t port) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<CallRecord> out;
    for (const auto &call : calls_) {
        if (call.kind == kind && call.port == port) out.push_back(call);
    }
    return out;
}

void SimNetwork::ClearCalls()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // next_order_ is not reset, so order numbers keep rising across a clear and later calls still
    // sort after earlier ones.
    calls_.clear();
}

void SimNetwork::SetSlowFrameTap(SlowFrameTap tap)
{
    std::lock_guard<std::mutex> guard(mutex_);
    tap_ = std::move(tap);
}

SimNetwork::SlowFrameTap SimNetwork::Tap() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Handing out a copy lets the caller run the tap after mutex_ has been released.
    return tap_;
}

void SimNetwork::ForgetHistory()
{
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
    calls_.shrink_to_fit();
    for (auto &adapter : adapters_) {
        adapter->wire.Forget();
        adapter->completions.clear();
        adapter->reported_link_flags.clear();
        // A frame tarn still holds stays: its descriptor is lent out.
        auto &received = adapter->received;
        for (auto it = received.begin(); it != received.end();) {
            // erase returns the element after the removed one, so the iterator moves on here and
            // not in the loop header.
            it = (*it)->InUse() ? std::next(it) : received.erase(it);
        }
    }
}

// The caller already holds the network lock, as MulticastAdd and MulticastDelete do. Numbering and
// appending happen under that one lock, so position in the log and order agree.
uint64_t SimNetwork::RecordLocked(CallRecord record)
{
    record.order = next_order_++;
    calls_.push_back(std::move(record));
    return calls_.back().order;
}

}  // namespace adaptersim
