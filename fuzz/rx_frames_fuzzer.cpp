// SPDX-License-Identifier: Apache-2.0
// rx_frames_fuzzer.cpp - any received bytes through AggrRxPackets.
//
// Six ports, one of every kind: 1 unconfigured, 2 and 3 a static
// aggregation, 4 and 5 an LACP aggregation and 6 an individual LACP port,
// the LACP ones with a simulated switch at the far end and brought to
// DISTRIBUTING before the input starts.  The input is a list of steps:
//   frame   a port and up to 1518 bytes, received on that port; the
//           slow-protocol consumer runs, then the engine
//   time    the clock moves on (timers of every machine expire)
//   link    a port's cable goes down or up
// At the end every port unregisters and the unload finds nothing left.
#include <cstddef>
#include <cstdint>

#include "control.h"
#include "fuzz_system.h"
#include "input_bytes.h"
#include "ntstandin_host.h"

namespace {

constexpr uint16_t kPorts[] = {1, 2, 3, 4, 5, 6};
constexpr size_t kPortCount = sizeof kPorts / sizeof kPorts[0];
constexpr USHORT kKey = 0x0033;

void SetPort(long long device, const PORT_CONFIG &record)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    ntsim::DeviceRequestResult result =
        ntsim::DeviceIoControl(device, IOCTL_SET_PORT, std::vector<uint8_t>(bytes, bytes + PORT_CONFIG_SIZE), 0);
    if (result.status != STATUS_SUCCESS) {
        tarnfuzz::Fail("setting up port " + std::to_string(record.portnumber) + " failed");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tarnfuzz;
    FuzzSystem system;
    system.WriteConfig({Unconfigured(1), StaticMaster(2), StaticMember(3, 2), StaticMaster(4), StaticMember(5, 4),
                        Unconfigured(6)});
    for (uint16_t port : kPorts) system.AddPort(port, port >= 4);
    for (uint16_t port : kPorts) {
        if (!system.Register(port)) Fail("port " + std::to_string(port) + " did not register");
    }
    long long device = ntsim::OpenDevice("\\\\.\\tarn");
    if (device <= 0) Fail("cannot open the control device");
    SetPort(device, LacpRecord(4, true, kKey, true, false));
    SetPort(device, LacpRecord(6, false, kKey, true, false));
    ntsim::CloseDevice(device);
    system.Advance(61 * kSecond);

    InputBytes input(data, size);
    while (!input.Empty()) {
        uint8_t step = input.Byte();
        uint16_t port = kPorts[input.Byte() % kPortCount];
        switch (step % 8) {
        case 6:
            system.Advance((input.Byte() + 1u) * 100 * kMs);
            break;
        case 7:
            system.SetLink(port, (step & 0x80) != 0);
            break;
        default: {
            size_t length = input.Word() % 1519u;
            system.Port(port).Receive(input.Bytes(length));
            ntsim::RunUntilIdle();
            break;
        }
        }
    }
    system.Advance(3 * kSecond);
    system.Finish();
    return 0;
}
