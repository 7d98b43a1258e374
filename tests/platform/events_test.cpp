// SPDX-License-Identifier: Apache-2.0
// Events and waits on the virtual clock.
#include <gtest/gtest.h>

#include "testkit.h"

// Checks kernel events, and waits on events and timers, against a clock that moves only when a
// test advances it. A wait here does not block a thread: it runs queued work items and deferred
// calls until its object is signalled. If nothing is left that could signal it, the wait returns
// STATUS_TIMEOUT when it was given a time-out and stops the program as a deadlock when it was not.
class EventsTest : public testkit::VirtualKernelTest {};

TEST_F(EventsTest, SetClearAndReadState)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0) << "returns the previous state";
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(EventsTest, SynchronizationEventsResetOnASatisfiedWaitNotificationEventsDoNot)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    KEVENT sync, notify;
    // Both events start signalled, so the first wait on each succeeds at once and the second shows
    // whether that wait reset it.
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notify, NotificationEvent, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    // A time-out of zero only polls. Without one, this wait on the reset event could never end.
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notify), 1);
}

namespace {

// Shared by both stages of the relay below; each adds one to steps, so 2 means that both ran.
struct Relay {
    KEVENT event;
    KDPC dpc;
    WORK_QUEUE_ITEM work;
    int steps = 0;
};

}  // namespace

TEST_F(EventsTest, WaitRunsQueuedWorkUntilTheEventIsSignalled)
{
    Relay relay;
    KeInitializeEvent(&relay.event, SynchronizationEvent, FALSE);
    KeInitializeDpc(&relay.dpc, [](PKDPC, PVOID context, PVOID, PVOID) {
        auto *r = static_cast<Relay *>(context);
        ++r->steps;
        KeSetEvent(&r->event, IO_NO_INCREMENT, FALSE);
    }, &relay);
    ExInitializeWorkItem(&relay.work, [](PVOID context) {
        auto *r = static_cast<Relay *>(context);
        ++r->steps;
        KeInsertQueueDpc(&r->dpc, nullptr, nullptr);
    }, &relay);
    // The wait has to run the work item, which queues the deferred call, which in turn sets the
    // event.
    ExQueueWorkItem(&relay.work, DelayedWorkQueue);
    EXPECT_EQ(KeWaitForSingleObject(&relay.event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(relay.steps, 2);
    // The wait consumed the signal, as the event is a synchronization event.
    EXPECT_EQ(KeReadStateEvent(&relay.event), 0);
    EXPECT_EQ(ntsim::Now(), 0u) << "a wait does not move virtual time";
}

TEST_F(EventsTest, WaitsWithATimeOutReturnWhenNothingCanSignal)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout;
    // A negative value is relative, in 100 ns units: one second from now.
    timeout.QuadPart = -10000000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

TEST_F(EventsTest, WaitOnAnExpiredTimer)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    LARGE_INTEGER due;
    due.QuadPart = -1000;
    // No deferred call is attached, so the expiry shows only in the state of the timer object.
    KeSetTimer(&timer, due, nullptr);
    ntsim::Advance(1000);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
}

TEST_F(EventsTest, WaitThatCanNeverBeSatisfiedIsADeadlockStop)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                 "VERIFIER STOP: deadlock: KeWaitForSingleObject");
}
