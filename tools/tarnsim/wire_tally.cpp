// SPDX-License-Identifier: Apache-2.0
#include "wire_tally.h"

namespace tarnsim {

namespace {

constexpr uint8_t kSlowProtocolsType[2] = {0x88, 0x09};
constexpr uint8_t kSubtypeLacp = 1;
constexpr uint8_t kSubtypeMarker = 2;
constexpr uint8_t kTlvMarkerInformation = 1;
constexpr uint8_t kTlvMarkerResponse = 2;

}  // namespace

FrameClass ClassifyFrame(const adaptersim::WireFrame &frame)
{
    FrameClass out;
    const auto &bytes = frame.bytes;
    // The sending call decides first: a frame from SendPackets is data even if its bytes carry the
    // slow-protocols type.
    if (frame.via == adaptersim::CallKind::SendPackets) {
        out.kind = FrameKind::Data;
        // The size guard puts a frame too short for a full destination address into class 0.
        out.mac_class = bytes.size() >= 6 ? bytes[5] : 0;
        return out;
    }
    // Fifteen bytes cover the type at offsets 12 and 13 and the subtype at 14, so the reads here
    // and below stay in range.
    if (bytes.size() < 15 || bytes[12] != kSlowProtocolsType[0] || bytes[13] != kSlowProtocolsType[1]) {
        out.kind = FrameKind::Other;
        return out;
    }
    // This kind remains for an unknown subtype, a marker frame that ends before offset 16, or one
    // whose byte there is neither TLV type.
    out.kind = FrameKind::OtherSlow;
    if (bytes[14] == kSubtypeLacp) {
        out.kind = FrameKind::Lacpdu;
    } else if (bytes[14] == kSubtypeMarker && bytes.size() > 16) {
        if (bytes[16] == kTlvMarkerInformation) out.kind = FrameKind::Marker;
        else if (bytes[16] == kTlvMarkerResponse) out.kind = FrameKind::MarkerResponse;
    }
    return out;
}

void WireTally::Collect(uint16_t port, adaptersim::Wire &wire)
{
    // Creates the port's entry even when no frame is waiting, so All() also lists ports that were
    // collected but stayed silent.
    WireCounts &counts = counts_[port];
    for (const adaptersim::WireFrame &frame : wire.TakeNew()) {
        FrameClass kind = ClassifyFrame(frame);
        switch (kind.kind) {
        case FrameKind::Data:
            ++counts.data;
            ++counts.classes[kind.mac_class];
            break;
        case FrameKind::Lacpdu: ++counts.lacpdu; break;
        case FrameKind::Marker: ++counts.marker; break;
        case FrameKind::MarkerResponse: ++counts.marker_response; break;
        case FrameKind::OtherSlow:
        case FrameKind::Other: ++counts.other; break;
        }
    }
}

WireCounts WireTally::Of(uint16_t port) const
{
    auto found = counts_.find(port);
    // Looks up without inserting, so asking about an uncollected port returns zeros and leaves
    // All() unchanged.
    return found != counts_.end() ? found->second : WireCounts{};
}

}  // namespace tarnsim
