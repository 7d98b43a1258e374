// port_io.cpp - a port's I/O thread: waits on its socket and its TAP (the
// TAP only while no frames are held back for a retry) until told to stop.
#include <poll.h>

#include <cerrno>

#include "backend.h"

namespace adapterlinux {

void RunPortIo(LinuxPorts::State &state, PortRuntime &port)
{
    TapSender sender(port);
    bool tap_usable = true;
    for (;;) {
        short tap_events = tap_usable && !sender.Backlogged() ? POLLIN : 0;
        pollfd waits[3] = {{state.io_stop, POLLIN, 0},
                           {port.socket.fd(), POLLIN, 0},
                           {tap_usable ? port.tap.fd() : -1, tap_events, 0}};
        int timeout = sender.Backlogged() ? TapSender::kRetryDelayMs : -1;
        int ready = ::poll(waits, 3, timeout);
        if (ready < 0 && errno != EINTR) return;
        if ((waits[0].revents & POLLIN) != 0) return;
        if ((waits[1].revents & (POLLIN | POLLERR)) != 0) ServeWire(state, port);
        if ((waits[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            // Someone deleted the TAP: the wire side keeps working.
            tap_usable = false;
            state.Log(port.Name() + ": TAP " + port.tap.name() + " is gone");
            continue;
        }
        if ((waits[2].revents & POLLIN) != 0 || sender.Backlogged()) sender.Serve();
    }
}

}  // namespace adapterlinux
