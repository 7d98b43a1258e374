// packet_socket.cpp - the AF_PACKET socket of a port.
#include "packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace adapterlinux {

namespace {

constexpr int kReceiveBufferBytes = 4 << 20;
constexpr int kSendBufferBytes = 1 << 20;

bool Fail(SysError *error, const char *call)
{
    if (error != nullptr) {
        error->code = errno;
        error->what = std::string(call) + ": " + std::strerror(errno);
    }
    return false;
}

void SetBuffer(int fd, int forced, int plain, int bytes)
{
    // Forcing needs CAP_NET_ADMIN; the plain option is capped by the sysctl.
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) < 0) {
        ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

}  // namespace

PacketSocket::~PacketSocket()
{
    if (fd_ >= 0) ::close(fd_);
}

PacketSocket::PacketSocket(PacketSocket &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ifindex_(other.ifindex_)
{
}

PacketSocket &PacketSocket::operator=(PacketSocket &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        ifindex_ = other.ifindex_;
    }
    return *this;
}

bool PacketSocket::Open(int ifindex, SysError *error)
{
    // Protocol 0: nothing is queued before the bind names the interface.
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(error, "socket(AF_PACKET)");
    fd_ = fd;
    ifindex_ = ifindex;

    int one = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0)
        return Fail(error, "PACKET_VNET_HDR");
    if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) < 0)
        return Fail(error, "PACKET_AUXDATA");
    // Older kernels lack the option: Receive then skips our own frames itself.
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kReceiveBufferBytes);
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSendBufferBytes);

    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        return Fail(error, "bind(AF_PACKET)");
    return true;
}

int PacketSocket::Send(const uint8_t *frame, size_t length)
{
    VnetHeader header{};  // no offload: the frame is complete
    return Send(header, frame, length);
}

int PacketSocket::Send(const VnetHeader &header, const uint8_t *frame, size_t length)
{
    iovec parts[2] = {{const_cast<VnetHeader *>(&header), sizeof header},
                      {const_cast<uint8_t *>(frame), length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno;
    return 0;
}

int PacketSocket::Receive(uint8_t *buffer, size_t capacity, ReceivedFrame *out)
{
    VnetHeader header{};
    iovec parts[2] = {{&header, sizeof header},
                      {buffer + kVlanTagLength, capacity - kVlanTagLength}};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    sockaddr_ll from{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;

    ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) return errno;
    if (from.sll_pkttype == PACKET_OUTGOING) return EINTR;  // our own: look again
    if ((message.msg_flags & MSG_TRUNC) != 0) return EMSGSIZE;
    if (static_cast<size_t>(got) < sizeof header) return EMSGSIZE;

    out->header = header;
    out->frame = buffer + kVlanTagLength;
    out->length = static_cast<size_t>(got) - sizeof header;
    out->tagged = false;

    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || out->length < 12) continue;
        // The kernel took the tag off into metadata: put it back where it
        // was, so the far side of the TAP sees the frame as sent.
        uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
        std::memmove(buffer, buffer + kVlanTagLength, 12);
        buffer[12] = static_cast<uint8_t>(tpid >> 8);
        buffer[13] = static_cast<uint8_t>(tpid);
        buffer[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
        buffer[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
        out->frame = buffer;
        out->length += kVlanTagLength;
        out->tagged = true;
        if ((out->header.flags & kVnetNeedsChecksum) != 0) {
            out->header.checksum_start = static_cast<uint16_t>(out->header.checksum_start + kVlanTagLength);
        }
    }
    return 0;
}

bool PacketSocket::Change(int option, Membership kind, const MacAddress *address, SysError *error)
{
    packet_mreq request{};
    request.mr_ifindex = ifindex_;
    switch (kind) {
    case Membership::Multicast:
        request.mr_type = PACKET_MR_MULTICAST;
        request.mr_alen = 6;
        std::memcpy(request.mr_address, address->data(), 6);
        break;
    case Membership::Promiscuous: request.mr_type = PACKET_MR_PROMISC; break;
    case Membership::AllMulticast: request.mr_type = PACKET_MR_ALLMULTI; break;
    }
    if (::setsockopt(fd_, SOL_PACKET, option, &request, sizeof request) < 0)
        return Fail(error, option == PACKET_ADD_MEMBERSHIP ? "PACKET_ADD_MEMBERSHIP"
                                                           : "PACKET_DROP_MEMBERSHIP");
    return true;
}

bool PacketSocket::Join(Membership kind, const MacAddress *address, SysError *error)
{
    return Change(PACKET_ADD_MEMBERSHIP, kind, address, error);
}

bool PacketSocket::Leave(Membership kind, const MacAddress *address, SysError *error)
{
    return Change(PACKET_DROP_MEMBERSHIP, kind, address, error);
}

}  // namespace adapterlinux
