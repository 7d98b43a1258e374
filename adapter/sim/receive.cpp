// SPDX-License-Identifier: Apache-2.0
// receive.cpp - received slow-protocol frames lent to tarn.
#include "sim_adapter.h"
#include "tarn_exports.h"

namespace adaptersim {

bool ReceivedFrame::InUse() const
{
    return __atomic_load_n(&descriptor.InUse, __ATOMIC_ACQUIRE) != 0;
}

ReceivedFrame &SimAdapter::Receive(std::vector<uint8_t> frame)
{
    if (SimNetwork::SlowFrameTap tap = network->Tap()) tap(PortNumber(), true, frame);
    // Filled before it is listed: a listed frame with InUse clear is one tarn
    // has given back (SimNetwork::ForgetHistory drops those).
    auto filled = std::make_unique<ReceivedFrame>();
    ReceivedFrame *lent = filled.get();
    // A full-size receive buffer, zero-padded behind the frame, as a real
    // receive ring hands over: a short frame reads as zeros, never as
    // memory beyond the buffer.
    lent->bytes = std::move(frame);
    if (lent->bytes.size() < kReceiveBufferSize) lent->bytes.resize(kReceiveBufferSize, 0);
    lent->descriptor.pFrame = lent->bytes.data();
    __atomic_store_n(&lent->descriptor.InUse, UCHAR{1}, __ATOMIC_RELEASE);
    {
        std::lock_guard<std::mutex> guard(network->Lock());
        received.push_back(std::move(filled));
    }
    {
        std::lock_guard<std::mutex> guard(receive_mutex);
        AggrRxPackets(&record, &lent->descriptor);
    }
    return *lent;
}

}  // namespace adaptersim
