// SPDX-License-Identifier: Apache-2.0
/*
 * portconfig.h - the 28-byte port configuration record.
 *
 * The one representation of a port's configuration: control requests, the
 * deferred list, the applet's table and each line of tarnconfig.dat.
 */
#ifndef TARN_PORTCONFIG_H
#define TARN_PORTCONFIG_H

/* The applet shares the record: it reads its types from the Win32 headers. */
#if defined(TARN_WIN32_USER)
#include "win32platform.h"
#else
#include "ntplatform.h"
#endif

typedef struct _PORT_CONFIG {
    UCHAR lacpEnabled;          /* 0 */
    UCHAR aggregationEnabled;   /* 1 */
    UCHAR LACPActivity;         /* 2: 1 active */
    UCHAR AggregatorPort;       /* 3: 1 master port */
    USHORT portnumber;          /* 4 */
    USHORT Key;                 /* 6 */
    USHORT AggregatorIdentifier; /* 8: master's port number, 0 none */
    USHORT CompareKey;          /* 10 */
    ULONG Selected;             /* 12: read back only */
    UCHAR LACPTimeout;          /* 16: 1 short */
    UCHAR Collecting;           /* 17 */
    UCHAR Distributing;         /* 18 */
    UCHAR Synchronization;      /* 19: read back only */
    UCHAR Reserved[8];          /* 20 */
} PORT_CONFIG, *PPORT_CONFIG;

#define PORT_CONFIG_SIZE 28

static_assert(sizeof(PORT_CONFIG) == PORT_CONFIG_SIZE, "port configuration record is 28 bytes");
static_assert(__builtin_offsetof(PORT_CONFIG, lacpEnabled) == 0, "lacpEnabled");
static_assert(__builtin_offsetof(PORT_CONFIG, aggregationEnabled) == 1, "aggregationEnabled");
static_assert(__builtin_offsetof(PORT_CONFIG, LACPActivity) == 2, "LACPActivity");
static_assert(__builtin_offsetof(PORT_CONFIG, AggregatorPort) == 3, "AggregatorPort");
static_assert(__builtin_offsetof(PORT_CONFIG, portnumber) == 4, "portnumber");
static_assert(__builtin_offsetof(PORT_CONFIG, Key) == 6, "Key");
static_assert(__builtin_offsetof(PORT_CONFIG, AggregatorIdentifier) == 8, "AggregatorIdentifier");
static_assert(__builtin_offsetof(PORT_CONFIG, CompareKey) == 10, "CompareKey");
static_assert(__builtin_offsetof(PORT_CONFIG, Selected) == 12, "Selected");
static_assert(__builtin_offsetof(PORT_CONFIG, LACPTimeout) == 16, "LACPTimeout");
static_assert(__builtin_offsetof(PORT_CONFIG, Collecting) == 17, "Collecting");
static_assert(__builtin_offsetof(PORT_CONFIG, Distributing) == 18, "Distributing");
static_assert(__builtin_offsetof(PORT_CONFIG, Synchronization) == 19, "Synchronization");
static_assert(__builtin_offsetof(PORT_CONFIG, Reserved) == 20, "Reserved");

/* Configuration mode = lacpEnabled * 2 + aggregationEnabled. */
#define LACP_MODE_NONE 0
#define LACP_MODE_STATIC 1
#define LACP_MODE_LACP_INDIVIDUAL 2
#define LACP_MODE_LACP_AGGREGATE 3

#endif
