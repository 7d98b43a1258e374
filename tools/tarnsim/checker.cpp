// SPDX-License-Identifier: Apache-2.0
#include "checker.h"

#include <set>

namespace tarnsim {

namespace {

// Walks a scenario's commands in order without running them, keeping just enough state to tell
// whether each could run: which ports have adapters, which are registered, and whether a partner
// or a send came earlier. Check hands each command body to the matching On overload, which tests
// that state, updates it and returns true only for quit. A violation is thrown as a ScenarioError
// without a position, and CheckScenario adds it.
class Checker {
public:
    // True when the scenario ends here.
    bool Check(const Command &command)
    {
        // Overload resolution picks On by body type, so a new command type needs its own On, and
        // it must return bool like the others.
        return std::visit([this](const auto &body) { return On(body); }, command.body);
    }

private:
    void NeedAdapter(uint16_t port) const
    {
        if (!adapters_.count(port)) {
            throw ScenarioError("port " + std::to_string(port) + " has no adapter (add it with: adapters " +
                                std::to_string(port) + ")");
        }
    }
    void NeedPartner() const
    {
        if (!partner_) throw ScenarioError("no partner switch before this line (add one with: partner ...)");
    }
    void NeedRegistered(uint16_t port) const
    {
        // The adapter is tested first, so a port without one gets that message rather than "not
        // registered".
        NeedAdapter(port);
        if (!registered_.count(port)) throw ScenarioError("port " + std::to_string(port) + " is not registered");
    }

    bool On(const AdaptersCommand &c)
    {
        for (uint16_t port : c.ports) {
            // insert reports a duplicate even within one command: with ports 3 and 3, the second 3
            // throws.
            if (!adapters_.insert(port).second) {
                throw ScenarioError("port " + std::to_string(port) + " already has an adapter");
            }
        }
        return false;
    }
    bool On(const PartnerCommand &)
    {
        partner_ = true;
        return false;
    }
    bool On(const ConfigCommand &) { return false; }
    bool On(const FileCommand &) { return false; }
    bool On(const RegisterCommand &c)
    {
        for (uint16_t port : c.ports) {
            if (c.unregister) {
                NeedRegistered(port);
                // The adapter stays, so the port can be registered again later.
                registered_.erase(port);
            } else {
                NeedAdapter(port);
                if (!registered_.insert(port).second) {
                    throw ScenarioError("port " + std::to_string(port) + " is already registered");
                }
            }
        }
        return false;
    }
    bool On(const SetCommand &c)
    {
        NeedRegistered(c.port);
        return false;
    }
    bool On(const LinkCommand &c)
    {
        for (uint16_t port : c.ports) NeedAdapter(port);
        return false;
    }
    bool On(const SendCommand &c)
    {
        NeedAdapter(c.port);
        sent_ = true;
        return false;
    }
    bool On(const AdvanceCommand &) { return false; }
    bool On(const ShowCommand &c)
    {
        if (c.what == ShowCommand::What::Partner) NeedPartner();
        return false;
    }
    bool On(const ClearWiresCommand &) { return false; }
    bool On(const LogCommand &) { return false; }
    bool On(const ExpectCommand &c)
    {
        if (const auto *wires = std::get_if<WiresExpectation>(&c.what)) {
            for (uint16_t port : wires->ports) NeedAdapter(port);
        }
        if (const auto *partner = std::get_if<PartnerExpectation>(&c.what)) {
            NeedPartner();
            for (uint16_t port : partner->ports) NeedAdapter(port);
        }
        // An earlier send to any port satisfies this; the port is not compared.
        if (std::holds_alternative<SentExpectation>(c.what) && !sent_) {
            throw ScenarioError("expect sent: no send before it");
        }
        return false;
    }
    bool On(const QuitCommand &) { return true; }

    std::set<uint16_t> adapters_;
    // Always a subset of adapters_: a port enters only after NeedAdapter, and adapters are never
    // removed.
    std::set<uint16_t> registered_;
    bool sent_ = false;
    bool partner_ = false;
};

}  // namespace

void CheckScenario(const Scenario &scenario)
{
    // One checker serves the whole scenario, because each command is judged by the state the
    // earlier ones left.
    Checker checker;
    for (const Command &command : scenario.commands) {
        try {
            if (checker.Check(command)) return;
        } catch (const ScenarioError &error) {
            throw ScenarioError(scenario.Where(command) + ": " + error.what());
        }
    }
}

}  // namespace tarnsim
