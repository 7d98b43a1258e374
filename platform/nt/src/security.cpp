// SPDX-License-Identifier: Apache-2.0
// Security descriptors for device objects: the Rtl routines that build an
// absolute descriptor with a DACL of access-allowed entries, the well-known
// SIDs of SeExports, and replacing a device's DACL through a handle
// (ObOpenObjectByPointer, ZwSetSecurityObject, closed by ZwClose).
//
// The stand-in checks no access on opens; it keeps the DACL a device was
// given so that tests can read it back (ntsim::DeviceDacl).
#include <cstring>
#include <map>
#include <memory>

#include "kernel_state.h"

#define STATUS_INVALID_HANDLE_ ((NTSTATUS)0xC0000008)
#define STATUS_OBJECT_TYPE_MISMATCH_ ((NTSTATUS)0xC0000024)
#define STATUS_UNKNOWN_REVISION_ ((NTSTATUS)0xC0000058)
#define STATUS_INVALID_ACL_ ((NTSTATUS)0xC0000077)
#define STATUS_INVALID_SECURITY_DESCR_ ((NTSTATUS)0xC0000079)
#define STATUS_ALLOTTED_SPACE_EXCEEDED_ ((NTSTATUS)0xC0000099)
#define SE_SELF_RELATIVE_ 0x8000
#define MIN_ACL_REVISION_ 2
#define MAX_ACL_REVISION_ 4
#define SID_REVISION_ 1
#define IO_TYPE_DEVICE_ 3 /* DEVICE_OBJECT.Type, as IoCreateDevice sets it */
// Bounds a SID at 8 + 4 * 15 = 68 bytes.
#define SID_MAX_SUB_AUTHORITIES_ 15

namespace ntsim {
namespace detail {
namespace {

// A SID with room for two sub-authorities, laid out as SID is.
struct WellKnownSid {
    // Revision, count and authority fill 8 bytes, so the sub-authorities start at offset 8 without
    // padding, where SidLength and SidText expect them.
    UCHAR revision;
    UCHAR sub_authority_count;
    UCHAR authority[6];
    ULONG sub_authority[2];
};

// S-1-5-18 (LocalSystem) and S-1-5-32-544 (BUILTIN\Administrators).
WellKnownSid local_system_sid = {SID_REVISION_, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
WellKnownSid aliases_admins_sid = {SID_REVISION_, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};
// Filled by position, so the order must follow the fields of SE_EXPORTS.
SE_EXPORTS exports = {&local_system_sid, &aliases_admins_sid};

// One sub-authority gives 12 bytes, two give 16. The count is taken as it stands; run ValidSid
// first on a SID that has not been checked.
ULONG SidLength(const SID *sid) { return 8 + 4u * sid->SubAuthorityCount; }

// `room` is the number of bytes that may be read at `p`. The fixed 8 bytes are checked before the
// count inside them is read, and only then the full length.
bool ValidSid(const void *p, ULONG room)
{
    if (room < 8) return false;
    const SID *sid = static_cast<const SID *>(p);
    return sid->Revision == SID_REVISION_ && sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES_ &&
           SidLength(sid) <= room;
}

std::string SidText(const SID *sid)
{
    uint64_t authority = 0;
    // The authority is stored with its most significant byte first: {0, 0, 0, 0, 0, 5} becomes 5.
    for (UCHAR byte : sid->IdentifierAuthority.Value) authority = authority << 8 | byte;
    // Appended piece by piece: GCC 12 warns falsely on "-" + std::to_string().
    std::string text = "S-";
    text.append(std::to_string(sid->Revision)).append("-").append(std::to_string(authority));
    for (UCHAR i = 0; i < sid->SubAuthorityCount; i++) {
        ULONG part;
        // Copied out byte by byte, so the SID need not be aligned for a ULONG. For
        // aliases_admins_sid the parts are 32 and 544, which makes "S-1-5-32-544".
        std::memcpy(&part, reinterpret_cast<const UCHAR *>(sid) + 8 + 4 * i, sizeof(part));
        text.append("-").append(std::to_string(part));
    }
    return text;
}

// Walks the entries of an ACL; false when one of them does not fit or is
// not an access-allowed entry with a valid SID.
template <typename Visit>
bool WalkAcl(const ACL *acl, Visit visit)
{
    const UCHAR *base = reinterpret_cast<const UCHAR *>(acl);
    // Entries follow the ACL header back to back, each giving its own size. `visit` is called as
    // the walk goes, so it may already have seen the first entries when a later one makes the
    // result false.
    ULONG offset = sizeof(ACL);
    for (USHORT i = 0; i < acl->AceCount; i++) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return false;
        ACE_HEADER header;
        std::memcpy(&header, base + offset, sizeof(header));
        // An access-allowed entry is a 4-byte header, a 4-byte mask and the SID. Requiring 8 bytes
        // keeps the mask inside the entry and `AceSize - 8u` from wrapping below zero; it also
        // makes each step move forward.
        if (header.AceSize < 8 || offset + header.AceSize > acl->AclSize) return false;
        if (header.AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
        if (!ValidSid(base + offset + 8, header.AceSize - 8u)) return false;
        ACCESS_MASK mask;
        std::memcpy(&mask, base + offset + 4, sizeof(mask));
        visit(mask, reinterpret_cast<const SID *>(base + offset + 8));
        offset += header.AceSize;
    }
    return true;
}

// Where the next entry of an ACL goes, or 0 when its entries are broken.
ULONG EndOfEntries(const ACL *acl)
{
    // Looks at sizes only and so steps over entries of other types, which WalkAcl refuses. 0 can
    // mean failure because a real end is never less than sizeof(ACL).
    ULONG offset = sizeof(ACL);
    const UCHAR *base = reinterpret_cast<const UCHAR *>(acl);
    for (USHORT i = 0; i < acl->AceCount; i++) {
        if (offset + sizeof(ACE_HEADER) > acl->AclSize) return 0;
        ACE_HEADER header;
        std::memcpy(&header, base + offset, sizeof(header));
        if (header.AceSize < sizeof(ACE_HEADER)) return 0;
        offset += header.AceSize;
    }
    return offset <= acl->AclSize ? offset : 0;
}

// The descriptor a device was given, owned here: the device points at `sd`.
struct DeviceDescriptor {
    // Held through a unique_ptr in SecurityState, so the address of `sd` stays the same when the
    // owner is moved into the map.
    SECURITY_DESCRIPTOR sd{};
    std::vector<UCHAR> dacl;  // aligned copy of the ACL (sd.Dacl points into it)
};

// `device` is a plain pointer and opening a handle takes no reference, so the device must outlive
// the handle's use. `granted` is the access asked for, bit for bit.
struct ObjectHandle {
    PDEVICE_OBJECT device;
    ACCESS_MASK granted;
};

struct SecurityState {
    // Guards both maps, and is also held while ZwSetSecurityObject switches a device's
    // SecurityDescriptor and while DeviceDacl reads it.
    std::mutex mu;
    std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceDescriptor>> descriptors;
    // Handles are addresses of blocks of our own, so that they never equal
    // a handle of another kind.
    std::map<HANDLE, std::pair<std::unique_ptr<char>, ObjectHandle>> handles;
};

SecurityState &State()
{
    static SecurityState state;
    return state;
}

// Goes by the Type field alone, so a non-null `object` must point to memory that can be read as a
// DEVICE_OBJECT.
bool IsDeviceObject(PVOID object)
{
    return object != nullptr && static_cast<PDEVICE_OBJECT>(object)->Type == IO_TYPE_DEVICE_;
}

}  // namespace

// Returns false for a handle that ObOpenObjectByPointer did not give out or that is closed
// already. Closing leaves the device's DACL in place, since descriptors are kept by device and not
// by handle.
bool CloseObjectHandle(HANDLE handle)
{
    SecurityState &s = State();
    std::lock_guard<std::mutex> guard(s.mu);
    return s.handles.erase(handle) != 0;
}

}  // namespace detail

DeviceSecurity DeviceDacl(PDEVICE_OBJECT device)
{
    using namespace detail;
    DeviceSecurity out;
    SecurityState &s = State();
    std::lock_guard<std::mutex> guard(s.mu);
    auto found = s.descriptors.find(device);
    // An entry in the map is not enough. A new device may lie at the address of an earlier one, so
    // the device must also still point at the descriptor stored here.
    if (device->SecurityDescriptor == nullptr || found == s.descriptors.end() ||
        &found->second->sd != device->SecurityDescriptor) {
        return out;  // default security
    }
    const SECURITY_DESCRIPTOR &sd = found->second->sd;
    if ((sd.Control & SE_DACL_PRESENT) == 0) return out;
    out.dacl_present = true;
    // Present but null is a state of its own: no DACL restricts access at all, whereas a DACL with
    // no entries allows nobody. The latter leaves `null_dacl` unset and `allowed` empty.
    if (sd.Dacl == nullptr) {
        out.null_dacl = true;
        return out;
    }
    // The result can be ignored, because ZwSetSecurityObject stores a DACL only after the same
    // walk has succeeded.
    WalkAcl(sd.Dacl, [&](ACCESS_MASK mask, const SID *sid) {
        out.allowed.push_back({SidText(sid), mask});
    });
    return out;
}

}  // namespace ntsim

using namespace ntsim::detail;

PSE_EXPORTS SeExports = &exports;

extern "C" ULONG NTAPI RtlLengthSid(PSID Sid)
{
    RequireIrqlAtMost("RtlLengthSid", APC_LEVEL);
    return SidLength(static_cast<const SID *>(Sid));
}

extern "C" NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                      ULONG Revision)
{
    RequirePassive("RtlCreateSecurityDescriptor");
    if (Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION_;
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(SecurityDescriptor);
    // Zeroing leaves no DACL present and no self-relative flag, the state
    // RtlSetDaclSecurityDescriptor builds on.
    std::memset(sd, 0, sizeof(*sd));
    sd->Revision = SECURITY_DESCRIPTOR_REVISION;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                       BOOLEAN DaclPresent, PACL Dacl,
                                                       BOOLEAN DaclDefaulted)
{
    RequirePassive("RtlSetDaclSecurityDescriptor");
    auto *sd = static_cast<SECURITY_DESCRIPTOR *>(SecurityDescriptor);
    if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) return STATUS_UNKNOWN_REVISION_;
    // A self-relative descriptor holds offsets where an absolute one holds pointers, so a pointer
    // cannot be stored in it.
    if ((sd->Control & SE_SELF_RELATIVE_) != 0) return STATUS_INVALID_SECURITY_DESCR_;
    // Both flags are cleared first, so a second call replaces the earlier setting instead of
    // adding to it.
    sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (DaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        // Only the pointer is stored: the ACL must stay alive and unchanged until the descriptor
        // has been used. ZwSetSecurityObject takes a copy of its own.
        sd->Dacl = Dacl;
        if (DaclDefaulted) sd->Control |= SE_DACL_DEFAULTED;
    } else {
        sd->Dacl = nullptr;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision)
{
    RequireIrqlAtMost("RtlCreateAcl", APC_LEVEL);
    if (AclLength < sizeof(ACL)) return STATUS_BUFFER_TOO_SMALL;
    // AclSize is a USHORT, so a length above 0xFFFF could not be recorded.
    if (AclRevision < MIN_ACL_REVISION_ || AclRevision > MAX_ACL_REVISION_ || AclLength > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    // Clears the header only, which sets AceCount to 0; bytes after it keep their old contents
    // until entries are added.
    std::memset(Acl, 0, sizeof(ACL));
    Acl->AclRevision = static_cast<UCHAR>(AclRevision);
    // Rounded down, never up, to stay inside the caller's buffer: 30 becomes 28.
    Acl->AclSize = static_cast<USHORT>(AclLength & ~3u);  // entries are ULONG aligned
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision,
                                                 ACCESS_MASK AccessMask, PSID Sid)
{
    RequireIrqlAtMost("RtlAddAccessAllowedAce", APC_LEVEL);
    if (AceRevision < MIN_ACL_REVISION_ || AceRevision > MAX_ACL_REVISION_) {
        return STATUS_UNKNOWN_REVISION_;
    }
    // The caller passes no length, so the largest possible SID is given as the room, and the check
    // comes down to revision and count.
    if (!ValidSid(Sid, 8 + 4 * SID_MAX_SUB_AUTHORITIES_)) return STATUS_INVALID_PARAMETER;
    ULONG end = EndOfEntries(Acl);
    if (end == 0) return STATUS_INVALID_ACL_;
    ULONG sid_length = SidLength(static_cast<const SID *>(Sid));
    ULONG size = 8 + sid_length;
    // Adding aliases_admins_sid to an empty ACL: end is 8, the entry takes 8 + 16 = 24 bytes, so
    // AclSize must be at least 32. Nothing has been written yet, so a failure leaves the ACL as it
    // was.
    if (end + size > Acl->AclSize) return STATUS_ALLOTTED_SPACE_EXCEEDED_;

    UCHAR *at = reinterpret_cast<UCHAR *>(Acl) + end;
    ACE_HEADER header = {ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<USHORT>(size)};
    std::memcpy(at, &header, sizeof(header));
    std::memcpy(at + 4, &AccessMask, sizeof(AccessMask));
    std::memcpy(at + 8, Sid, sid_length);
    Acl->AceCount++;
    // The ACL's revision only goes up, to the highest one asked for by its entries.
    if (AceRevision > Acl->AclRevision) Acl->AclRevision = static_cast<UCHAR>(AceRevision);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                                                PACCESS_STATE PassedAccessState,
                                                ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode, PHANDLE Handle)
{
    (void)HandleAttributes;
    (void)PassedAccessState;
    (void)ObjectType;
    RequirePassive("ObOpenObjectByPointer");
    if (!IsDeviceObject(Object)) return STATUS_OBJECT_TYPE_MISMATCH_;
    // Kernel-mode opens are not access checked; user mode never calls this.
    if (AccessMode != KernelMode) return STATUS_ACCESS_DENIED;

    SecurityState &s = State();
    std::lock_guard<std::mutex> guard(s.mu);
    auto block = std::make_unique<char>();
    // Taken before `block` is moved into the map; the move keeps the address, which stays unique
    // for as long as the handle is open.
    HANDLE handle = block.get();
    s.handles.emplace(handle, std::make_pair(std::move(block),
                                             ObjectHandle{static_cast<PDEVICE_OBJECT>(Object), DesiredAccess}));
    *Handle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                              PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    RequirePassive("ZwSetSecurityObject");
    SecurityState &s = State();
    std::lock_guard<std::mutex> guard(s.mu);
    auto found = s.handles.find(Handle);
    if (found == s.handles.end()) return STATUS_INVALID_HANDLE_;
    const ObjectHandle &object = found->second.second;
    // The bit itself must have been requested: DesiredAccess was stored without mapping generic
    // rights, so GENERIC_ALL alone is refused.
    if ((object.granted & WRITE_DAC) == 0) return STATUS_ACCESS_DENIED;
    // Only the DACL is kept; owner, group and SACL are not modelled.
    if (SecurityInformation != DACL_SECURITY_INFORMATION) return STATUS_INVALID_PARAMETER;

    const auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(SecurityDescriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        return STATUS_INVALID_SECURITY_DESCR_;
    }
    if ((sd->Control & SE_SELF_RELATIVE_) != 0) return STATUS_INVALID_SECURITY_DESCR_;

    auto copy = std::make_unique<DeviceDescriptor>();
    copy->sd.Revision = SECURITY_DESCRIPTOR_REVISION;
    // Only the present flag is carried over. With it set and a null Dacl, the copy keeps a null
    // DACL.
    copy->sd.Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>(sd->Control & SE_DACL_PRESENT);
    if ((sd->Control & SE_DACL_PRESENT) != 0 && sd->Dacl != nullptr) {
        const ACL *acl = sd->Dacl;
        // AclSize is checked first because WalkAcl measures the entries against it. Entries other
        // than access-allowed ones fail here.
        if (acl->AclSize < sizeof(ACL) || !WalkAcl(acl, [](ACCESS_MASK, const SID *) {})) {
            return STATUS_INVALID_ACL_;
        }
        // Copies all AclSize bytes, unused space included, so the caller may free its ACL
        // afterwards.
        copy->dacl.assign(reinterpret_cast<const UCHAR *>(acl),
                          reinterpret_cast<const UCHAR *>(acl) + acl->AclSize);
        copy->sd.Dacl = reinterpret_cast<PACL>(copy->dacl.data());
    }
    // The device is switched to the new descriptor before the assignment below destroys the old
    // one, so it is not left pointing at freed memory.
    object.device->SecurityDescriptor = &copy->sd;
    s.descriptors[object.device] = std::move(copy);
    return STATUS_SUCCESS;
}
