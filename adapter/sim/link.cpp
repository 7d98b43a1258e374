// SPDX-License-Identifier: Apache-2.0
// link.cpp - link changes, reported to tarn as the adapter driver does:
// for every adapter, configured or not.
#include "sim_adapter.h"
#include "tarn_exports.h"

namespace adaptersim {

void SimAdapter::SetLinkFlags(uint8_t flags)
{
    // The send path reads the flags on other processors.
    __atomic_store_n(&record.LinkFlags, flags, __ATOMIC_RELAXED);
    LacpAdapterStatusCheck(&record);
}

void SimAdapter::SetLink(bool up)
{
    SetLinkFlags(static_cast<uint8_t>(LINK_FLAG_STATUS_VALID | (up ? LINK_FLAG_LINK_UP : 0)));
}

void SimAdapter::Renegotiate(uint16_t speed, bool full_duplex)
{
    SetLink(false);
    __atomic_store_n(&record.LinkSpeed, speed, __ATOMIC_RELAXED);
    __atomic_store_n(&record.FullDuplex, static_cast<UCHAR>(full_duplex ? 1 : 0), __ATOMIC_RELAXED);
    SetLink(true);
}

}  // namespace adaptersim
