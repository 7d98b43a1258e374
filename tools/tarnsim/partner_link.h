// SPDX-License-Identifier: Apache-2.0
// partner_link.h - the simulated switch at the far end of the wires.  It
// faces a port while the port is registered with tarn (the adapter driver
// hands received slow-protocol frames to tarn only then) and sees the
// port's cable go down and up with the port's link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scenario.h"
#include "sim_adapter.h"
#include "sim_partner.h"

namespace tarnsim {

class PartnerLink {
public:
    explicit PartnerLink(const PartnerCommand &command);
    ~PartnerLink();

    // A later partner command: the switch changes its behaviour in place.
    void Change(const PartnerCommand &command);

    void Connect(adaptersim::SimAdapter &adapter);
    void Disconnect(adaptersim::SimAdapter &adapter);
    bool Connected(uint16_t port) const;
    void SetCable(uint16_t port, bool up);

    std::string Describe() const;
    // Header line first; one line per connected port.
    std::vector<std::string> Table() const;
    adaptersim::PartnerLinkView Link(uint16_t port) const { return partner_->Link(port); }

private:
    PartnerCommand command_;
    std::unique_ptr<adaptersim::SimPartner> partner_;
};

}  // namespace tarnsim
