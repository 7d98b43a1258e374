// SPDX-License-Identifier: Apache-2.0
/*
 * ntplatform.h - the one place that chooses the NT kernel header.
 *
 * tarn.sys for the target is built against the DDK's ntddk.h
 * (TARN_TARGET_NT); every other build uses platform/nt's stand-in, which
 * declares the same routines with the same types.
 */
#ifndef TARN_NTPLATFORM_H
#define TARN_NTPLATFORM_H

#if defined(TARN_TARGET_NT)
/* The DDK's intrinsics clash with the compiler's when ntddk.h is read as C++. */
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
/* A file that sets security on kernel objects defines TARN_NT_SECURITY_API
 * first: those routines are declared in the IFS header, which includes
 * ntddk.h itself.  The stand-in declares them in ntstandin.h. */
#if defined(TARN_NT_SECURITY_API)
#include <ntifs.h>
#else
#include <ntddk.h>
#endif
#define TARN_EXPORT __declspec(dllexport)
#define TARN_WIDE(s) L##s
#else
#include <ntstandin.h>
#define TARN_EXPORT DECLSPEC_EXPORT
#define TARN_WIDE(s) u##s
#endif

#endif
