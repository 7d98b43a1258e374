// The verifier's stops, each seen as a death test that names the call
// sites involved.
#define DBG 1  // ASSERT is active, as in the driver's checked build
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testkit.h"

// Keeps a helper's own frame: a call in tail position would become a jump.
#define KEEP_FRAME() asm volatile("" ::: "memory")

namespace platform_test {

constexpr ULONG kTag = 0x206B6444;  // "Ddk "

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

__attribute__((noinline)) KIRQL TakeAgain(PKSPIN_LOCK lock)
{
    KIRQL previous = KfAcquireSpinLock(lock);
    KEEP_FRAME();
    return previous;
}

__attribute__((noinline)) void ReleaseToDispatch(PKSPIN_LOCK lock)
{
    KfReleaseSpinLock(lock, DISPATCH_LEVEL);
    KEEP_FRAME();
}

__attribute__((noinline)) void NestAThenB(PKSPIN_LOCK a, PKSPIN_LOCK b)
{
    KIRQL outer = KfAcquireSpinLock(a);
    KIRQL inner = KfAcquireSpinLock(b);
    KfReleaseSpinLock(b, inner);
    KfReleaseSpinLock(a, outer);
}

__attribute__((noinline)) void NestBThenA(PKSPIN_LOCK a, PKSPIN_LOCK b)
{
    KIRQL outer = KfAcquireSpinLock(b);
    KIRQL inner = KfAcquireSpinLock(a);
    KfReleaseSpinLock(a, inner);
    KfReleaseSpinLock(b, outer);
}

VOID NTAPI DpcThatKeepsALock(PKDPC, PVOID context, PVOID, PVOID)
{
    (void)KfAcquireSpinLock(static_cast<PKSPIN_LOCK>(context));
}

}  // namespace platform_test

using namespace platform_test;

class VerifierDeathTest : public testkit::VirtualKernelTest {};

TEST_F(VerifierDeathTest, UnloadCheckNamesEveryLeakWithItsCallSite)
{
    KTIMER timer;
    LeakABlock();
    LeakContiguousMemory();
    ArmATimer(&timer);
    std::string report = ntsim::UnloadReport();
    EXPECT_NE(report.find("tag 'Ddk '"), std::string::npos) << report;
    EXPECT_DEATH(ntsim::CheckUnloadClean(),
                 "VERIFIER STOP: resources left at driver unload.*"
                 "pool block .* of 40 bytes, tag 'Ddk '.*allocated at platform_test::LeakABlock.*"
                 "contiguous block .* of 132 bytes.*allocated at platform_test::LeakContiguousMemory.*"
                 "timer .* still armed.*armed at platform_test::ArmATimer");
    ASSERT_TRUE(KeCancelTimer(&timer));
}

TEST_F(VerifierDeathTest, DoubleFreeNamesBothFrees)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    FreeOnce(block);
    EXPECT_DEATH(FreeAgain(block),
                 "VERIFIER STOP: double free of pool block.*first freed at platform_test::FreeOnce.*"
                 "freed again at platform_test::FreeAgain");
}

TEST_F(VerifierDeathTest, FreeOfAnUnknownBlock)
{
    int not_pool = 0;
    EXPECT_DEATH(FreeOnce(&not_pool), "VERIFIER STOP: free of an unknown pool block.*FreeOnce");
}

TEST_F(VerifierDeathTest, SpinLockTakenTwiceNamesBothAcquisitions)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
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
    EXPECT_DEATH(
        {
            std::thread([&] { TakeFirst(&lock); }).join();
            ReleaseToDispatch(&lock);
        },
        "VERIFIER STOP: spin lock .* released by a thread that does not hold it.*ReleaseToDispatch");
    EXPECT_DEATH(ReleaseToDispatch(&lock), "VERIFIER STOP: spin lock .* released but not held");
}

TEST_F(VerifierDeathTest, LocksTakenInBothOrdersNameBothCallSites)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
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
    EXPECT_DEATH(NestAThenB(&c, &a), "VERIFIER STOP: spin locks acquired in both orders");
}

TEST_F(VerifierDeathTest, ReinitialisedLockForgetsItsOrder)
{
    KSPIN_LOCK a, b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    NestAThenB(&a, &b);
    KeInitializeSpinLock(&a);  // a different lock at the same address now
    NestBThenA(&a, &b);
    SUCCEED();
}

TEST_F(VerifierDeathTest, PassiveOnlyCallsAtDispatchLevel)
{
    struct Case {
        const char *routine;
        std::function<void()> call;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    const std::vector<Case> cases = {
        {"ZwClose", [] { ZwClose(nullptr); }},
        {"ZwReadFile", [] { ZwReadFile(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr); }},
        {"KeWaitForSingleObject", [&] { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }},
        {"IoCreateDevice", [] {
             PDEVICE_OBJECT device;
             IoCreateDevice(nullptr, 0, nullptr, 0, 0, FALSE, &device);
         }},
        {"IoDeleteSymbolicLink", [] {
             UNICODE_STRING name;
             RtlInitUnicodeString(&name, u"\\DosDevices\\X");
             IoDeleteSymbolicLink(&name);
         }},
    };
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                (void)KfAcquireSpinLock(&lock);
                c.call();
            },
            std::string("VERIFIER STOP: ") + c.routine + " called at DISPATCH_LEVEL")
            << c.routine;
    }
    // A wait that does not wait is allowed at dispatch level.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KIRQL previous = KfAcquireSpinLock(&lock);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KfReleaseSpinLock(&lock, previous);
}

TEST_F(VerifierDeathTest, FreeingABlockThatHoldsAHeldLock)
{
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
    KeCancelTimer(timer);
    ExFreePool(timer);
}

TEST_F(VerifierDeathTest, DpcReturningWithALockHeld)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(&dpc, DpcThatKeepsALock, &lock);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    EXPECT_DEATH(ntsim::RunUntilIdle(), "VERIFIER STOP: DPC routine returned with a spin lock held.*DpcThatKeepsALock");
}

TEST_F(VerifierDeathTest, AssertionsStopWithTheExpression)
{
    int ports = 3;
    EXPECT_DEATH(ASSERT(ports == 4), "VERIFIER STOP: assertion failed: ports == 4.*verifier_test.cpp:");
    ASSERT(ports == 3);
}

// Every routine the stand-in implements is checked against its documented
// highest IRQL on NT 4.0 and Windows 2000: a call above it stops.
struct IrqlCase {
    const char *name;
    std::function<void()> call;  // made at DISPATCH_LEVEL
};

class IrqlRuleDeathTest : public testkit::VirtualKernelTest, public ::testing::WithParamInterface<IrqlCase> {};

TEST_P(IrqlRuleDeathTest, CallAboveTheDocumentedHighestIrqlStops)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            (void)KfAcquireSpinLock(&lock);
            GetParam().call();
        },
        std::string("VERIFIER STOP: ") + GetParam().name + " called above IRQL");
}

INSTANTIATE_TEST_SUITE_P(
    Routines, IrqlRuleDeathTest,
    ::testing::Values(
        IrqlCase{"MmFreeContiguousMemory",
                 [] {
                     PHYSICAL_ADDRESS highest;
                     highest.QuadPart = 0x00FFFFFF;
                     MmFreeContiguousMemory(MmAllocateContiguousMemory(132, highest));
                 }},
        IrqlCase{"RtlCreateAcl",
                 [] {
                     static ULONG acl[64];
                     RtlCreateAcl(reinterpret_cast<PACL>(acl), sizeof acl, 2);
                 }},
        IrqlCase{"RtlCreateSecurityDescriptor",
                 [] {
                     static SECURITY_DESCRIPTOR descriptor;
                     RtlCreateSecurityDescriptor(&descriptor, 1);
                 }}),
    [](const ::testing::TestParamInfo<IrqlCase> &info) { return std::string(info.param.name); });

TEST_F(VerifierDeathTest, RoutinesAllowedAtDispatchLevelDoNotStop)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL irql = KfAcquireSpinLock(&lock);
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0x00FFFFFF;
    PVOID buffer = MmAllocateContiguousMemory(132, highest);  // allowed up to DISPATCH_LEVEL
    EXPECT_NE(buffer, nullptr);
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    ExFreePool(block);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeSetEvent(&event, 0, FALSE);
    KfReleaseSpinLock(&lock, irql);
    MmFreeContiguousMemory(buffer);
}
