// SPDX-License-Identifier: Apache-2.0
// wire.cpp - the ordered frame log of one port's cable and its far end.
#include "sim_wire.h"

#include <utility>

namespace adaptersim {

// Logs frames in the order Carry receives them and hands each one to the far end, if one is
// attached. One mutex guards the log, the far end and the taken_ mark, and readers get copies made
// under it.
const char *CallKindName(CallKind kind)
{
    switch (kind) {
    case CallKind::SendFrame: return "SendFrame";
    case CallKind::SendPackets: return "SendPackets";
    case CallKind::MulticastAdd: return "MulticastAdd";
    case CallKind::MulticastDelete: return "MulticastDelete";
    case CallKind::SetMacAddress: return "SetMacAddress";
    case CallKind::SetRxFilter: return "SetRxFilter";
    case CallKind::SetPhyCapabilities: return "SetPhyCapabilities";
    case CallKind::ReportLinkState: return "ReportLinkState";
    }
    return "?";
}

Wire::~Wire()
{
    delete far_end_;
}

void Wire::AttachFarEnd(FarEnd far_end)
{
    FarEnd *fresh = far_end ? new FarEnd(std::move(far_end)) : nullptr;
    FarEnd *old = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        old = far_end_;
        far_end_ = fresh;
    }
    delete old;
}

std::vector<WireFrame> Wire::Frames() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
}

std::vector<WireFrame> Wire::TakeNew()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // With five frames logged and taken_ at 3, this copies frames 3 and 4; the mark then moves to
    // 5.
    std::vector<WireFrame> fresh(frames_.begin() + static_cast<std::ptrdiff_t>(taken_), frames_.end());
    taken_ = frames_.size();
    return fresh;
}

size_t Wire::Size() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_.size();
}

void Wire::Forget()
{
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.clear();
    frames_.shrink_to_fit();
    // A mark left above zero would make the next TakeNew start past the end of the emptied log.
    taken_ = 0;
}

namespace {
std::mutex observer_mutex;
std::shared_ptr<Wire::Observer> observer;
}  // namespace

void Wire::SetObserver(Observer new_observer)
{
    std::lock_guard<std::mutex> guard(observer_mutex);
    observer = new_observer ? std::make_shared<Observer>(std::move(new_observer)) : nullptr;
}

void Wire::Carry(WireFrame frame)
{
    std::shared_ptr<Observer> watching;
    {
        std::lock_guard<std::mutex> guard(observer_mutex);
        watching = observer;
    }
    if (watching) (*watching)(*this, frame);
    FarEnd far_end;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        frames_.push_back(frame);
        if (far_end_) far_end = *far_end_;
    }
    // Outside the lock: the far end may answer on this or another wire.
    if (far_end) far_end(frame);
}

}  // namespace adaptersim
