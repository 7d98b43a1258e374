// SPDX-License-Identifier: Apache-2.0
// Symbolic links: "\DosDevices\TARN" -> "\Device\tarn" lets user mode open
// "\\.\tarn".  The target need not exist when the link is made.
#include "nt_names.h"
#include "object_namespace.h"

using namespace ntsim::detail;

extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                               PUNICODE_STRING DeviceName)
{
    RequirePassive("IoCreateSymbolicLink");
    std::u16string link = Folded(CanonicalName(FromUnicodeString(SymbolicLinkName)));
    // The leading backslash is required; testing for an empty name first covers a name that has no
    // first character.
    if (link.empty() || link[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    ObjectNamespace &ns = Names();
    std::lock_guard<std::mutex> guard(ns.mu);
    // Links and devices share one set of names. Check and insertion happen under a single hold of
    // ns.mu, so two callers cannot both create the same name.
    if (ns.links.count(link) != 0 || ns.devices.count(link) != 0) return STATUS_OBJECT_NAME_COLLISION;
    ns.links[link] = FromUnicodeString(DeviceName);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    RequirePassive("IoDeleteSymbolicLink");
    // Built exactly as in IoCreateSymbolicLink, or the key would not match. Deleting twice gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    std::u16string link = Folded(CanonicalName(FromUnicodeString(SymbolicLinkName)));
    ObjectNamespace &ns = Names();
    std::lock_guard<std::mutex> guard(ns.mu);
    return ns.links.erase(link) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
