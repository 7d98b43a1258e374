// SPDX-License-Identifier: Apache-2.0
// The object namespace: "\Device\..." names and "\DosDevices\..." links,
// compared case-insensitively as the object manager does.
#include "object_namespace.h"

#include "nt_names.h"

namespace ntsim::detail {

// Resolves device names and links through one process-wide set of maps. CanonicalName gives alias
// prefixes a single spelling, and ResolveLocked folds the result to match the map keys. It takes
// no lock itself, so the caller must hold the namespace mutex.
ObjectNamespace &Names()
{
    static ObjectNamespace &names = *new ObjectNamespace;  // never destroyed: used until exit
    return names;
}

std::u16string CanonicalName(const std::u16string &name)
{
    static const std::u16string dos = u"\\DosDevices\\";
    for (const std::u16string prefix : {u"\\??\\", u"\\\\.\\", u"\\GLOBAL??\\"}) {
        if (Folded(name.substr(0, prefix.size())) == Folded(prefix)) return dos + name.substr(prefix.size());
    }
    return name;
}

PDEVICE_OBJECT ResolveLocked(const std::u16string &name)
{
    ObjectNamespace &ns = Names();
    std::u16string current = Folded(CanonicalName(name));
    // Eight lookups allow seven links before the device, so links that form a cycle end in null.
    for (int hops = 0; hops < 8; ++hops) {
        auto device = ns.devices.find(current);
        if (device != ns.devices.end()) return device->second;
        auto link = ns.links.find(current);
        if (link == ns.links.end()) return nullptr;
        current = Folded(CanonicalName(link->second));
    }
    return nullptr;
}

void ResetDevices()
{
    ObjectNamespace &ns = Names();
    std::lock_guard<std::mutex> guard(ns.mu);
    ns.devices.clear();
    ns.names.clear();
    ns.links.clear();
}

}  // namespace ntsim::detail
