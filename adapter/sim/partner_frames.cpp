// SPDX-License-Identifier: Apache-2.0
// partner_frames.cpp - LACPDUs and marker PDUs as the standard lays them
// out: Slow Protocols frames to 01-80-C2-00-00-02, EtherType 0x8809, 110
// bytes after the Ethernet header, every field most significant byte first.
#include <cstring>

#include "sim_partner.h"

namespace adaptersim {

namespace {

constexpr uint8_t kSlowMulticast[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x02};
constexpr uint16_t kSlowEtherType = 0x8809;
constexpr uint8_t kSubtypeLacp = 1;
constexpr uint8_t kSubtypeMarker = 2;
constexpr size_t kHeader = 14;
constexpr size_t kPduLength = 110;            // subtype through the reserved tail
// 14 + 110 = 124 bytes, the size that the encoders produce and the least that the decoders accept.
constexpr size_t kFrameLength = kHeader + kPduLength;

// LACPDU offsets from the start of the frame
constexpr size_t kActorTlv = 16;
// A TLV's length includes its type and length bytes, so the offsets add up: 16 + 20 = 36, 36 + 20
// = 56 and 56 + 16 = 72.
constexpr size_t kPartnerTlv = 36;
constexpr size_t kCollectorTlv = 56;
constexpr size_t kTerminatorTlv = 72;
constexpr uint8_t kInfoLength = 20;
constexpr uint8_t kCollectorLength = 16;

// Marker PDU offsets
constexpr size_t kMarkerTlv = 16;
// Again the previous offset plus its length, 16 + 16.
constexpr size_t kMarkerTerminator = 32;
constexpr uint8_t kMarkerInfoLength = 16;

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t *p)
{
    // The bytes are widened to uint32_t before shifting; as plain int, a first byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v)
{
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

std::vector<uint8_t> Header(const MacAddress &source, uint8_t subtype)
{
    // Starting from zeros lets the encoders leave out reserved fields, padding and the terminator.
    std::vector<uint8_t> frame(kFrameLength, 0);
    std::memcpy(frame.data(), kSlowMulticast, 6);
    std::memcpy(frame.data() + 6, source.data(), 6);
    Put16(frame.data() + 12, kSlowEtherType);
    frame[14] = subtype;
    frame[15] = 1;  // version
    return frame;
}

bool Tlv(const std::vector<uint8_t> &frame, size_t at, uint8_t type, uint8_t length)
{
    // Does no length check, so the decoders compare the size with kFrameLength before calling it.
    return frame[at] == type && frame[at + 1] == length;
}

// One information TLV's body: system priority, system, key, port priority,
// port, state, 3 reserved.
void PutInfo(uint8_t *p, const LacpParticipant &who)
{
    Put16(p, who.system_priority);
    std::memcpy(p + 2, who.system.data(), 6);
    Put16(p + 8, who.key);
    Put16(p + 10, who.port_priority);
    Put16(p + 12, who.port);
    // p[15] to p[17] are the reserved bytes and keep the zeros from Header(); with them the body
    // is 18 bytes, the TLV's 20 less type and length.
    p[14] = who.state;
}

LacpParticipant GetInfo(const uint8_t *p)
{
    LacpParticipant who;
    who.system_priority = Get16(p);
    std::memcpy(who.system.data(), p + 2, 6);
    who.key = Get16(p + 8);
    who.port_priority = Get16(p + 10);
    who.port = Get16(p + 12);
    who.state = p[14];
    return who;
}

}  // namespace

bool IsSlowProtocolFrame(const std::vector<uint8_t> &frame)
{
    // The size test comes first and guards the reads after it. 16 bytes also cover the subtype and
    // version, but not a whole PDU, so the decoders check for more.
    return frame.size() >= kHeader + 2 && std::memcmp(frame.data(), kSlowMulticast, 6) == 0 &&
           Get16(frame.data() + 12) == kSlowEtherType;
}

bool DecodeLacpdu(const std::vector<uint8_t> &frame, Lacpdu &out)
{
    // Longer frames pass, so trailing padding does no harm.
    if (!IsSlowProtocolFrame(frame) || frame.size() < kFrameLength) return false;
    // Any version but 0 is accepted, so a PDU of a later version is still read by the fields known
    // here.
    if (frame[14] != kSubtypeLacp || frame[15] == 0) return false;
    if (!Tlv(frame, kActorTlv, 1, kInfoLength) || !Tlv(frame, kPartnerTlv, 2, kInfoLength) ||
        !Tlv(frame, kCollectorTlv, 3, kCollectorLength) || !Tlv(frame, kTerminatorTlv, 0, 0)) {
        return false;
    }
    // out is written only after all checks, so a refused frame leaves it unchanged. The sender's
    // actor is the receiver's partner, which is how HandleLacpdu stores it.
    out.actor = GetInfo(frame.data() + kActorTlv + 2);
    out.partner = GetInfo(frame.data() + kPartnerTlv + 2);
    return true;
}

bool DecodeMarker(const std::vector<uint8_t> &frame, MarkerPdu &out)
{
    if (!IsSlowProtocolFrame(frame) || frame.size() < kFrameLength) return false;
    if (frame[14] != kSubtypeMarker || frame[15] == 0) return false;
    // Type 1 is a marker and type 2 a response; both share one layout.
    if (frame[kMarkerTlv] != 1 && frame[kMarkerTlv] != 2) return false;
    if (frame[kMarkerTlv + 1] != kMarkerInfoLength || !Tlv(frame, kMarkerTerminator, 0, 0)) return false;
    out.response = frame[kMarkerTlv] == 2;
    // The body starts after type and length at 18: port in 18 and 19, system in 20 to 25,
    // transaction id in 26 to 29, then two pad bytes before the terminator at 32.
    out.requester_port = Get16(frame.data() + 18);
    std::memcpy(out.requester_system.data(), frame.data() + 20, 6);
    out.transaction_id = Get32(frame.data() + 26);
    return true;
}

std::vector<uint8_t> EncodeLacpdu(const MacAddress &source, const Lacpdu &pdu)
{
    std::vector<uint8_t> frame = Header(source, kSubtypeLacp);
    frame[kActorTlv] = 1;
    frame[kActorTlv + 1] = kInfoLength;
    PutInfo(frame.data() + kActorTlv + 2, pdu.actor);
    frame[kPartnerTlv] = 2;
    frame[kPartnerTlv + 1] = kInfoLength;
    PutInfo(frame.data() + kPartnerTlv + 2, pdu.partner);
    frame[kCollectorTlv] = 3;
    frame[kCollectorTlv + 1] = kCollectorLength;
    Put16(frame.data() + kCollectorTlv + 2, 0);  // CollectorMaxDelay, tens of microseconds
    // terminator and reserved tail stay zero
    return frame;
}

std::vector<uint8_t> EncodeMarker(const MacAddress &source, const MarkerPdu &pdu)
{
    std::vector<uint8_t> frame = Header(source, kSubtypeMarker);
    // The type byte is all that tells a response from a marker, so a response can echo the
    // requester fields unchanged.
    frame[kMarkerTlv] = pdu.response ? 2 : 1;
    frame[kMarkerTlv + 1] = kMarkerInfoLength;
    Put16(frame.data() + 18, pdu.requester_port);
    std::memcpy(frame.data() + 20, pdu.requester_system.data(), 6);
    Put32(frame.data() + 26, pdu.transaction_id);
    // pad, terminator and reserved tail stay zero
    return frame;
}

}  // namespace adaptersim
