// SPDX-License-Identifier: Apache-2.0
// System worker threads: ExQueueWorkItem.  All queue types share one queue;
// items run at PASSIVE_LEVEL after every queued DPC.
#include "kernel_state.h"

using namespace ntsim::detail;

extern "C" VOID NTAPI ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    RequireIrqlAtMost("ExQueueWorkItem", DISPATCH_LEVEL);
    (void)QueueType;
    Scheduler &s = Sched();
    std::unique_lock<std::mutex> guard(s.mu);
    for (PWORK_QUEUE_ITEM queued : s.work) {
        if (queued == WorkItem) {
            guard.unlock();
            Stop("work item " + Hex(WorkItem) + " queued while it is still queued",
                 "  queued again at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
        }
    }
    WorkItem->List.Flink = &WorkItem->List;
    s.work.push_back(WorkItem);
    s.work_cv.notify_one();
    s.state_cv.notify_all();
}
