// SPDX-License-Identifier: Apache-2.0
#include "lacpdu_rate.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "ntstandin.h"
#include "sim_partner.h"
#include "sim_wire.h"

namespace testkit {
namespace {

struct RateWatch {
    std::mutex mutex;
    std::map<const adaptersim::Wire *, std::deque<ULONG>> sent;  // ticks of the last three LACPDUs
};

RateWatch &Watch()
{
    static RateWatch *watch = new RateWatch;  // outlives every wire
    return *watch;
}

void Observe(const adaptersim::Wire &wire, const adaptersim::WireFrame &frame)
{
    adaptersim::Lacpdu pdu;
    if (frame.via != adaptersim::CallKind::SendFrame || !adaptersim::DecodeLacpdu(frame.bytes, pdu)) return;
    ULONG now = __atomic_load_n(&KeTickCount.LowPart, __ATOMIC_ACQUIRE);
    ULONG increment = KeQueryTimeIncrement();
    ULONG per_second = increment != 0 ? 10000000UL / increment : 1;
    RateWatch &watch = Watch();
    std::lock_guard<std::mutex> guard(watch.mutex);
    std::deque<ULONG> &last = watch.sent[&wire];
    if (last.size() == 3) {
        if (now >= last.front() && now - last.front() < per_second) {
            ADD_FAILURE() << "port " << pdu.actor.port << " sent a fourth LACPDU within one second: ticks "
                          << last[0] << ", " << last[1] << ", " << last[2] << ", " << now << " ("
                          << per_second << " per second)";
        }
        last.pop_front();
    }
    last.push_back(now);
}

}  // namespace

void WatchLacpduRate()
{
    {
        RateWatch &watch = Watch();
        std::lock_guard<std::mutex> guard(watch.mutex);
        watch.sent.clear();
    }
    adaptersim::Wire::SetObserver(Observe);
}

}  // namespace testkit
