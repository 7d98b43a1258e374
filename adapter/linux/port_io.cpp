// SPDX-License-Identifier: Apache-2.0
// port_io.cpp - a port's two I/O threads, until told to stop: one waits on
// its socket (frames from the wire to a TAP), the other on its TAP (frames
// from the OS to the driver; only while no frames are held back for a
// retry).  Apart, a TCP stream's data and its acknowledgements, which cross
// the master port in opposite directions, move on two processors.
#include <poll.h>

#include <cerrno>

#include "backend.h"

namespace adapterlinux {

void RunWireIo(LinuxPorts::State &state, PortRuntime &port)
{
    for (;;) {
        pollfd waits[2] = {{state.io_stop, POLLIN, 0}, {port.socket.fd(), POLLIN, 0}};
        int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno != EINTR) return;
        if ((waits[0].revents & POLLIN) != 0) return;
        if ((waits[1].revents & (POLLIN | POLLERR)) != 0) ServeWire(state, port);
    }
}

void RunTapIo(LinuxPorts::State &state, PortRuntime &port)
{
    TapSender sender(port);
    for (;;) {
        short tap_events = sender.Backlogged() ? 0 : POLLIN;
        pollfd waits[2] = {{state.io_stop, POLLIN, 0}, {port.tap.fd(), tap_events, 0}};
        int timeout = sender.Backlogged() ? TapSender::kRetryDelayMs : -1;
        int ready = ::poll(waits, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if ((waits[0].revents & POLLIN) != 0) return;
        if ((waits[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // Someone deleted the TAP: the wire side keeps working.
            state.Log(port.Name() + ": TAP " + port.tap.name() + " is gone");
            return;
        }
        if ((waits[1].revents & POLLIN) != 0 || sender.Backlogged()) sender.Serve();
    }
}

}  // namespace adapterlinux
