// SPDX-License-Identifier: Apache-2.0
// records.h - diagnostics records as the driver fills them, for the view
// tests: a distributing LACP port and variations of it.
#pragma once

#include <cstring>

#include "lacp.h"
#include "portconfig.h"
#include "portdiag.h"

namespace portviewtest {

// Must agree with the TickIncrement set in the record below: 10 ms a tick makes 100 ticks a
// second. Tests multiply by it to place events in time.
inline constexpr ULONG kTicksPerSecond = 100;  // TickIncrement 100000 (10 ms)

// Port `port` of an LACP aggregation 3 with members 3, 4, 5, distributing,
// read at second 1000; every machine changed at second 900.
inline PORT_DIAGNOSTICS Distributing(USHORT port)
{
    PORT_DIAGNOSTICS d;
    // Whatever is not assigned below reads as zero, such as PartnerDefaulted, WaitWhileRunning and
    // the dropped-frame counters. Tests rely on that when they switch on a single flag.
    std::memset(&d, 0, sizeof d);
    d.Version = PORT_DIAGNOSTICS_VERSION;
    d.Size = PORT_DIAGNOSTICS_SIZE;
    d.PortNumber = port;
    d.Mode = LACP_MODE_LACP_AGGREGATE;
    d.Configured = 1;
    d.LacpEnabled = 1;
    // Port 3 owns the aggregator, in line with AggregatorIdentifier 3 below; other port numbers
    // become plain members.
    d.AggregatorPort = port == 3 ? 1 : 0;
    d.LinkUp = 1;
    d.FullDuplex = 1;
    d.LinkSpeed = 1000;
    const UCHAR ours[6] = {0x02, 0x54, 0x41, 0x52, 0x4E, 0x02};
    const UCHAR theirs[6] = {0x02, 0x50, 0x52, 0x54, 0x4E, 0x00};
    std::memcpy(d.Actor.System, ours, 6);
    d.Actor.SystemPriority = 0x8000;
    d.Actor.Key = 51;
    d.Actor.PortNumber = port;
    d.Actor.PortPriority = port;
    d.Actor.State = STATE_ACTIVITY | STATE_TIMEOUT | STATE_SYNCHRONIZATION | STATE_COLLECTING | STATE_DISTRIBUTING;
    std::memcpy(d.Partner.System, theirs, 6);
    d.Partner.SystemPriority = 0x8000;
    d.Partner.Key = 33;
    // Ports 3, 4 and 5 face partner ports 1, 2 and 3. Pass 3 or more for a meaningful partner: 2
    // gives 0, and 1 would wrap to 65535.
    d.Partner.PortNumber = static_cast<USHORT>(port - 2);
    d.Partner.PortPriority = 0x80;
    d.Partner.State = STATE_ACTIVITY | STATE_AGGREGATION | STATE_SYNCHRONIZATION | STATE_COLLECTING |
                      STATE_DISTRIBUTING;
    d.Selected = SELECTED;
    d.RxState = RX_CURRENT;
    d.MuxState = MUX_DISTRIBUTING;
    // The text view prints this value as SLOW_PERIODIC.
    d.PeriodicState = 2;
    d.ActorChurnState = CHURN_SETTLED;
    d.PartnerChurnState = CHURN_SETTLED;
    d.Attached = 1;
    d.Ready = 1;
    d.ReadyN = 1;
    d.HasAggregator = 1;
    d.AggregatorIdentifier = 3;
    d.AggregatorKey = 51;
    std::memcpy(d.AggregatorPartnerSystem, theirs, 6);
    d.AggregatorPartnerSystemPriority = 0x8000;
    d.AggregatorPartnerKey = 33;
    d.AggregatorLinkSpeed = 1000;
    // The count and the entries of MemberPorts have to change together; entries past the third
    // stay zero.
    d.MemberCount = 3;
    d.MemberPorts[0] = 3;
    d.MemberPorts[1] = 4;
    d.MemberPorts[2] = 5;
    d.TickIncrement = 100000;
    // In ticks, Now is 100000, the counters began at 10000, the machines changed at 90000 and the
    // last LACPDU came at 99900. Ages therefore come out as 900 s, 100 s and 1 s.
    d.Now = 1000 * kTicksPerSecond;
    d.SinceTick = 100 * kTicksPerSecond;
    d.RxChangeTick = d.MuxChangeTick = d.PeriodicChangeTick = d.SelectedChangeTick = 900 * kTicksPerSecond;
    d.ActorChurnChangeTick = d.PartnerChurnChangeTick = 900 * kTicksPerSecond;
    d.LastHeardTick = 999 * kTicksPerSecond;
    d.CurrentWhileRunning = 1;
    d.Counters.LacpdusSent = 1200;
    d.Counters.LacpdusReceived = 1190;
    d.Counters.MarkersSent = 2;
    d.Counters.MarkerResponsesReceived = 2;
    d.Counters.LinkChanges = 1;
    return d;
}

// The configuration record the port table shows beside it.
inline PORT_CONFIG ConfigOf(const PORT_DIAGNOSTICS &d)
{
    PORT_CONFIG r;
    std::memset(&r, 0, sizeof r);
    r.portnumber = d.PortNumber;
    // An unconfigured port keeps its number and zeros, whatever else the diagnostics hold.
    if (!d.Configured) return r;
    // Mode is read as two bits, bit 1 for LACP and bit 0 for aggregation: 3 sets both fields, 1
    // sets aggregation alone.
    r.lacpEnabled = (d.Mode >> 1) & 1;
    r.aggregationEnabled = d.Mode & 1;
    r.Key = d.Actor.Key;
    // Each masked flag is turned into 0 or 1, so STATE_DISTRIBUTING, for instance, is stored as 1
    // and not as 0x20.
    r.LACPActivity = (d.Actor.State & STATE_ACTIVITY) ? 1 : 0;
    r.LACPTimeout = (d.Actor.State & STATE_TIMEOUT) ? 1 : 0;
    r.AggregatorPort = d.AggregatorPort;
    r.AggregatorIdentifier = d.AggregatorIdentifier;
    r.Selected = d.Selected;
    r.Collecting = (d.Actor.State & STATE_COLLECTING) ? 1 : 0;
    r.Distributing = (d.Actor.State & STATE_DISTRIBUTING) ? 1 : 0;
    r.Synchronization = (d.Actor.State & STATE_SYNCHRONIZATION) ? 1 : 0;
    return r;
}

}  // namespace portviewtest
