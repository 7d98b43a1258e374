/* SPDX-License-Identifier: Apache-2.0 */
/*
 * win32platform.h - the one place that chooses the Win32 headers.
 *
 * QelZan.cpl for Windows is built against the real windows.h, cpl.h and
 * winsvc.h (TARN_TARGET_WIN32); every other build uses platform/win32's
 * stand-in, which declares the same calls with the same types.
 */
#ifndef TARN_WIN32PLATFORM_H
#define TARN_WIN32PLATFORM_H

#if defined(TARN_TARGET_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <winsvc.h>
#include <cpl.h>
/* Exported by name through the module definition file (QelZan.def). */
#define TARN_APPLET_EXPORT extern "C"
#else
#include <win32standin.h>
#define TARN_APPLET_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#endif
