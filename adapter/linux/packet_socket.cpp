// SPDX-License-Identifier: Apache-2.0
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

// Room for a few hundred of the large segments a veth or a NIC with receive
// offload delivers (each charged at 64 KiB and more): with 4 MiB a member
// carrying three TCP streams overflowed while its thread was slowed.
constexpr int kReceiveBufferBytes = 16 << 20;
constexpr int kSendBufferBytes = 1 << 20;

// Reads errno, so it has to be called straight after the call that failed. It returns false so
// that callers can report and return in one statement.
bool Fail(SysError *error, const char *call)
{
    if (error != nullptr) {
        error->code = errno;
        error->what = std::string(call) + ": " + std::strerror(errno);
    }
    return false;
}

// If both attempts fail the socket keeps its default size, and Open still succeeds.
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

// The source is left with -1, so only one of the two objects closes the descriptor.
PacketSocket::PacketSocket(PacketSocket &&other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ifindex_(other.ifindex_)
{
}

PacketSocket &PacketSocket::operator=(PacketSocket &&other) noexcept
{
    // Without this test a self-move would close the descriptor that the object goes on holding.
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
    // Stored before the options are set: when a later step fails, the destructor closes the
    // socket.
    fd_ = fd;
    ifindex_ = ifindex;

    int one = 1;
    // From here on a VnetHeader precedes each frame in both directions. The send and receive paths
    // rely on that layout, so a failure ends Open.
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) < 0)
        return Fail(error, "PACKET_VNET_HDR");
    // The auxiliary data carries the VLAN tag that the kernel strips; Finish needs it to rebuild
    // the frame.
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
    // Frames start to arrive with the bind, so it comes after the options: each queued frame then
    // has its header and auxiliary data.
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
    // The header and the frame go out as one packet. With MSG_DONTWAIT a full send buffer comes
    // back as an error code instead of blocking the caller.
    if (::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno;
    return 0;
}

size_t PacketSocket::SendMany(const VnetHeader *headers, const uint8_t *const *frames,
                              const size_t *lengths, size_t count, int *error)
{
    // The arrays below are of fixed size. A caller with more frames has to compare the result with
    // its own count and call again for the rest.
    if (count > kMaxBatch) count = kMaxBatch;
    iovec parts[kMaxBatch][2];
    mmsghdr messages[kMaxBatch];
    // Zeroed so that no message names a destination or control data; the frames leave through the
    // bound interface.
    std::memset(messages, 0, sizeof(mmsghdr) * count);
    for (size_t i = 0; i < count; ++i) {
        parts[i][0] = {const_cast<VnetHeader *>(&headers[i]), sizeof headers[i]};
        parts[i][1] = {const_cast<uint8_t *>(frames[i]), lengths[i]};
        messages[i].msg_hdr.msg_iov = parts[i];
        messages[i].msg_hdr.msg_iovlen = 2;
    }
    size_t sent = 0;
    *error = 0;
    while (sent < count) {
        // With five frames of which the third fails, the first call returns 2, the second starts
        // at index 2 and returns -1, and the result is 2 with the reason in *error. The result is
        // thus also the index of the failed frame.
        int got = ::sendmmsg(fd_, messages + sent, static_cast<unsigned>(count - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            break;
        }
        // A short count: the next one failed; the call that starts with it
        // says why.
        sent += static_cast<size_t>(got);
    }
    return sent;
}

namespace {

// The msghdr points into this slot, so it must stay where it is from Prepare until Finish has read
// it.
struct ReceiveSlot {
    VnetHeader header;
    iovec parts[2];
    sockaddr_ll from;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
};

void Prepare(ReceiveSlot &slot, msghdr &message, uint8_t *buffer, size_t capacity)
{
    slot.header = VnetHeader{};
    slot.parts[0] = {&slot.header, sizeof slot.header};
    // The frame is received kVlanTagLength bytes into the buffer, leaving room in front for a tag.
    // The capacity must be larger than that, as the subtraction is unsigned.
    slot.parts[1] = {buffer + kVlanTagLength, capacity - kVlanTagLength};
    slot.from = sockaddr_ll{};
    message = msghdr{};
    message.msg_name = &slot.from;
    // The kernel overwrites both this length and msg_controllen, so a message has to be prepared
    // afresh before each receive.
    message.msg_namelen = sizeof slot.from;
    message.msg_iov = slot.parts;
    message.msg_iovlen = 2;
    message.msg_control = slot.control;
    message.msg_controllen = sizeof slot.control;
}

// What Receive returns for one message the kernel filled in.
int Finish(const ReceiveSlot &slot, msghdr &message, size_t got, uint8_t *buffer, ReceivedFrame *out)
{
    if (slot.from.sll_pkttype == PACKET_OUTGOING) return EINTR;  // our own: look again
    // The frame did not fit, and its cut-off remainder is gone; it is refused rather than passed
    // on short.
    if ((message.msg_flags & MSG_TRUNC) != 0) return EMSGSIZE;
    if (got < sizeof slot.header) return EMSGSIZE;

    out->header = slot.header;
    out->frame = buffer + kVlanTagLength;
    out->length = got - sizeof slot.header;
    out->tagged = false;

    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
        tpacket_auxdata aux;
        // Copied out because CMSG_DATA need not be aligned for the structure.
        std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
        // Without both addresses, 12 bytes, there is no place to insert a tag.
        if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || out->length < 12) continue;
        // The kernel took the tag off into metadata: put it back where it
        // was, so the far side of the TAP sees the frame as sent.
        uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
        // Only the addresses move. For a 60-byte frame at buffer + 4 they go to bytes 0 to 11, the
        // tag fills 12 to 15, and the old type field already lies at 16. The frame now starts at
        // buffer and is 64 bytes long.
        std::memmove(buffer, buffer + kVlanTagLength, 12);
        buffer[12] = static_cast<uint8_t>(tpid >> 8);
        buffer[13] = static_cast<uint8_t>(tpid);
        buffer[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
        buffer[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
        out->frame = buffer;
        out->length += kVlanTagLength;
        out->tagged = true;
        if ((out->header.flags & kVnetNeedsChecksum) != 0) {
            // checksum_start counts from the start of the frame, so 34 becomes 38 with the tag in
            // place. The offset of the checksum field counts from checksum_start and needs no
            // change.
            out->header.checksum_start = static_cast<uint16_t>(out->header.checksum_start + kVlanTagLength);
        }
    }
    return 0;
}

}  // namespace

// Returns 0 with *out filled in, or an error code: EINTR also means that one of our own frames was
// skipped, EMSGSIZE that the frame was unusable. out->frame points into buffer, which must outlive
// its use.
int PacketSocket::Receive(uint8_t *buffer, size_t capacity, ReceivedFrame *out)
{
    ReceiveSlot slot;
    msghdr message;
    Prepare(slot, message, buffer, capacity);
    ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) return errno;
    return Finish(slot, message, static_cast<size_t>(got), buffer, out);
}

size_t PacketSocket::ReceiveMany(uint8_t *const *buffers, size_t capacity, size_t count,
                                 ReceivedFrame *out, int *status, int *error)
{
    if (count > kMaxBatch) count = kMaxBatch;
    ReceiveSlot slots[kMaxBatch];
    mmsghdr messages[kMaxBatch];
    for (size_t i = 0; i < count; ++i) {
        Prepare(slots[i], messages[i].msg_hdr, buffers[i], capacity);
        messages[i].msg_len = 0;
    }
    *error = 0;
    // Takes what is already queued, up to count, and does not wait for the batch to fill.
    int got = ::recvmmsg(fd_, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (got < 0) {
        *error = errno;
        return 0;
    }
    // The result counts the messages taken, including those refused. out[i] is valid only where
    // status[i] is 0.
    for (int i = 0; i < got; ++i) {
        status[i] = Finish(slots[i], messages[i].msg_hdr, messages[i].msg_len, buffers[i], &out[i]);
    }
    return static_cast<size_t>(got);
}

uint64_t PacketSocket::TakeQueueDrops()
{
    tpacket_stats stats{};
    socklen_t length = sizeof stats;
    // Reading the statistics resets them in the kernel, so each call gives the drops since the one
    // before and the caller has to add them up. A closed socket or a failure counts as none.
    if (fd_ < 0 || ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) < 0) return 0;
    return stats.tp_drops;
}

bool PacketSocket::Change(int option, Membership kind, const MacAddress *address, SysError *error)
{
    packet_mreq request{};
    request.mr_ifindex = ifindex_;
    switch (kind) {
    case Membership::Multicast:
        request.mr_type = PACKET_MR_MULTICAST;
        request.mr_alen = 6;
        // Only this kind reads the address, which must not be null here; the other two accept
        // nullptr.
        std::memcpy(request.mr_address, address->data(), 6);
        break;
    case Membership::Promiscuous: request.mr_type = PACKET_MR_PROMISC; break;
    case Membership::AllMulticast: request.mr_type = PACKET_MR_ALLMULTI; break;
    }
    // The membership belongs to the socket: the kernel drops it when the descriptor is closed.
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
