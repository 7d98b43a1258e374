// SPDX-License-Identifier: Apache-2.0
/*
 * device_security.h - restricting the control device to the system and
 * administrators.
 */
#ifndef TARN_DEVICE_SECURITY_H
#define TARN_DEVICE_SECURITY_H

#include "ntplatform.h"

/* Replaces the device's DACL with one that grants all access to LocalSystem
 * and the Administrators alias and nothing to anyone else.  Passive level. */
NTSTATUS zanSecureDevice(PDEVICE_OBJECT DeviceObject);

#endif
