// SPDX-License-Identifier: Apache-2.0
// Counted UTF-16 strings.
#include "kernel_state.h"
#include "ntstandin.h"

namespace {

// Builds and extends counted strings whose lengths are in bytes, while the copying is done in
// WCHAR units. Both append functions go through one bounds-checked helper, which changes nothing
// when the result would not fit.
SIZE_T WideLength(PCWSTR s)
{
    SIZE_T n = 0;
    while (s[n] != 0) ++n;
    return n;
}

NTSTATUS Append(PUNICODE_STRING destination, const WCHAR *source, SIZE_T bytes)
{
    if (bytes == 0) return STATUS_SUCCESS;
    // The sum is taken in SIZE_T, so it cannot wrap at 16 bits. With Length 4 and MaximumLength
    // 10, 6 more bytes fit exactly and leave no room for a terminator; 4 more give Length 8 and a
    // zero at index 4.
    if (destination->Length + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    auto *to = destination->Buffer + destination->Length / sizeof(WCHAR);
    for (SIZE_T i = 0; i < bytes / sizeof(WCHAR); ++i) to[i] = source[i];
    destination->Length = static_cast<USHORT>(destination->Length + bytes);
    // Terminated when there is room, as the kernel does.
    if (destination->Length + sizeof(WCHAR) <= destination->MaximumLength) {
        destination->Buffer[destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    ntsim::detail::RequireIrqlAtMost("RtlInitUnicodeString", DISPATCH_LEVEL);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    SIZE_T bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > 0xfffc) bytes = 0xfffc;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    ntsim::detail::RequireIrqlAtMost("RtlAppendUnicodeToString", DISPATCH_LEVEL);
    if (Source == nullptr) return STATUS_SUCCESS;
    return Append(Destination, Source, WideLength(Source) * sizeof(WCHAR));
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                         PCUNICODE_STRING Source)
{
    ntsim::detail::RequireIrqlAtMost("RtlAppendUnicodeStringToString", DISPATCH_LEVEL);
    return Append(Destination, Source->Buffer, Source->Length);
}
