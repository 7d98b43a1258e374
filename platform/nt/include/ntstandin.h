// SPDX-License-Identifier: Apache-2.0
/*
 * ntstandin.h - the NT kernel interface as the driver sees it, for the
 * user-space stand-in kernel in platform/nt.
 *
 * Only the types, constants and routines that tarn uses are declared, with
 * the names, argument types and semantics of their documented NT
 * counterparts.  A build for the real target includes the DDK's ntddk.h
 * instead (driver/include/ntplatform.h chooses).  Calling-convention macros
 * are empty except on i386, as on NT itself.
 */
#ifndef NTSTANDIN_H
#define NTSTANDIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- calling conventions and linkage ---------------------------------- */
#if defined(__i386__)
/* As on i386 NT: most routines stdcall, the Kf/Iof ones in registers. */
#define NTAPI __attribute__((stdcall))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define FASTCALL
#endif
#define NTKERNELAPI
#define NTHALAPI
#define NTSYSAPI
#define DECLSPEC_EXPORT __attribute__((visibility("default")))
#define IN
#define OUT
#define OPTIONAL
#define FORCEINLINE static inline __attribute__((always_inline))

/* ---- annotations -------------------------------------------------------- */
/* The lock and IRQL annotations of the DDK (concurrencysal.h and
 * driverspecs.h), by their names.  Under clang the lock ones are its
 * thread-safety attributes, which -Wthread-safety checks; elsewhere, as in
 * the DDK for a compiler without that analysis, they expand to nothing.
 * NTSIM_LOCK_TYPE marks a type as a lock for the analysis. */
#if defined(__clang__)
#define NTSIM_LOCK_TYPE(kind) __attribute__((capability(kind)))
#define _Acquires_lock_(lock) __attribute__((acquire_capability(lock)))
#define _Releases_lock_(lock) __attribute__((release_capability(lock)))
#define _Requires_lock_held_(lock) __attribute__((requires_capability(lock)))
#define _Requires_lock_not_held_(lock) __attribute__((locks_excluded(lock)))
#define _Guarded_by_(lock) __attribute__((guarded_by(lock)))
#define _Function_ignore_lock_checking_(lock) __attribute__((no_thread_safety_analysis))
/* The stand-in's own implementation of a lock routine, which the analysis
 * cannot follow (the lock word is changed with atomics). */
#define NTSIM_LOCK_IMPLEMENTATION __attribute__((no_thread_safety_analysis))
#else
#define NTSIM_LOCK_TYPE(kind)
#define _Acquires_lock_(lock)
#define _Releases_lock_(lock)
#define _Requires_lock_held_(lock)
#define _Requires_lock_not_held_(lock)
#define _Guarded_by_(lock)
#define _Function_ignore_lock_checking_(lock)
#define NTSIM_LOCK_IMPLEMENTATION
#endif
#define _IRQL_requires_(irql)
#define _IRQL_requires_max_(irql)
#define _IRQL_raises_(irql)
#define _IRQL_restores_

/* ---- basic types ------------------------------------------------------- */
typedef void VOID;
typedef void *PVOID;
typedef char CHAR, *PCHAR, *PSTR;
typedef const char *PCSTR;
typedef char CCHAR;
typedef unsigned char UCHAR, *PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT, *PUSHORT;
/* Built on int rather than long because NT's LONG is 32 bits, while long is 64 bits on LP64 hosts
   and would change structure layouts and wrap-around. */
typedef int LONG, *PLONG;
typedef unsigned int ULONG, *PULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG, *PULONGLONG;
/* One byte wide, so storing a wider value keeps just its low 8 bits: a flag test that yields 0x100
   would be stored as 0, that is FALSE. Compare with zero before assigning. */
typedef UCHAR BOOLEAN, *PBOOLEAN;
/* Follows the pointer width of the target, so a pointer survives a round trip through it where
   ULONG would cut it to 32 bits. */
typedef __UINTPTR_TYPE__ ULONG_PTR, *PULONG_PTR;
typedef __INTPTR_TYPE__ LONG_PTR;
typedef __SIZE_TYPE__ SIZE_T;
/* A 16-bit unit as on NT. The wchar_t of many hosts is 32 bits, so literals take the u"..." form
   and not L"...". */
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t *PCWSTR;
typedef PVOID HANDLE, *PHANDLE;
/* Signed on purpose: NT_SUCCESS tests the sign, which is the top bit of the code. */
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL 0
#endif

/* Three views of the same eight bytes, with LowPart first to suit a little-endian machine.
   QuadPart = -10000 (one millisecond, relative) reads back as LowPart 0xFFFFD8F0 and HighPart -1.
   A write to one half leaves the other as it was, so set both or use QuadPart. */
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

/* A circular doubly linked list embedded in its owner. By NT convention an empty list's head
   points to itself in both directions, so a merely zeroed head is not a valid empty list. */
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY *Flink;
    struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

/* ---- status codes ------------------------------------------------------ */
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_WAIT_0 ((NTSTATUS)0x00000000)
/* Positive, so NT_SUCCESS accepts it. A caller that must tell a time-out from a satisfied wait has
   to compare with this value explicitly. */
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102)
/* Also passes NT_SUCCESS, although the operation has not finished yet. */
#define STATUS_PENDING ((NTSTATUS)0x00000103)
/* The cast turns codes with the top bit set into negative numbers, here -1073741823, which is what
   makes NT_SUCCESS reject them. */
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000D)
#define STATUS_NO_SUCH_FILE ((NTSTATUS)0xC000000F)
#define STATUS_END_OF_FILE ((NTSTATUS)0xC0000011)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009A)
/* A warning-severity code (0x8...) rather than an error (0xC...), but its top bit is set, so
   NT_SUCCESS rejects it too. */
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003A)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BA)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BB)
#define STATUS_NOT_A_DIRECTORY ((NTSTATUS)0xC0000103)

/* ---- IRQL --------------------------------------------------------------- */
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
/* The level at which DPCs run and to which taking a spin lock raises the caller. Code here must
   not block or touch pageable memory. */
#define DISPATCH_LEVEL 2

NTHALAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
/* Raising to a lower level, or lowering to a higher one, is a stop. */
NTHALAPI VOID FASTCALL KfLowerIrql(KIRQL NewIrql);
#define KeLowerIrql(a) KfLowerIrql(a)
NTHALAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
#define KeRaiseIrql(a, b) *(b) = KfRaiseIrql(a)

/* ---- debug output -------------------------------------------------------- */
NTSYSAPI ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

#if DBG
NTSYSAPI VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
                              PSTR Message);
/* An expression that yields TRUE or FALSE after reporting, so it can stand inside a condition. The
   text of exp is passed on as the failure message. */
#define ASSERT(exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
#else
/* Drops exp without evaluating it, so an assertion must have no side effects the driver needs.
   Unlike the DBG form this has no value, so code using the result compiles in one configuration
   alone. An undefined DBG counts as 0 and lands here. */
#define ASSERT(exp) ((void)0)
#endif

/* ---- memory ------------------------------------------------------------- */
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

/* Returns null when no memory is available, so each caller needs a failure path. Memory touched at
   DISPATCH_LEVEL has to come from NonPagedPool. */
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

/* The limit is the highest physical address the block may occupy, passed by value: QuadPart =
   0xFFFFFFFF keeps it below 4 GB for a device with 32-bit addressing. Release the block with
   MmFreeContiguousMemory, not ExFreePool. */
NTKERNELAPI PVOID NTAPI MmAllocateContiguousMemory(SIZE_T NumberOfBytes,
                                                   PHYSICAL_ADDRESS HighestAcceptableAddress);
NTKERNELAPI VOID NTAPI MmFreeContiguousMemory(PVOID BaseAddress);
NTKERNELAPI PHYSICAL_ADDRESS NTAPI MmGetPhysicalAddress(PVOID BaseAddress);

/* Returns the number of leading bytes that match, not an ordering as memcmp does. The blocks are
   equal when the result equals Length; 0 means the first byte already differs. */
NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length);

/* ---- spin locks ----------------------------------------------------------- */
typedef ULONG_PTR KSPIN_LOCK NTSIM_LOCK_TYPE("spin lock");
typedef KSPIN_LOCK *PKSPIN_LOCK;

NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
/* The annotations follow the parameters they name (clang needs them in
 * scope); the DDK writes them in front. */
_IRQL_raises_(DISPATCH_LEVEL)
NTHALAPI KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
    _Requires_lock_not_held_(*SpinLock) _Acquires_lock_(*SpinLock);
_IRQL_requires_(DISPATCH_LEVEL)
NTHALAPI VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
    _Requires_lock_held_(*SpinLock) _Releases_lock_(*SpinLock);

/* ---- time ---------------------------------------------------------------- */
typedef struct _KSYSTEM_TIME {
    ULONG LowPart;
    LONG High1Time;
    /* A reader retries when this differs from the High1Time it read first. As the count passes
       from 0xFFFFFFFF to 0x100000000, a reader may get High1Time 0, LowPart 0 and then High2Time
       1; the mismatch exposes the torn value. */
    LONG High2Time;
} KSYSTEM_TIME, *PKSYSTEM_TIME;

/* Clock interrupts since boot, kept as the i386 kernel keeps it: the writer
 * stores High2Time, LowPart, High1Time; readers read them in reverse. */
extern volatile KSYSTEM_TIME KeTickCount;

NTKERNELAPI ULONG NTAPI KeQueryTimeIncrement(VOID);
NTHALAPI VOID NTAPI KeStallExecutionProcessor(ULONG MicroSeconds);

/* ---- processors ---------------------------------------------------------- */
/* Every host thread is a processor of its own, given the lowest number no
 * live thread has when it first asks.  KeGetCurrentProcessorNumber is inline, as on the
 * target, where it reads the processor's control region. */
#include "ntstandin_processor.h"

/* Read only by code for the target, which numbers its processors from 0 to
 * KeNumberProcessors - 1; the stand-in's count is the host's, at most 32. */
extern volatile CCHAR KeNumberProcessors;

/* ---- dispatcher objects --------------------------------------------------- */
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

/* A notification event stays signalled until cleared and releases all its waiters. A
   synchronization event releases one waiter and resets itself. */
typedef enum _EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 } TIMER_TYPE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)

typedef struct _KEVENT {
    /* Kept first because KeWaitForSingleObject takes an untyped pointer and must find the
       dispatcher header at the object's start, whether event or timer. */
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
/* Returns the previous signal state. Pass FALSE for Wait unless a wait call follows at once. */
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
/* A null Timeout waits without limit, a pointer to zero polls, a negative value is relative and a
   positive one absolute. -10000000 waits one second. Waiting with a non-zero time-out requires an
   IRQL below DISPATCH_LEVEL. */
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
                                                 KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                                 PLARGE_INTEGER Timeout);

struct _KDPC;
/* A function type, not a pointer, so a driver can declare its routine with it and have the
   compiler check signature and calling convention. */
typedef VOID NTAPI KDEFERRED_ROUTINE(struct _KDPC *Dpc, PVOID DeferredContext,
                                     PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE *PKDEFERRED_ROUTINE;

/* The caller supplies the storage, which must stay valid and non-paged while the DPC is queued. */
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    /* Given anew at each KeInsertQueueDpc, whereas DeferredContext stays as KeInitializeDpc set
       it. */
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    /* A relative request is converted when the timer is set: -10000000 asked for at time 5000000
       is due at 15000000. */
    ULARGE_INTEGER DueTime; /* absolute, in 100 ns units of the stand-in's clock */
    LIST_ENTRY TimerListEntry;
    /* May be null, in which case expiry just signals the timer object. */
    struct _KDPC *Dpc;
    ULONGLONG Sequence; /* insertion order among equal due times */
} KTIMER, *PKTIMER, *PRKTIMER;

NTKERNELAPI VOID NTAPI KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine,
                                       PVOID DeferredContext);
NTKERNELAPI BOOLEAN NTAPI KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1,
                                           PVOID SystemArgument2);
NTKERNELAPI BOOLEAN NTAPI KeRemoveQueueDpc(PRKDPC Dpc);
/* The stand-in records the number; its DPCs run on its dispatcher threads. */
NTKERNELAPI VOID NTAPI KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);

NTKERNELAPI VOID NTAPI KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
/* Setting a timer that is already queued cancels the earlier setting and re-arms it. The result
   tells whether it was queued, so FALSE is not a failure. */
NTKERNELAPI BOOLEAN NTAPI KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
/* TRUE means the timer was removed before expiry. After FALSE its DPC may still be queued or
   running, so memory the DPC uses must not be freed on this result alone. */
NTKERNELAPI BOOLEAN NTAPI KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN NTAPI KeReadStateTimer(PKTIMER Timer);

/* ---- system worker threads ---------------------------------------------- */
typedef VOID NTAPI WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE *PWORKER_THREAD_ROUTINE;

/* Owned by the caller and linked into the queue in place, so it must stay allocated, and must not
   be queued again, until its routine has been called. */
typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    volatile PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue = 0,
    DelayedWorkQueue = 1,
    HyperCriticalWorkQueue = 2
} WORK_QUEUE_TYPE;

/* Evaluates Item three times, so pass an expression without side effects. Applying it to an item
   still in a queue would break the queue's links. */
#define ExInitializeWorkItem(Item, Routine, Context) \
    do {                                             \
        (Item)->WorkerRoutine = (Routine);           \
        (Item)->Parameter = (Context);               \
        (Item)->List.Flink = NULL;                   \
    } while (0)

/* May be called at DISPATCH_LEVEL, while the routine runs in a system thread at PASSIVE_LEVEL.
   This is how a DPC hands on work that has to block or use files. */
NTKERNELAPI VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

/* ---- strings ------------------------------------------------------------- */
typedef struct _UNICODE_STRING {
    /* For u"tarn" this is 8, and MaximumLength is 10 when the terminator has room. Divide by
       sizeof(WCHAR) for a character count. */
    USHORT Length;        /* bytes, without a terminator */
    USHORT MaximumLength; /* bytes */
    /* Need not be null-terminated, so code must go by Length. */
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

/* Points Buffer at the source without copying it, so the source must outlive the descriptor. A
   null source gives an empty string. */
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
/* Appends only if Length plus the source's bytes fit in MaximumLength; otherwise it returns
   STATUS_BUFFER_TOO_SMALL and leaves the destination unchanged. Buffer must already point to
   storage. */
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination,
                                                       PCUNICODE_STRING Source);

/* ---- files ----------------------------------------------------------------- */
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

/* The argument order is name, attributes, root, security, which is not the field order. It expands
   p six times and keeps the name's pointer, so the UNICODE_STRING must live until the open call
   returns. */
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _IO_STATUS_BLOCK {
    /* Status and Pointer share storage. On a 64-bit target, setting Status leaves the upper half
       of Pointer untouched. */
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    /* Meaning depends on the request: the bytes transferred for a read, or a result such as
       FILE_OPENED for a create. */
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef enum _FILE_INFORMATION_CLASS { FileStandardInformation = 5 } FILE_INFORMATION_CLASS;

typedef struct _FILE_STANDARD_INFORMATION {
    LARGE_INTEGER AllocationSize;
    /* The file's size in bytes. AllocationSize is the space reserved for it and may be larger, so
       do not size a read by that. */
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

#define SYNCHRONIZE 0x00100000L
#define FILE_READ_DATA 0x0001
#define GENERIC_READ 0x80000000L
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_SHARE_READ 0x00000001
#define FILE_OPEN 0x00000001
#define FILE_OPENED 0x00000001
/* Shares the value 1 with FILE_SHARE_READ, FILE_OPEN and FILE_OPENED, each meant for a different
   parameter or result. Swapped arguments to ZwCreateFile therefore compile without complaint. */
#define FILE_DIRECTORY_FILE 0x00000001
#define FILE_NON_DIRECTORY_FILE 0x00000040
#define FILE_USE_FILE_POINTER_POSITION 0xfffffffe
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
/* Makes reads complete before returning and has the file keep a current position. It requires
   SYNCHRONIZE in DesiredAccess. */
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020

typedef VOID(NTAPI *PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG Reserved);

NTSYSAPI NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes,
                                     PIO_STATUS_BLOCK IoStatusBlock,
                                     PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                                     ULONG ShareAccess, ULONG CreateDisposition,
                                     ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength);
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass);
/* Near the end of a file it can succeed with fewer bytes than Length, so use IoStatusBlock's
   Information as the count. A read starting at the end gives STATUS_END_OF_FILE. */
NTSYSAPI NTSTATUS NTAPI ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                   PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key);
NTSYSAPI NTSTATUS NTAPI ZwClose(HANDLE Handle);

/* ---- security ------------------------------------------------------------- */
/* Absolute security descriptors with a DACL of access-allowed entries, as
 * the driver builds one for its control device. */
typedef PVOID PSID;
typedef PVOID PSECURITY_DESCRIPTOR;
typedef ULONG SECURITY_INFORMATION, *PSECURITY_INFORMATION;
typedef USHORT SECURITY_DESCRIPTOR_CONTROL;
typedef struct _ACCESS_STATE *PACCESS_STATE; /* stand-in: never passed */
typedef struct _OBJECT_TYPE *POBJECT_TYPE;   /* stand-in: never passed */

typedef struct _SID_IDENTIFIER_AUTHORITY {
    /* Most significant byte first, so the 5 in S-1-5-18 is stored in Value[5]. */
    UCHAR Value[6];
} SID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    /* A SID takes 8 + 4 * SubAuthorityCount bytes: 12 for S-1-5-18, 16 for S-1-5-32-544. Measure
       it with RtlLengthSid, since sizeof(SID) covers one subauthority. */
    ULONG SubAuthority[1]; /* SubAuthorityCount of them */
} SID;

typedef struct _ACL {
    UCHAR AclRevision;
    UCHAR Sbz1;
    USHORT AclSize; /* bytes, header and entries */
    USHORT AceCount;
    USHORT Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
    UCHAR AceType;
    UCHAR AceFlags;
    USHORT AceSize;
} ACE_HEADER;

typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    /* Counts as part of the SID when sizing: an entry needs sizeof(ACCESS_ALLOWED_ACE) -
       sizeof(ULONG) + RtlLengthSid. For a 12-byte and a 16-byte SID that is 20 and 24, so with the
       8-byte header the ACL needs 52 bytes. */
    ULONG SidStart; /* the SID begins here */
} ACCESS_ALLOWED_ACE;

typedef struct _SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    /* Read together with SE_DACL_PRESENT in Control: present but null grants everyone access,
       while a present ACL with no entries grants none. */
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

/* The well-known SIDs the kernel exports; only the two the driver uses. */
typedef struct _SE_EXPORTS {
    PSID SeLocalSystemSid;
    PSID SeAliasAdminsSid;
} SE_EXPORTS, *PSE_EXPORTS;
extern PSE_EXPORTS SeExports;

#define SECURITY_DESCRIPTOR_REVISION 1
#define ACL_REVISION 2
#define ACCESS_ALLOWED_ACE_TYPE 0
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define DACL_SECURITY_INFORMATION 0x00000004L
/* The access a handle needs before its DACL can be replaced through ZwSetSecurityObject. */
#define WRITE_DAC 0x00040000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define GENERIC_ALL 0x10000000L

NTSYSAPI ULONG NTAPI RtlLengthSid(PSID Sid);
NTSYSAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                    ULONG Revision);
/* Stores the pointer rather than a copy, so the ACL must stay valid as long as the descriptor is
   used. Call it after RtlCreateSecurityDescriptor, which resets the fields. */
NTSYSAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                     BOOLEAN DaclPresent, PACL Dacl,
                                                     BOOLEAN DaclDefaulted);
/* AclLength is the whole buffer, header and future entries included. RtlAddAccessAllowedAce fails
   when the next entry would not fit in it. */
NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision,
                                               ACCESS_MASK AccessMask, PSID Sid);
/* Stand-in: opens device objects only; the handle is closed with ZwClose. */
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                                                 PACCESS_STATE PassedAccessState,
                                                 ACCESS_MASK DesiredAccess,
                                                 POBJECT_TYPE ObjectType,
                                                 KPROCESSOR_MODE AccessMode, PHANDLE Handle);
/* Stand-in: DACL_SECURITY_INFORMATION on a device handle; the device keeps
 * its own copy of the DACL (host query: ntsim::DeviceDacl). */
NTSYSAPI NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle,
                                            SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR SecurityDescriptor);

/* ---- devices and requests ------------------------------------------------ */
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_DEVICE_CONTROL 0x0e
/* The highest index and not a count, which is why the MajorFunction table adds one and has 28
   entries. */
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define IO_NO_INCREMENT 0

#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
/* Method fills bits 0-1, Function starts at bit 2, Access at bit 14 and DeviceType at bit 16. Type
   0x22 with function 0x800, buffered and any access, gives 0x220000 | 0x2000 = 0x222000. A
   function above 0xFFF would spill into the access bits. */
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
struct _DRIVER_EXTENSION;  /* not used by this driver; left incomplete */
struct _FAST_IO_DISPATCH;  /* not used by this driver; left incomplete */

typedef NTSTATUS NTAPI DRIVER_DISPATCH(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_DISPATCH *PDRIVER_DISPATCH;
typedef VOID NTAPI DRIVER_UNLOAD(struct _DRIVER_OBJECT *DriverObject);
typedef DRIVER_UNLOAD *PDRIVER_UNLOAD;
typedef NTSTATUS NTAPI DRIVER_INITIALIZE(struct _DRIVER_OBJECT *DriverObject,
                                         PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE *PDRIVER_INITIALIZE;
typedef VOID NTAPI DRIVER_STARTIO(struct _DEVICE_OBJECT *DeviceObject, struct _IRP *Irp);
typedef DRIVER_STARTIO *PDRIVER_STARTIO;

typedef struct _DEVICE_OBJECT {
    SHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT *DriverObject;
    struct _DEVICE_OBJECT *NextDevice;
    ULONG Flags;
    ULONG Characteristics;
    /* Per-device storage of the size given to IoCreateDevice. It goes away with the device, so
       timers, DPCs and work items using it must be finished before IoDeleteDevice. */
    PVOID DeviceExtension;
    ULONG DeviceType;
    BOOLEAN Exclusive;   /* stand-in: opened exclusively */
    LONG OpenHandles;    /* stand-in: handles open on it */
    PSECURITY_DESCRIPTOR SecurityDescriptor; /* null: the default security */
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    struct _DRIVER_EXTENSION *DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    struct _FAST_IO_DISPATCH *FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

typedef struct _IRP {
    SHORT Type;
    USHORT Size;
    union {
        /* With METHOD_BUFFERED the same buffer carries input and output, so read or copy the input
           before writing any output over it. */
        PVOID SystemBuffer;
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    /* stand-in: the one stack location this driver's requests carry */
    IO_STACK_LOCATION CurrentStackLocation;
    BOOLEAN Completed;
} IRP, *PIRP;

FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp)
{
    /* Points into the request itself, so the result is no longer usable once the request has been
       completed. */
    return &Irp->CurrentStackLocation;
}

NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, ULONG DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT *DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName,
                                                PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
/* Set IoStatus.Status and Information before this call. Completion gives up the request, so a
   dispatch routine returns a saved copy of the status instead of reading it back from Irp. */
NTKERNELAPI VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest IofCompleteRequest

#ifdef __cplusplus
}
#endif
#endif
