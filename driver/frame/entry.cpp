// SPDX-License-Identifier: Apache-2.0
/*
 * entry.cpp - DriverEntry and zanUnload: the control device's life, the
 * start and stop of the service layer's hook contexts, and the release of
 * the driver-wide blocks nobody else frees.
 */
#include "control.h"
#include "device_security.h"
#include "engine.h"
#include "tarn_internal.h"
#include "zan.h"

PDEVICE_EXTENSION GlobalDeviceExtension = NULL;

static VOID DeleteControlDevice(PDEVICE_OBJECT DeviceObject)
{
    GlobalDeviceExtension = NULL;
    IoDeleteDevice(DeviceObject);
}

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNICODE_STRING DeviceName;
    UNICODE_STRING LinkName;
    PDEVICE_OBJECT DeviceObject = NULL;
    NTSTATUS Status;

    (void)RegistryPath; /* the service key carries no configuration */

    DbgPrint("TARN.SYS: entering DriverEntry\n");

    RtlInitUnicodeString(&DeviceName, TARN_DEVICE_NAME);
    Status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &DeviceName,
                            FILE_DEVICE_TARN, 0, TRUE, &DeviceObject);
    if (!NT_SUCCESS(Status)) {
        return Status;
    }

    GlobalDeviceExtension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    KeInitializeEvent(&GlobalDeviceExtension->RequestEvent, SynchronizationEvent, TRUE);

    /* Before the link exists, so that the device is never reachable by its
     * DOS name with the default ACL. */
    Status = zanSecureDevice(DeviceObject);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("TARN.SYS: securing the control device failed\n");
        DeleteControlDevice(DeviceObject);
        return Status;
    }

    RtlInitUnicodeString(&LinkName, TARN_LINK_NAME);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("TARN.SYS: IoCreateSymbolicLink failed\n");
    }

    DriverObject->DriverUnload = zanUnload;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = zanDispatch;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = zanDispatch;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = zanDispatch;

    if (!NT_SUCCESS(Status)) {
        DeleteControlDevice(DeviceObject);
        return Status;
    }

    /* Last, so that a failed load leaves no context running. */
    ZANSetEventSink(LacpDeliverEvent);
    ZANSetPacketRoutine(LacpProcessPackets);
    ZANStartHooks();
    return STATUS_SUCCESS;
}

VOID NTAPI zanUnload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING LinkName;

    RtlInitUnicodeString(&LinkName, TARN_LINK_NAME);
    IoDeleteSymbolicLink(&LinkName);
    if (DriverObject->DeviceObject != NULL) {
        DeleteControlDevice(DriverObject->DeviceObject);
    }

    /* Nothing may still be delivering events or processing packets when the
     * blocks below go away. */
    ZANStopHooks();

    for (ULONG Index = 1; Index < MAX_PORTS; Index++)
        LacpLeaveCancel((USHORT)Index, LEAVE_CANCEL_UNLOAD);

    if (GlobalLock != NULL) {
        ZANUnInitializeLock(GlobalLock, 0);
        GlobalLock = NULL;
    }

    for (ULONG Index = 0; Index < MAX_PORTS; Index++) {
        if (DeferPortInfoList[Index] != NULL) {
            ZANFree(DeferPortInfoList[Index], PORT_CONFIG_SIZE, 0);
            DeferPortInfoList[Index] = NULL;
        }
    }

    DbgPrint("TARN.SYS: unloading\n");
}
