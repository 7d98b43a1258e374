// SPDX-License-Identifier: Apache-2.0
// RtlCompareMemory: the number of leading bytes that match.
#include "kernel_state.h"
#include "ntstandin.h"

extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    // Any IRQL while both blocks are resident; pageable ones below
    // DISPATCH_LEVEL only.
    if (ntsim::detail::InPagedPool(Source1, Length) || ntsim::detail::InPagedPool(Source2, Length)) {
        ntsim::detail::RequireIrqlAtMost("RtlCompareMemory(PagedPool)", APC_LEVEL);
    }
    const auto *a = static_cast<const unsigned char *>(Source1);
    const auto *b = static_cast<const unsigned char *>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) ++i;
    return i;
}
