// SPDX-License-Identifier: Apache-2.0
#include "sim_lacpdu_rate.h"

#include <deque>
#include <map>
#include <mutex>

#include "ntstandin.h"
#include "sim_partner.h"
#include "sim_wire.h"

namespace adaptersim {
namespace {

struct RateWatch {
    std::mutex mutex;
    std::map<const Wire *, std::deque<ULONG>> sent;  // ticks of the last three LACPDUs
    std::function<void(const std::string &)> report;
};

RateWatch &Watch()
{
    static RateWatch *watch = new RateWatch;  // outlives every wire
    return *watch;
}

void Observe(const Wire &wire, const WireFrame &frame)
{
    Lacpdu pdu;
    if (frame.via != CallKind::SendFrame || !DecodeLacpdu(frame.bytes, pdu)) return;
    ULONG now = __atomic_load_n(&KeTickCount.LowPart, __ATOMIC_ACQUIRE);
    ULONG increment = KeQueryTimeIncrement();
    // The increment is in 100 ns units, so 156250 gives 10000000 / 156250 = 64 ticks per second. A
    // zero increment falls back to 1 instead of dividing by zero.
    ULONG per_second = increment != 0 ? 10000000UL / increment : 1;
    std::string violation;
    std::function<void(const std::string &)> report;
    {
        RateWatch &watch = Watch();
        std::lock_guard<std::mutex> guard(watch.mutex);
        std::deque<ULONG> &last = watch.sent[&wire];
        if (last.size() == 3) {
            // With 64 ticks per second and a front of 100, a fourth LACPDU at 163 is reported, one
            // at 164 is not. A count that wrapped below the front is let through.
            if (now >= last.front() && now - last.front() < per_second) {
                violation = "port " + std::to_string(pdu.actor.port) +
                            " sent a fourth LACPDU within one second: ticks " + std::to_string(last[0]) + ", " +
                            std::to_string(last[1]) + ", " + std::to_string(last[2]) + ", " +
                            std::to_string(now) + " (" + std::to_string(per_second) + " per second)";
                report = watch.report;
            }
            // Dropped with or without a violation, so the window slides and never holds more than
            // three.
            last.pop_front();
        }
        last.push_back(now);
    }
    // Runs on the copy after the lock is released, so a callback that takes this mutex again
    // cannot deadlock on it.
    if (!violation.empty() && report) report(violation);
}

}  // namespace

void WatchLacpduRate(std::function<void(const std::string &)> on_violation)
{
    RateWatch &watch = Watch();
    {
        std::lock_guard<std::mutex> guard(watch.mutex);
        // Ticks from an earlier watch would otherwise count against the new one.
        watch.sent.clear();
        watch.report = on_violation;
    }
    Wire::SetObserver(on_violation ? Wire::Observer(Observe) : Wire::Observer());
}

}  // namespace adaptersim
