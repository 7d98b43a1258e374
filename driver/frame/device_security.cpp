// SPDX-License-Identifier: Apache-2.0
/*
 * device_security.cpp - gives the control device a DACL that admits only
 * LocalSystem and the Administrators alias.
 *
 * Any process that can open the device can reconfigure the aggregations, so
 * the default device ACL is too wide.  The NT 4-era kernel has no secure
 * variant of IoCreateDevice, so the device is created first and its DACL is
 * replaced through a handle before the symbolic link makes it reachable by
 * its DOS name.
 */
#define TARN_NT_SECURITY_API /* security routines live in the IFS header on the target */
#include "ntplatform.h"
#include "device_security.h"
#include "zan.h"

/* Size of an ACCESS_ALLOWED_ACE for a SID: the structure ends with the
 * SID's first ULONG. */
static ULONG AllowedAceSize(PSID Sid)
{
    return (ULONG)sizeof(ACCESS_ALLOWED_ACE) - (ULONG)sizeof(ULONG) + RtlLengthSid(Sid);
}

static NTSTATUS ApplyDacl(PDEVICE_OBJECT DeviceObject, PACL Dacl)
{
    SECURITY_DESCRIPTOR Descriptor;
    HANDLE Handle = NULL;

    NTSTATUS Status = RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, Dacl, FALSE);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    /* DriverEntry runs in the system process, so a plain handle lands in its
     * table, out of reach of user mode; it is closed at once. */
    Status = ObOpenObjectByPointer(DeviceObject, 0, NULL, WRITE_DAC, NULL, KernelMode, &Handle);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, &Descriptor);
    ZwClose(Handle);
    return Status;
}

NTSTATUS zanSecureDevice(PDEVICE_OBJECT DeviceObject)
{
    PSID System = SeExports->SeLocalSystemSid;
    PSID Administrators = SeExports->SeAliasAdminsSid;
    ULONG AclSize = (ULONG)sizeof(ACL) + AllowedAceSize(System) + AllowedAceSize(Administrators);

    /* The object manager keeps its own copy of the descriptor; ours lives
     * only for the call. */
    PACL Dacl = (PACL)ZANMalloc(AclSize, 0);
    if (Dacl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    /* FILE_ALL_ACCESS is what GENERIC_ALL maps to for a device. */
    NTSTATUS Status = RtlCreateAcl(Dacl, AclSize, ACL_REVISION);
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Dacl, ACL_REVISION, FILE_ALL_ACCESS, System);
    }
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Dacl, ACL_REVISION, FILE_ALL_ACCESS, Administrators);
    }
    if (NT_SUCCESS(Status)) {
        Status = ApplyDacl(DeviceObject, Dacl);
    }

    ZANFree(Dacl, AclSize, 0);
    return Status;
}
