// SPDX-License-Identifier: Apache-2.0
/*
 * lacpconfig.cpp - LacpConfig: applies one port configuration record by
 * moving the port from its current configuration mode to the requested one.
 */
#include "config_transitions.h"
#include "tarn_exports.h"
#include "tarn_internal.h"

#define CONFIG_MODES 4

static CONFIG_OUTCOME NoChange(PCONFIG_CONTEXT Context)
{
    (void)Context;
    return ConfigDone;
}

/* Transitions by [current mode][requested mode]. */
static const CONFIG_TRANSITION Transitions[CONFIG_MODES][CONFIG_MODES] = {
    /* from 0 */ {NoChange, StaticCreate, LacpCreateIndividual, LacpCreateAggregatable},
    /* from 1 */ {StaticRemove, StaticMove, StaticToIndividual, StaticToAggregatable},
    /* from 2 */ {IndividualRemove, IndividualToStatic, IndividualUpdate, IndividualToAggregatable},
    /* from 3 */ {AggregatableRemove, AggregatableToStatic, AggregatableToIndividual, AggregatableUpdate},
};

USHORT LacpConfig(PPORT_CONFIG Record)
{
    CONFIG_CONTEXT Context;

    USHORT Pn = Record->portnumber;
    if (Pn == 0 || Pn >= MAX_PORTS || AdapterArray[Pn] == NULL)
        return 0;

    Context.Record = Record;
    Context.PortNumber = Pn;
    Context.Adapter = AdapterArray[Pn];
    Context.Port = NULL;
    Context.Aggr = NULL;

    /* The mode is composed arithmetically: bytes other than 0 and 1 give a
     * mode above 3, which changes nothing. */
    ULONG Requested = (ULONG)Record->lacpEnabled * 2 + Record->aggregationEnabled;
    ULONG Current = Context.Adapter->LacpMode & 3;

    if (Current != 0) {
        Context.Port = LACPPortp[Pn];
        if (Context.Port == NULL)
            return 0;
        Context.Aggr = Context.Port->pAggr;
    }

    if (Requested < CONFIG_MODES) {
        CONFIG_TRANSITION Transition = Transitions[Current][Requested];
        if (Transition == NULL)
            return 0;
        switch (Transition(&Context)) {
        case ConfigDone:
            break;
        case ConfigNoMaster:
            return 1;
        case ConfigStopped:
        default:
            return 0;
        }
    }

    if (Context.Adapter->LacpMode != 0)
        LacpAdapterStatusCheck(Context.Adapter);
    return 0;
}
