// SPDX-License-Identifier: Apache-2.0
// Requests: completion, and sending one through a driver's dispatch table
// with the checks the I/O manager's verifier makes.
#include "object_namespace.h"

using namespace ntsim::detail;

// Completion only sets the flag that SendRequest tests after the dispatch routine returns;
// IoStatus is left as the driver filled it in.
extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    RequireIrqlAtMost("IofCompleteRequest", DISPATCH_LEVEL);
    (void)PriorityBoost;
    if (Irp->Completed) {
        Stop("IRP " + Hex(Irp) + " completed twice",
             "  completed again at " + DescribeSite(CaptureStack(), SiteKind::Allocation));
    }
    Irp->Completed = TRUE;
}

namespace ntsim::detail {

// The caller fills in MajorFunction beforehand, as it selects the dispatch routine; the device and
// the header fields are set here.
NTSTATUS SendRequest(PDEVICE_OBJECT device, PIRP irp)
{
    RequirePassive("a device request");
    irp->Type = 6;  // IO_TYPE_IRP
    irp->Size = sizeof(IRP);
    irp->RequestorMode = UserMode;
    // Cleared for each send, or a reused IRP would stop as completed twice.
    irp->Completed = FALSE;
    irp->CurrentStackLocation.DeviceObject = device;
    UCHAR major = irp->CurrentStackLocation.MajorFunction;
    PDRIVER_OBJECT driver = device->DriverObject;
    PDRIVER_DISPATCH dispatch = driver ? driver->MajorFunction[major] : nullptr;
    // No driver code runs in this case, so Completed stays FALSE; the outcome is in the return
    // value and IoStatus.
    if (dispatch == nullptr) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status;
    {
        IrqlScope level(PASSIVE_LEVEL);
        status = dispatch(device, irp);
        // RequirePassive found no lock held on entry, so any lock held now was left by the
        // routine. The test sits inside the scope to see the IRQL as the routine left it.
        if (Thread().irql != PASSIVE_LEVEL || !Thread().held.empty()) {
            Stop("dispatch routine returned at IRQL " + std::to_string(Thread().irql) + " holding " +
                     std::to_string(Thread().held.size()) + " spin lock(s)",
                 "  routine " + DescribeRoutine(reinterpret_cast<const void *>(dispatch)));
        }
    }
    std::string routine = "  major function " + Hex(major) + ", routine " +
                          DescribeRoutine(reinterpret_cast<const void *>(dispatch));
    // Tested before Completed, so that a pended request is reported as pending rather than as
    // never completed.
    if (status == STATUS_PENDING) Stop("dispatch routine returned STATUS_PENDING, which the stand-in does not model", routine);
    if (!irp->Completed) Stop("dispatch routine returned without completing IRP " + Hex(irp), routine);
    if (status != irp->IoStatus.Status) {
        // The casts through ULONG print a failure status as 32 bits, without sign extension.
        Stop("dispatch routine returned " + Hex(static_cast<uint64_t>(static_cast<ULONG>(status))) +
                 " but completed the IRP with " +
                 Hex(static_cast<uint64_t>(static_cast<ULONG>(irp->IoStatus.Status))),
             routine);
    }
    return status;
}

}  // namespace ntsim::detail
