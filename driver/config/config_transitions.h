// SPDX-License-Identifier: Apache-2.0
/*
 * config_transitions.h - what LacpConfig hands to one transition between
 * configuration modes, and the transitions themselves.
 */
#ifndef TARN_CONFIG_TRANSITIONS_H
#define TARN_CONFIG_TRANSITIONS_H

#include "lacp.h"
#include "portconfig.h"

typedef struct _CONFIG_CONTEXT {
    PPORT_CONFIG Record;    /* the requested configuration, read only */
    USHORT PortNumber;      /* Record->portnumber, 1..255 */
    PADAPTER Adapter;       /* AdapterArray[PortNumber] */
    PlacpPort Port;         /* the port record; NULL in mode 0 */
    PlacpAggr Aggr;         /* the port's pAggr; NULL in mode 0 */
} CONFIG_CONTEXT, *PCONFIG_CONTEXT;

/* How a transition ended. */
typedef enum _CONFIG_OUTCOME {
    ConfigDone,         /* the frame's last step follows; LacpConfig returns 0 */
    ConfigStopped,      /* returned early, LacpConfig returns 0 */
    ConfigNoMaster      /* static member of an unconfigured master: returns 1 */
} CONFIG_OUTCOME;

typedef CONFIG_OUTCOME (*CONFIG_TRANSITION)(PCONFIG_CONTEXT Context);

/* Static aggregation (static_transitions.cpp). */
CONFIG_OUTCOME StaticCreate(PCONFIG_CONTEXT Context);   /* 0 -> 1 */
CONFIG_OUTCOME StaticRemove(PCONFIG_CONTEXT Context);   /* 1 -> 0 */
CONFIG_OUTCOME StaticMove(PCONFIG_CONTEXT Context);     /* 1 -> 1 */

/* LACP modes (lacp_transitions.cpp). */
CONFIG_OUTCOME LacpCreateIndividual(PCONFIG_CONTEXT Context);     /* 0 -> 2 */
CONFIG_OUTCOME LacpCreateAggregatable(PCONFIG_CONTEXT Context);   /* 0 -> 3 */
CONFIG_OUTCOME StaticToIndividual(PCONFIG_CONTEXT Context);       /* 1 -> 2 */
CONFIG_OUTCOME StaticToAggregatable(PCONFIG_CONTEXT Context);     /* 1 -> 3 */
CONFIG_OUTCOME IndividualRemove(PCONFIG_CONTEXT Context);         /* 2 -> 0 */
CONFIG_OUTCOME IndividualToStatic(PCONFIG_CONTEXT Context);       /* 2 -> 1 */
CONFIG_OUTCOME IndividualUpdate(PCONFIG_CONTEXT Context);         /* 2 -> 2 */
CONFIG_OUTCOME IndividualToAggregatable(PCONFIG_CONTEXT Context); /* 2 -> 3 */
CONFIG_OUTCOME AggregatableRemove(PCONFIG_CONTEXT Context);       /* 3 -> 0 */
CONFIG_OUTCOME AggregatableToStatic(PCONFIG_CONTEXT Context);     /* 3 -> 1 */
CONFIG_OUTCOME AggregatableToIndividual(PCONFIG_CONTEXT Context); /* 3 -> 2 */
CONFIG_OUTCOME AggregatableUpdate(PCONFIG_CONTEXT Context);       /* 3 -> 3 */

#endif
