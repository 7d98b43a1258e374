// SPDX-License-Identifier: Apache-2.0
/*
 * control.h - the control device: its names, its control requests and its
 * device extension.
 *
 * User mode opens the device as "\\.\tarn" and exchanges 28-byte port
 * configuration records with it (portconfig.h).
 */
#ifndef TARN_CONTROL_H
#define TARN_CONTROL_H

#include "ntplatform.h"

#define TARN_DEVICE_NAME TARN_WIDE("\\Device\\tarn")
#define TARN_LINK_NAME TARN_WIDE("\\DosDevices\\TARN")

#define FILE_DEVICE_TARN 0x8100

/* All three are buffered: the I/O manager copies the caller's input into one
 * system buffer and copies the output back from it. */
#define IOCTL_READ_ALL_PORTS \
    ((ULONG)CTL_CODE(FILE_DEVICE_TARN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS))
#define IOCTL_SET_PORT \
    ((ULONG)CTL_CODE(FILE_DEVICE_TARN, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS))
#define IOCTL_GET_PORT_COUNT \
    ((ULONG)CTL_CODE(FILE_DEVICE_TARN, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS))

/* Every registered port's diagnostics record (portdiag.h).  Read only; the
 * applet does not use it. */
#define IOCTL_READ_PORT_DIAGNOSTICS \
    ((ULONG)CTL_CODE(FILE_DEVICE_TARN, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS))

static_assert(IOCTL_READ_ALL_PORTS == 0x81002040u, "read-all-ports code");
static_assert(IOCTL_SET_PORT == 0x81002044u, "set-port code");
static_assert(IOCTL_GET_PORT_COUNT == 0x81002048u, "port-count code");
static_assert(IOCTL_READ_PORT_DIAGNOSTICS == 0x8100204Cu, "diagnostics code");

typedef struct _DEVICE_EXTENSION {
    /* Synchronization event, signalled while no request is in zanDispatch:
     * it admits one request at a time. */
    KEVENT RequestEvent;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

/* The control device's extension while the device exists, null otherwise. */
extern PDEVICE_EXTENSION GlobalDeviceExtension;

#endif
