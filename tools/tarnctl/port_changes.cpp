// port_changes.cpp - a port's record with tarnctl's changes applied.
#include "port_changes.h"

namespace tarnctl {

const char *ModeName(unsigned mode)
{
    switch (mode) {
    case 0: return "none";
    case 1: return "static";
    case 2: return "lacp-individual";
    case 3: return "lacp";
    default: return "?";
    }
}

std::optional<Mode> ModeFromName(const std::string &name)
{
    for (unsigned mode = 0; mode < 4; ++mode) {
        if (name == ModeName(mode)) return static_cast<Mode>(mode);
    }
    return std::nullopt;
}

bool CheckChanges(const PortChanges &changes, std::string &error)
{
    if (changes.master && changes.aggregator && *changes.aggregator != changes.port) {
        error = "--master and --aggregator " + std::to_string(*changes.aggregator) +
                " contradict: a master port heads its own aggregation";
        return false;
    }
    if (changes.mode == Mode::None && (changes.master || changes.aggregator)) {
        error = "mode none takes the port out of every aggregation: no --master or --aggregator";
        return false;
    }
    return true;
}

bool ApplyChanges(const PORT_CONFIG &current, const PortChanges &changes, PORT_CONFIG &out, std::string &error)
{
    if (!CheckChanges(changes, error)) return false;
    out = current;
    out.portnumber = changes.port;
    out.CompareKey = current.Key;

    if (changes.mode) {
        unsigned mode = static_cast<unsigned>(*changes.mode);
        out.lacpEnabled = (mode >> 1) & 1;
        out.aggregationEnabled = mode & 1;
        if (*changes.mode == Mode::None) {
            out.AggregatorPort = 0;
            out.AggregatorIdentifier = 0;
        } else if (*changes.mode == Mode::Lacp && current.lacpEnabled && current.aggregationEnabled) {
            // Already in an LACP aggregation: it stays there unless told to
            // join another (the driver moves a port that names another).
        } else if (*changes.mode == Mode::LacpIndividual || *changes.mode == Mode::Lacp) {
            // An LACP port owns its aggregator unless told to join another.
            out.AggregatorPort = 1;
            out.AggregatorIdentifier = changes.port;
        }
    }
    if (changes.master) {
        out.AggregatorPort = 1;
        out.AggregatorIdentifier = changes.port;
    }
    if (changes.aggregator) {
        bool own = *changes.aggregator == changes.port;
        out.AggregatorPort = own ? 1 : 0;
        out.AggregatorIdentifier = *changes.aggregator;
    }
    if (changes.key) out.Key = *changes.key;
    if (changes.active) out.LACPActivity = *changes.active ? 1 : 0;
    if (changes.short_timeout) out.LACPTimeout = *changes.short_timeout ? 1 : 0;

    unsigned mode = (out.lacpEnabled ? 2u : 0u) + (out.aggregationEnabled ? 1u : 0u);
    if (mode == 1 && out.AggregatorPort == 0 && out.AggregatorIdentifier == 0) {
        error = "a static port is a master (--master) or a member (--aggregator ID)";
        return false;
    }
    return true;
}

}  // namespace tarnctl
