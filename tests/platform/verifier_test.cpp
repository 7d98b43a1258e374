// SPDX-License-Identifier: Apache-2.0
// The verifier's stops, each seen as a death test that names the call
// sites involved.
#define DBG 1  // ASSERT is active, as in the driver's checked build
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <thread>

#include "testkit.h"

// Keeps a helper's own frame: a call in tail position would become a jump.
#define KEEP_FRAME() asm volatile("" ::: "memory")

namespace platform_test {

// Provokes the verifier's stops in death tests, where googletest runs the statement in a child
// process and matches the message against a pattern. Small noinline helpers make the offending
// calls, so that their names appear as call sites. Whatever the statement changes is lost with the
// child: the parent carries on from the state before it and tidies that up. The second half is a
// table of IrqlRule entries, which two parameterised suites run one level above each routine's
// limit and at the limit.
constexpr ULONG kTag = 0x206B6444;  // "Ddk "

// Dropping the result is the leak. The 40 bytes and the function's name come back in the expected
// unload report.
__attribute__((noinline)) void LeakABlock()
{
    (void)ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
    KEEP_FRAME();
}

__attribute__((noinline)) void LeakContiguousMemory()
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x00FFFFFF;
    (void)MmAllocateContiguousMemory(132, highest);
    KEEP_FRAME();
}

__attribute__((noinline)) void ArmATimer(PKTIMER timer)
{
    LARGE_INTEGER due;
    // One second in units of 100 ns. The tests that use this helper do not advance the virtual
    // clock, so the timer stays armed until it is cancelled.
    due.QuadPart = -10000000;
    KeInitializeTimerEx(timer, NotificationTimer);
    KeSetTimer(timer, due, nullptr);
    KEEP_FRAME();
}

__attribute__((noinline)) void FreeOnce(PVOID p)
{
    ExFreePool(p);
    KEEP_FRAME();
}

// The same body as FreeOnce under another name, so a report on a double free can be checked for
// which free came first.
__attribute__((noinline)) void FreeAgain(PVOID p)
{
    ExFreePool(p);
    KEEP_FRAME();
}

__attribute__((noinline)) KIRQL TakeFirst(PKSPIN_LOCK lock)
{
    KIRQL previous = KfAcquireSpinLock(lock);
    KEEP_FRAME();
    return previous;
}

// A second name for the same acquisition, so that the stop can tell the first holder from the
// repeated attempt.
__attribute__((noinline)) KIRQL TakeAgain(PKSPIN_LOCK lock)
{
    KIRQL previous = KfAcquireSpinLock(lock);
    KEEP_FRAME();
    return previous;
}

__attribute__((noinline)) void ReleaseToDispatch(PKSPIN_LOCK lock)
{
    // Asks to go back to IRQL 2. After a lock taken at PASSIVE_LEVEL the right value would be the
    // 0 that TakeFirst returned.
    KfReleaseSpinLock(lock, DISPATCH_LEVEL);
    KEEP_FRAME();
}

// Releases in reverse order so that the IRQL unwinds: called at level 0, outer is 0 and inner is
// 2. Nothing is held afterwards; what remains is the order the verifier has seen.
__attribute__((noinline)) void NestAThenB(PKSPIN_LOCK a, PKSPIN_LOCK b)
{
    KIRQL outer = KfAcquireSpinLock(a);
    KIRQL inner = KfAcquireSpinLock(b);
    KfReleaseSpinLock(b, inner);
    KfReleaseSpinLock(a, outer);
}

// Takes its parameters in the same order as NestAThenB, so the two calls look alike in a test and
// the opposite nesting comes from the body.
__attribute__((noinline)) void NestBThenA(PKSPIN_LOCK a, PKSPIN_LOCK b)
{
    KIRQL outer = KfAcquireSpinLock(b);
    KIRQL inner = KfAcquireSpinLock(a);
    KfReleaseSpinLock(a, inner);
    KfReleaseSpinLock(b, outer);
}

// The context is the lock itself. It is still held on return, which is what the stop on a
// returning DPC looks for.
VOID NTAPI DpcThatKeepsALock(PKDPC, PVOID context, PVOID, PVOID)
{
    (void)KfAcquireSpinLock(static_cast<PKSPIN_LOCK>(context));
}

}  // namespace platform_test

using namespace platform_test;

// googletest runs suites whose names end in DeathTest ahead of the others, before tests that start
// threads of their own.
class VerifierDeathTest : public testkit::VirtualKernelTest {};

TEST_F(VerifierDeathTest, UnloadCheckNamesEveryLeakWithItsCallSite)
{
    KTIMER timer;
    LeakABlock();
    LeakContiguousMemory();
    ArmATimer(&timer);
    // Reading the report does not stop, so the parent can look at the leaks first and then let the
    // child stop on the same ones.
    std::string report = ntsim::UnloadReport();
    EXPECT_NE(report.find("tag 'Ddk '"), std::string::npos) << report;
    EXPECT_DEATH(ntsim::CheckUnloadClean(),
                 "VERIFIER STOP: resources left at driver unload.*"
                 "pool block .* of 40 bytes, tag 'Ddk '.*allocated at platform_test::LeakABlock.*"
                 "contiguous block .* of 132 bytes.*allocated at platform_test::LeakContiguousMemory.*"
                 "timer .* still armed.*armed at platform_test::ArmATimer");
    // The timer lives on this stack frame, so it must be disarmed before the test returns. The
    // child's stop changed nothing here.
    ASSERT_TRUE(KeCancelTimer(&timer));
}

TEST_F(VerifierDeathTest, DoubleFreeNamesBothFrees)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    // The first free happens in the parent, so the child starts with a block that is already freed
    // and needs one more call.
    FreeOnce(block);
    EXPECT_DEATH(FreeAgain(block),
                 "VERIFIER STOP: double free of pool block.*first freed at platform_test::FreeOnce.*"
                 "freed again at platform_test::FreeAgain");
}

TEST_F(VerifierDeathTest, FreeOfAnUnknownBlock)
{
    // The address of a local variable was never handed out by the pool.
    int not_pool = 0;
    EXPECT_DEATH(FreeOnce(&not_pool), "VERIFIER STOP: free of an unknown pool block.*FreeOnce");
}

TEST_F(VerifierDeathTest, SpinLockTakenTwiceNamesBothAcquisitions)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Both calls belong in the statement: in the parent the lock is never taken, and nothing has
    // to be released afterwards.
    EXPECT_DEATH(
        {
            TakeFirst(&lock);
            TakeAgain(&lock);
        },
        "VERIFIER STOP: spin lock .* acquired twice by the same thread.*"
        "first acquired at platform_test::TakeFirst.*acquired again at platform_test::TakeAgain");
}

TEST_F(VerifierDeathTest, SpinLockReleasedWithTheWrongPreviousIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            TakeFirst(&lock);
            ReleaseToDispatch(&lock);
        },
        "VERIFIER STOP: spin lock .* released with the wrong previous IRQL.*"
        "acquired at IRQL 0 at platform_test::TakeFirst.*released to IRQL 2 at "
        "platform_test::ReleaseToDispatch");
}

TEST_F(VerifierDeathTest, SpinLockReleasedByAThreadThatDoesNotHoldIt)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The join makes sure the other thread has the lock before this one tries to release it.
    EXPECT_DEATH(
        {
            std::thread([&] { TakeFirst(&lock); }).join();
            ReleaseToDispatch(&lock);
        },
        "VERIFIER STOP: spin lock .* released by a thread that does not hold it.*ReleaseToDispatch");
    // The lock was taken in the child of the check above, so in this process it is free and the
    // stop is a different one.
    EXPECT_DEATH(ReleaseToDispatch(&lock), "VERIFIER STOP: spin lock .* released but not held");
}

TEST_F(VerifierDeathTest, LocksTakenInBothOrdersNameBothCallSites)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    // Records the order a before b in the parent, and the child inherits it. Both locks are free
    // again when NestBThenA starts, so the stop comes from the remembered order and not from a
    // real deadlock.
    NestAThenB(&a, &b);
    NestAThenB(&a, &b);  // the same order again is fine
    EXPECT_DEATH(NestBThenA(&a, &b),
                 "VERIFIER STOP: spin locks acquired in both orders.*"
                 "now: .*acquired at platform_test::NestBThenA.*"
                 "earlier: .*acquired at platform_test::NestAThenB");
}

TEST_F(VerifierDeathTest, LongerLockCyclesAreFound)
{
    KSPIN_LOCK a, b, c;
    for (PKSPIN_LOCK l : {&a, &b, &c}) KeInitializeSpinLock(l);
    NestAThenB(&a, &b);
    NestAThenB(&b, &c);
    // The orders so far are a before b and b before c. Taking a under c closes the ring, though no
    // single pair was ever taken both ways, so a check of pairs alone would miss it.
    EXPECT_DEATH(NestAThenB(&c, &a), "VERIFIER STOP: spin locks acquired in both orders");
}

TEST_F(VerifierDeathTest, ReinitialisedLockForgetsItsOrder)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    NestAThenB(&a, &b);
    KeInitializeSpinLock(&a);  // a different lock at the same address now
    // Had the earlier order survived the second initialisation, this would stop the whole test
    // program. Getting past it is the result.
    NestBThenA(&a, &b);
    SUCCEED();
}

TEST_F(VerifierDeathTest, FreeingABlockThatHoldsAHeldLock)
{
    // The lock occupies the pool block itself, so FreeOnce(lock) gives back the memory the held
    // lock lies in.
    auto *lock = static_cast<PKSPIN_LOCK>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KSPIN_LOCK), kTag));
    KeInitializeSpinLock(lock);
    EXPECT_DEATH(
        {
            TakeFirst(lock);
            FreeOnce(lock);
        },
        "VERIFIER STOP: pool block .* freed while it contains held spin lock.*"
        "freed at platform_test::FreeOnce.*acquired at platform_test::TakeFirst");
    // Freed after release, the block goes quietly.
    KIRQL previous = KfAcquireSpinLock(lock);
    KfReleaseSpinLock(lock, previous);
    ExFreePool(lock);
}

TEST_F(VerifierDeathTest, FreeingABlockThatHoldsAnArmedTimer)
{
    auto *timer = static_cast<PKTIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), kTag));
    ArmATimer(timer);
    EXPECT_DEATH(FreeOnce(timer),
                 "VERIFIER STOP: pool block .* freed while it contains armed timer.*"
                 "armed at platform_test::ArmATimer");
    // In the parent the timer is still armed, so it has to be cancelled before its block can be
    // freed.
    KeCancelTimer(timer);
    ExFreePool(timer);
}

TEST_F(VerifierDeathTest, DpcReturningWithALockHeld)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, DpcThatKeepsALock, &lock);
    // Only queued here. The routine runs inside RunUntilIdle, which is why that call is the
    // statement under test.
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_DEATH(ntsim::RunUntilIdle(), "VERIFIER STOP: DPC routine returned with a spin lock held.*DpcThatKeepsALock");
}

TEST_F(VerifierDeathTest, AssertionsStopWithTheExpression)
{
    int ports = 3;
    EXPECT_DEATH(ASSERT(ports == 4), "VERIFIER STOP: assertion failed: ports == 4.*verifier_test.cpp:");
    // A true expression passes without a stop.
    ASSERT(ports == 3);
}

// Every routine the stand-in implements keeps to its documented highest IRQL
// on NT 4.0 and Windows 2000: one level above it stops, at it nothing does.
namespace platform_test {

struct IrqlRule {
    // Used as the last part of a googletest name, so it must be unique in the table and hold no
    // spaces or punctuation.
    const char *label;    // the test's name
    // Two rules may share a name: KeSetEvent appears with limit 2 when its last argument is FALSE
    // and with limit 1 when it is TRUE.
    const char *routine;  // as the stop names it
    // PASSIVE_LEVEL is 0, APC_LEVEL 1 and DISPATCH_LEVEL 2, so adding 1 gives the first forbidden
    // level.
    KIRQL highest;
    // Makes the call at `level`: what it needs is prepared, and tidied away
    // afterwards, at PASSIVE_LEVEL.
    std::function<void(KIRQL level)> run;
};

// googletest finds this by argument lookup, which needs it in the same namespace as IrqlRule.
// Otherwise failures would show the struct as raw bytes.
void PrintTo(const IrqlRule &rule, std::ostream *os) { *os << rule.label; }

// Only what is inside the lambda runs at the raised level. Setup and clean-up stay outside it,
// because many of those routines have lower limits than the one under test.
void At(KIRQL level, const std::function<void()> &call) { ntsim::RunAtIrql(level, call); }

PHYSICAL_ADDRESS Below16Mb()
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x00FFFFFF;
    return highest;
}

VOID NTAPI NoWork(PVOID) {}

// A device object, its symbolic link and a kernel handle on it, made and
// removed at PASSIVE_LEVEL around the call under test.
struct NamedDevice {
    UNICODE_STRING device_name;
    UNICODE_STRING link_name;
    PDEVICE_OBJECT device = nullptr;
    HANDLE handle = nullptr;

    NamedDevice()
    {
        // Both strings point at literals, so nothing has to be freed.
        RtlInitUnicodeString(&device_name, u"\\Device\\IrqlRule");
        RtlInitUnicodeString(&link_name, u"\\DosDevices\\IrqlRule");
    }
    // There is no destructor: a rule that creates a device must also call IoDeleteDevice, and
    // ZwClose if it opened a handle.
    void Create() { EXPECT_EQ(IoCreateDevice(nullptr, 0, &device_name, 0, 0, FALSE, &device), STATUS_SUCCESS); }
    void Open()
    {
        // Needs Create first, since device is null until then. WRITE_DAC is the access that
        // replacing a DACL through the handle calls for.
        EXPECT_EQ(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode, &handle),
                  STATUS_SUCCESS);
    }
};

// A DACL that admits the local system, in a static buffer.
PACL SystemOnlyAcl()
{
    // ULONG elements give the ACL its alignment. The buffer is shared and rebuilt on each call, so
    // an earlier result points at the same list.
    static ULONG buffer[32];
    auto *acl = reinterpret_cast<PACL>(buffer);
    RtlCreateAcl(acl, sizeof buffer, ACL_REVISION);
    // Without an entry the DACL would be present but empty, which grants access to nobody.
    RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, SeExports->SeLocalSystemSid);
    return acl;
}

// Built once on first use and shared by both suites. Above the limit the child ends inside At, so
// the lines after it matter for the run at the limit, which has to leave nothing behind.
const std::vector<IrqlRule> &IrqlRules()
{
    static const std::vector<IrqlRule> rules = {
        // ---- up to DISPATCH_LEVEL ----
        {"ExAllocatePoolNonPaged", "ExAllocatePoolWithTag(NonPagedPool)", DISPATCH_LEVEL,
         [](KIRQL level) {
             // Declared outside the lambda so that the block can be freed after At has returned to
             // the lower level.
             PVOID block = nullptr;
             At(level, [&] { block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag); });
             ExFreePool(block);
         }},
        {"ExFreePoolNonPaged", "ExFreePool", DISPATCH_LEVEL,
         [](KIRQL level) {
             PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
             At(level, [&] { ExFreePool(block); });
         }},
        {"MmAllocateContiguousMemory", "MmAllocateContiguousMemory", DISPATCH_LEVEL,
         [](KIRQL level) {
             PVOID buffer = nullptr;
             At(level, [&] { buffer = MmAllocateContiguousMemory(132, Below16Mb()); });
             MmFreeContiguousMemory(buffer);
         }},
        {"KfAcquireSpinLock", "KfAcquireSpinLock", DISPATCH_LEVEL,
         [](KIRQL level) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             At(level, [&] {
                 // At the limit previous is 2, so the release returns to 2 and the lock does not
                 // change the level At had set.
                 KIRQL previous = KfAcquireSpinLock(&lock);
                 KfReleaseSpinLock(&lock, previous);
             });
         }},
        {"KfReleaseSpinLock", "KfReleaseSpinLock", DISPATCH_LEVEL,
         [](KIRQL level) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL previous = KfAcquireSpinLock(&lock);  // now at DISPATCH_LEVEL
             // The lock has already raised the level to 2, so the run at the limit needs no At.
             // Above it, At goes from 2 to 3 and the release stops before it can lower anything.
             if (level > DISPATCH_LEVEL) {
                 At(level, [&] { KfReleaseSpinLock(&lock, previous); });
             } else {
                 KfReleaseSpinLock(&lock, previous);
             }
         }},
        {"KeSetEvent", "KeSetEvent", DISPATCH_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             At(level, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
         }},
        {"KeClearEvent", "KeClearEvent", DISPATCH_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             At(level, [&] { KeClearEvent(&event); });
         }},
        {"KeReadStateEvent", "KeReadStateEvent", DISPATCH_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             At(level, [&] { EXPECT_EQ(KeReadStateEvent(&event), 1); });
         }},
        {"KeWaitForSingleObjectZeroTimeout", "KeWaitForSingleObject", DISPATCH_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             LARGE_INTEGER zero;
             zero.QuadPart = 0;
             // A zero timeout never blocks, which is why this wait is allowed at DISPATCH_LEVEL.
             // The event is not signalled, so the answer is STATUS_TIMEOUT at once.
             At(level, [&] { EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT); });
         }},
        {"KeInitializeTimerEx", "KeInitializeTimerEx", DISPATCH_LEVEL,
         [](KIRQL level) {
             KTIMER timer;
             At(level, [&] { KeInitializeTimerEx(&timer, NotificationTimer); });
         }},
        {"KeSetTimer", "KeSetTimer", DISPATCH_LEVEL,
         [](KIRQL level) {
             KTIMER timer;
             KeInitializeTimerEx(&timer, NotificationTimer);
             LARGE_INTEGER due;
             due.QuadPart = -10000000;
             At(level, [&] { KeSetTimer(&timer, due, nullptr); });
             // An armed timer would show up in the unload report, and this one is a local about to
             // disappear.
             KeCancelTimer(&timer);
         }},
        {"KeCancelTimer", "KeCancelTimer", DISPATCH_LEVEL,
         [](KIRQL level) {
             KTIMER timer;
             KeInitializeTimerEx(&timer, NotificationTimer);
             LARGE_INTEGER due;
             due.QuadPart = -10000000;
             KeSetTimer(&timer, due, nullptr);
             At(level, [&] { EXPECT_TRUE(KeCancelTimer(&timer)); });
         }},
        {"KeReadStateTimer", "KeReadStateTimer", DISPATCH_LEVEL,
         [](KIRQL level) {
             KTIMER timer;
             KeInitializeTimerEx(&timer, NotificationTimer);
             At(level, [&] { EXPECT_FALSE(KeReadStateTimer(&timer)); });
         }},
        {"ExQueueWorkItem", "ExQueueWorkItem", DISPATCH_LEVEL,
         [](KIRQL level) {
             WORK_QUEUE_ITEM item;
             ExInitializeWorkItem(&item, NoWork, nullptr);
             At(level, [&] { ExQueueWorkItem(&item, DelayedWorkQueue); });
             // The item is a local, so its routine has to run before the rule returns. Work items
             // run at PASSIVE_LEVEL, hence outside At.
             ntsim::RunUntilIdle();
         }},
        {"RtlInitUnicodeString", "RtlInitUnicodeString", DISPATCH_LEVEL,
         [](KIRQL level) {
             UNICODE_STRING name;
             At(level, [&] { RtlInitUnicodeString(&name, u"tarn"); });
         }},
        {"RtlAppendUnicodeToString", "RtlAppendUnicodeToString", DISPATCH_LEVEL,
         [](KIRQL level) {
             WCHAR buffer[16];
             // Length 0 of 32 bytes; the append takes 8. The buffer's old contents do not matter
             // while the length is 0.
             UNICODE_STRING name{0, sizeof buffer, buffer};
             At(level, [&] { EXPECT_EQ(RtlAppendUnicodeToString(&name, u"tarn"), STATUS_SUCCESS); });
         }},
        {"RtlAppendUnicodeStringToString", "RtlAppendUnicodeStringToString", DISPATCH_LEVEL,
         [](KIRQL level) {
             WCHAR buffer[16];
             UNICODE_STRING name{0, sizeof buffer, buffer};
             UNICODE_STRING tail;
             RtlInitUnicodeString(&tail, u"tarn");
             At(level, [&] { EXPECT_EQ(RtlAppendUnicodeStringToString(&name, &tail), STATUS_SUCCESS); });
         }},
        {"IofCompleteRequest", "IofCompleteRequest", DISPATCH_LEVEL,
         [](KIRQL level) {
             IRP irp{};
             At(level, [&] { IoCompleteRequest(&irp, IO_NO_INCREMENT); });
         }},

        // ---- below DISPATCH_LEVEL ----
        {"ExAllocatePoolPaged", "ExAllocatePoolWithTag(PagedPool)", APC_LEVEL,
         [](KIRQL level) {
             PVOID block = nullptr;
             // The same routine as in the first rule, but paged pool lowers the limit from 2 to 1,
             // and the stop names the pool type.
             At(level, [&] { block = ExAllocatePoolWithTag(PagedPool, 16, kTag); });
             ExFreePool(block);
         }},
        {"ExFreePoolPaged", "ExFreePool(PagedPool)", APC_LEVEL,
         [](KIRQL level) {
             PVOID block = ExAllocatePoolWithTag(PagedPool, 16, kTag);
             // The call does not mention a pool type: the limit follows from where the block was
             // allocated.
             At(level, [&] { ExFreePool(block); });
         }},
        {"MmFreeContiguousMemory", "MmFreeContiguousMemory", APC_LEVEL,
         [](KIRQL level) {
             PVOID buffer = MmAllocateContiguousMemory(132, Below16Mb());
             At(level, [&] { MmFreeContiguousMemory(buffer); });
         }},
        {"KeSetEventThenWait", "KeSetEvent", APC_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             // TRUE announces that a wait follows directly, which brings the limit down to
             // APC_LEVEL.
             At(level, [&] { KeSetEvent(&event, IO_NO_INCREMENT, TRUE); });
         }},
        {"KeWaitForSingleObject", "KeWaitForSingleObject", APC_LEVEL,
         [](KIRQL level) {
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             // A null timeout waits for ever, so the event starts out signalled. Otherwise the run
             // at the limit would not return.
             At(level, [&] { EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS); });
         }},
        {"RtlCompareMemoryPaged", "RtlCompareMemory(PagedPool)", APC_LEVEL,
         [](KIRQL level) {
             auto *block = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, 16, kTag));
             UCHAR resident[16] = {};
             // New pool blocks are not filled with zeroes, so the block is cleared here to match
             // the resident array.
             std::memset(block, 0, 16);
             // Compares the last 8 of 16 bytes, so the pageable operand is an address inside the
             // block and not its start.
             At(level, [&] { EXPECT_EQ(RtlCompareMemory(resident, block + 8, 8), 8u); });
             ExFreePool(block);
         }},
        {"RtlLengthSid", "RtlLengthSid", APC_LEVEL,
         [](KIRQL level) { At(level, [] { EXPECT_EQ(RtlLengthSid(SeExports->SeLocalSystemSid), 12u); }); }},
        {"RtlCreateAcl", "RtlCreateAcl", APC_LEVEL,
         [](KIRQL level) {
             ULONG buffer[16];
             At(level, [&] { EXPECT_EQ(RtlCreateAcl(reinterpret_cast<PACL>(buffer), sizeof buffer, ACL_REVISION), STATUS_SUCCESS); });
         }},
        {"RtlAddAccessAllowedAce", "RtlAddAccessAllowedAce", APC_LEVEL,
         [](KIRQL level) {
             // 64 bytes are enough: 8 for the ACL header, then 8 for the entry's header and mask
             // and 12 for the SID make 28.
             ULONG buffer[16];
             auto *acl = reinterpret_cast<PACL>(buffer);
             RtlCreateAcl(acl, sizeof buffer, ACL_REVISION);
             At(level, [&] {
                 EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, SeExports->SeLocalSystemSid),
                           STATUS_SUCCESS);
             });
         }},

        // ---- PASSIVE_LEVEL only ----
        {"ZwCreateFile", "ZwCreateFile", PASSIVE_LEVEL,
         [](KIRQL level) {
             At(level, [] {
                 // Null arguments are refused with a status, which shows that the call got past
                 // the level check and leaves no handle to close.
                 EXPECT_EQ(ZwCreateFile(nullptr, 0, nullptr, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0),
                           STATUS_INVALID_PARAMETER);
             });
         }},
        {"ZwQueryInformationFile", "ZwQueryInformationFile", PASSIVE_LEVEL,
         [](KIRQL level) {
             IO_STATUS_BLOCK status;
             FILE_STANDARD_INFORMATION info;
             At(level, [&] {
                 EXPECT_EQ(ZwQueryInformationFile(nullptr, &status, &info, sizeof info, FileStandardInformation),
                           STATUS_INVALID_HANDLE);
             });
         }},
        {"ZwReadFile", "ZwReadFile", PASSIVE_LEVEL,
         [](KIRQL level) {
             IO_STATUS_BLOCK status;
             char buffer[4];
             At(level, [&] {
                 EXPECT_EQ(ZwReadFile(nullptr, nullptr, nullptr, nullptr, &status, buffer, sizeof buffer, nullptr, nullptr),
                           STATUS_INVALID_HANDLE);
             });
         }},
        {"ZwClose", "ZwClose", PASSIVE_LEVEL,
         [](KIRQL level) { At(level, [] { EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE); }); }},
        {"RtlCreateSecurityDescriptor", "RtlCreateSecurityDescriptor", PASSIVE_LEVEL,
         [](KIRQL level) {
             SECURITY_DESCRIPTOR descriptor;
             At(level, [&] { EXPECT_EQ(RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS); });
         }},
        {"RtlSetDaclSecurityDescriptor", "RtlSetDaclSecurityDescriptor", PASSIVE_LEVEL,
         [](KIRQL level) {
             SECURITY_DESCRIPTOR descriptor;
             RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
             // The descriptor keeps a pointer to the ACL and no copy, so the list has to outlive
             // it; the static buffer does.
             PACL acl = SystemOnlyAcl();
             At(level, [&] { EXPECT_EQ(RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE), STATUS_SUCCESS); });
         }},
        {"IoCreateDevice", "IoCreateDevice", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             At(level, [&] { named.Create(); });
             IoDeleteDevice(named.device);
         }},
        {"IoDeleteDevice", "IoDeleteDevice", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             named.Create();
             At(level, [&] { IoDeleteDevice(named.device); });
         }},
        {"IoCreateSymbolicLink", "IoCreateSymbolicLink", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             // No device is created here: a link stores the target's name, which need not exist
             // yet.
             At(level, [&] { EXPECT_EQ(IoCreateSymbolicLink(&named.link_name, &named.device_name), STATUS_SUCCESS); });
             IoDeleteSymbolicLink(&named.link_name);
         }},
        {"IoDeleteSymbolicLink", "IoDeleteSymbolicLink", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             IoCreateSymbolicLink(&named.link_name, &named.device_name);
             At(level, [&] { EXPECT_EQ(IoDeleteSymbolicLink(&named.link_name), STATUS_SUCCESS); });
         }},
        {"ObOpenObjectByPointer", "ObOpenObjectByPointer", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             named.Create();
             At(level, [&] { named.Open(); });
             // The handle refers to the device, so it is closed before the device is deleted.
             ZwClose(named.handle);
             IoDeleteDevice(named.device);
         }},
        {"ZwSetSecurityObject", "ZwSetSecurityObject", PASSIVE_LEVEL,
         [](KIRQL level) {
             NamedDevice named;
             named.Create();
             // Must follow Create, whose device pointer it opens, and supplies the handle used
             // under At.
             named.Open();
             SECURITY_DESCRIPTOR descriptor;
             RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
             RtlSetDaclSecurityDescriptor(&descriptor, TRUE, SystemOnlyAcl(), FALSE);
             At(level, [&] {
                 EXPECT_EQ(ZwSetSecurityObject(named.handle, DACL_SECURITY_INFORMATION, &descriptor), STATUS_SUCCESS);
             });
             ZwClose(named.handle);
             IoDeleteDevice(named.device);
         }},
    };
    return rules;
}

// The stop's text as a death-test pattern: the pool type in parentheses is
// literal.
std::string Literal(const std::string &text)
{
    // Puts a backslash before each character with a meaning in a pattern: ExFreePool(PagedPool)
    // becomes ExFreePool\(PagedPool\). Unescaped, the parentheses would form a group and match no
    // parentheses in the message.
    std::string pattern;
    for (char c : text) {
        if (std::strchr("()[].*+?|{}^$\\", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace platform_test

class IrqlRuleTest : public testkit::VirtualKernelTest, public ::testing::WithParamInterface<IrqlRule> {};
// Adds nothing but a name ending in DeathTest, so the stopping runs form a suite apart from the
// runs at the limit.
class IrqlRuleDeathTest : public IrqlRuleTest {};

TEST_P(IrqlRuleDeathTest, OneLevelAboveTheDocumentedHighestStops)
{
    const IrqlRule &rule = GetParam();
    // ZwClose with limit 0 runs at 1 and must report "called above IRQL 0"; KeSetTimer with limit
    // 2 runs at 3.
    EXPECT_DEATH(rule.run(static_cast<KIRQL>(rule.highest + 1)),
                 Literal(std::string("VERIFIER STOP: ") + rule.routine + " called above IRQL " +
                         std::to_string(rule.highest)));
}

TEST_P(IrqlRuleTest, AtTheDocumentedHighestTheCallIsMade)
{
    const IrqlRule &rule = GetParam();
    rule.run(rule.highest);
    // The rule must give back the level it raised, and the next check shows that it tidied away
    // its blocks and timers.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ntsim::UnloadReport(), "");
}

// Without this the tests would be numbered by position, and their names would shift whenever a
// rule is inserted.
std::string RuleName(const ::testing::TestParamInfo<IrqlRule> &info) { return info.param.label; }
// Both suites draw on the same table, so a new rule is tested above and at its limit without
// further code.
INSTANTIATE_TEST_SUITE_P(Routines, IrqlRuleDeathTest, ::testing::ValuesIn(IrqlRules()), RuleName);
INSTANTIATE_TEST_SUITE_P(Routines, IrqlRuleTest, ::testing::ValuesIn(IrqlRules()), RuleName);

// The routines documented for any IRQL, all at HIGH_LEVEL.
TEST_F(VerifierDeathTest, RoutinesOfAnyLevelDoNotStopEvenAtHighLevel)
{
    // Allocated before the raise and freed after it, because these two routines have limits of 2
    // and 1 themselves.
    PVOID buffer = MmAllocateContiguousMemory(132, Below16Mb());
    KSPIN_LOCK lock;
    KEVENT event;
    KDPC dpc;
    UCHAR a[8] = {1, 2, 3}, b[8] = {1, 2, 4};
    ULONG processor = KeGetCurrentProcessorNumber();
    ntsim::RunAtIrql(ntsim::kHighLevel, [&] {
        EXPECT_EQ(KeGetCurrentIrql(), ntsim::kHighLevel);
        EXPECT_EQ(KeGetCurrentProcessorNumber(), processor);
        DbgPrint("irql rule %d\n", 31);
        KeInitializeSpinLock(&lock);
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        // The null routine must never run, so the DPC is taken off the queue again two lines
        // further on, still at the raised level.
        KeInitializeDpc(&dpc, nullptr, nullptr);
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
        KeSetTargetProcessorDpc(&dpc, 0);
        EXPECT_NE(KeQueryTimeIncrement(), 0u);
        KeStallExecutionProcessor(1);
        EXPECT_NE(MmGetPhysicalAddress(buffer).QuadPart, 0);
        EXPECT_EQ(RtlCompareMemory(a, b, sizeof a), 2u);  // both resident
    });
    EXPECT_TRUE(ntsim::DebugContains("irql rule 31"));
    MmFreeContiguousMemory(buffer);
}

// A raise may stay at the level; lowering above it, or raising below it,
// is the kernel's stop.
TEST_F(VerifierDeathTest, IrqlRaisedOrLoweredTheWrongWayStops)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KIRQL again;
    KeRaiseIrql(DISPATCH_LEVEL, &again);
    // The second raise reports the level it found, 2 and not 0. The value to lower to at the end
    // is therefore the one in old.
    EXPECT_EQ(again, DISPATCH_LEVEL);
    EXPECT_DEATH(KeRaiseIrql(APC_LEVEL, &again), "VERIFIER STOP: KeRaiseIrql to a lower IRQL");
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The level is back at 0, so lowering to 1 would in fact be a raise.
    EXPECT_DEATH(KeLowerIrql(APC_LEVEL), "VERIFIER STOP: KeLowerIrql to a higher IRQL");
}

// Holding a spin lock is running at DISPATCH_LEVEL, as a driver's calls see it.
TEST_F(VerifierDeathTest, PassiveOnlyRoutineUnderASpinLockStops)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The acquisition raises the level to 2, above the limit of 0 for ZwClose. The stop also gives
    // the number of locks held, which points to the cause of the level.
    EXPECT_DEATH(
        {
            (void)KfAcquireSpinLock(&lock);
            ZwClose(nullptr);
        },
        "VERIFIER STOP: ZwClose called above IRQL 0.*the caller runs at IRQL 2 holding 1 spin lock");
}
