// SPDX-License-Identifier: Apache-2.0
// port_changes.h - what `tarnctl set` changes in a port's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "portconfig.h"

namespace tarnctl {

enum class Mode : uint8_t { None = 0, Static = 1, LacpIndividual = 2, Lacp = 3 };

using tarn::view::ModeName;
std::optional<Mode> ModeFromName(const std::string &name);

struct PortChanges {
    uint16_t port = 0;
    std::optional<Mode> mode;
    std::optional<uint16_t> key;
    std::optional<bool> active;
    std::optional<bool> short_timeout;
    bool master = false;
    std::optional<uint16_t> aggregator;

    // True when no option names a change.
    bool Empty() const { return !mode && !key && !active && !short_timeout && !master && !aggregator; }
};

// The contradictions that need no record: false with a one-line reason.
bool CheckChanges(const PortChanges &changes, std::string &error);

// The record to send: the port's current record (as IOCTL_READ_ALL_PORTS
// returned it) with the changes applied.  CompareKey carries the current
// key, so that an LACP port whose key stays the same takes the driver's
// same-key update.  False with a one-line reason when the changes
// contradict each other or do not make a record the driver can use (a
// static port that is neither master nor member).
bool ApplyChanges(const PORT_CONFIG &current, const PortChanges &changes, PORT_CONFIG &out, std::string &error);

// What became of a request, from the port's record read back after it:
// empty when the driver took every change asked for; otherwise one line
// for a person, e.g. "port 4 stays unconfigured: aggregation 9 has no
// configured master".  `table` is the whole table as read back.
std::string JudgeReadBack(const PORT_CONFIG &before, const PortChanges &changes, const PORT_CONFIG &sent,
                          const PORT_CONFIG &after, const std::vector<PORT_CONFIG> &table);

}  // namespace tarnctl
