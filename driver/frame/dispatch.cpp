// SPDX-License-Identifier: Apache-2.0
/*
 * dispatch.cpp - zanDispatch: create, close and the control requests of the
 * control device.
 *
 * Requests run at passive level in the caller's thread.  The device's
 * request event (a synchronization event) admits one at a time, so a read of
 * the whole table never sees a set-port request half applied.  Adapter
 * registration and unregistration take the same event; it does not
 * serialise requests against the other adapter-facing entry points or the
 * timers, whose records' own locks do that.
 */
#include "control.h"
#include "tarn_internal.h"
#include "zan.h"

/* LacpShowConfig writes one record per registered adapter and takes no count.
 * An adapter may register between our read of AdapterCount and its walk of
 * the table, so the scratch buffer holds as many records as the table can. */
#define SHOW_CONFIG_BUFFER_SIZE (MAX_PORTS * PORT_CONFIG_SIZE)

/*
 * Registration and unregistration of an adapter wait for the same event as
 * the requests: a request configures records that they create and free.
 * Before the device exists, and after it is gone, nothing is to be kept
 * apart.
 */
PVOID zanEnterConfiguration(VOID)
{
    PDEVICE_EXTENSION Extension = GlobalDeviceExtension;
    if (Extension != NULL) {
        KeWaitForSingleObject(&Extension->RequestEvent, Executive, KernelMode, FALSE, NULL);
    }
    return Extension;
}

VOID zanLeaveConfiguration(PVOID Entered)
{
    if (Entered != NULL) {
        KeSetEvent(&((PDEVICE_EXTENSION)Entered)->RequestEvent, IO_NO_INCREMENT, FALSE);
    }
}

static NTSTATUS ReadAllPorts(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    ULONG Count = AdapterCount; /* once: it may change under us */
    ULONG Needed = Count * PORT_CONFIG_SIZE;

    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < Needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Count == 0) {
        return STATUS_SUCCESS;
    }

    PPORT_CONFIG Records = (PPORT_CONFIG)ZANMalloc(SHOW_CONFIG_BUFFER_SIZE, ZAN_MALLOC_ZERO);
    if (Records == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    LacpShowConfig(Records);
    ZANCopy(Records, Irp->AssociatedIrp.SystemBuffer, Needed);
    Irp->IoStatus.Information = Needed;
    ZANFree(Records, SHOW_CONFIG_BUFFER_SIZE, 0);
    return STATUS_SUCCESS;
}

static NTSTATUS SetPort(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.DeviceIoControl.InputBufferLength < PORT_CONFIG_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    /* Problems applying the record are LacpConfig's to report, in its own
     * debug messages; the caller is not told. */
    LacpConfig((PPORT_CONFIG)Irp->AssociatedIrp.SystemBuffer);
    return STATUS_SUCCESS;
}

static NTSTATUS GetPortCount(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    if (Stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG Count = AdapterCount;
    ZANCopy(&Count, Irp->AssociatedIrp.SystemBuffer, sizeof(ULONG));
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

static NTSTATUS DeviceControl(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    DbgPrint("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n");
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_READ_ALL_PORTS:
        return ReadAllPorts(Irp, Stack);
    case IOCTL_SET_PORT:
        return SetPort(Irp, Stack);
    case IOCTL_GET_PORT_COUNT:
        return GetPortCount(Irp, Stack);
    case IOCTL_READ_PORT_DIAGNOSTICS:
        return ReadPortDiagnostics(Irp, Stack);
    default:
        DbgPrint("TARN.SYS: unknown IRP_MJ_DEVICE_CONTROL\n");
        return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS NTAPI zanDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PDEVICE_EXTENSION Extension = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = STATUS_SUCCESS;

    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;

    KeWaitForSingleObject(&Extension->RequestEvent, Executive, KernelMode, FALSE, NULL);

    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
        DbgPrint("TARN.SYS: IRP_MJ_CREATE\n");
        break;
    case IRP_MJ_CLOSE:
        DbgPrint("TARN.SYS: IRP_MJ_CLOSE\n");
        break;
    case IRP_MJ_DEVICE_CONTROL:
        Status = DeviceControl(Irp, Stack);
        break;
    default:
        break;
    }

    KeSetEvent(&Extension->RequestEvent, IO_NO_INCREMENT, FALSE);

    /* A failed request hands nothing back. */
    if (!NT_SUCCESS(Status)) {
        Irp->IoStatus.Information = 0;
    }
    Irp->IoStatus.Status = Status;
    /* The request may be gone once completed: return our copy of the status. */
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
