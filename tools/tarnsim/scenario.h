// SPDX-License-Identifier: Apache-2.0
// scenario.h - a tarnsim scenario as parsed: one command per line, each
// remembering where it was written so that every message can name
// file:line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "portconfig.h"

namespace tarnsim {

// Bad input: the message already carries "file:line: " where there is one.
class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using PortList = std::vector<uint16_t>;

// ---- commands --------------------------------------------------------------

struct AdaptersCommand {
    PortList ports;
    bool link_up = true;
};

enum class PartnerBehaviour { LacpActive, LacpPassive, Static, Silent };

struct PartnerCommand {
    PartnerBehaviour behaviour = PartnerBehaviour::Silent;
    bool fast = false;                  // short timeout: LACPDUs every second
    std::optional<uint16_t> key;
};

// One line of tarnconfig.dat: the record goes into the file table and the
// whole file is written again.
struct ConfigCommand {
    PORT_CONFIG record{};
};

struct FileCommand {
    enum class Action { Empty, Remove } action = Action::Empty;
};

struct RegisterCommand {
    PortList ports;
    bool unregister = false;
};

// Changes made to the port's record as read back from the driver.
struct SetCommand {
    uint16_t port = 0;
    std::optional<uint8_t> mode;
    std::optional<bool> master;
    std::optional<uint16_t> aggregator;
    std::optional<uint16_t> key;
    std::optional<bool> active;
    std::optional<bool> short_timeout;
    std::optional<bool> collecting;
    std::optional<bool> distributing;
};

struct LinkCommand {
    PortList ports;
    bool up = true;
};

struct SendCommand {
    uint16_t port = 0;
    uint32_t frames = 0;
    uint16_t classes = 1;               // classes first .. first + classes - 1
    uint16_t first = 0;
    uint16_t batch = 1;                 // packets per packet array
    bool random = false;                // classes drawn from the seeded generator
};

struct AdvanceCommand {
    uint64_t hundred_ns = 0;
};

struct ShowCommand {
    enum class What { Ports, Diagnostics, Wires, Log, File, Partner } what = What::Ports;
};

struct ClearWiresCommand {};

struct LogCommand {
    bool echo = false;
};

// ---- expectations ----------------------------------------------------------

enum class PortProperty {
    Registered,
    Mode,            // value: mode number
    Master,
    Member,
    Aggregator,      // value: AggregatorIdentifier
    Key,             // value
    Active,
    Passive,
    ShortTimeout,
    LongTimeout,
    Selected,
    Unselected,
    Standby,
    Collecting,
    Distributing,
    Synchronized,
};

struct PortCondition {
    PortProperty property = PortProperty::Registered;
    uint32_t value = 0;
    bool negated = false;
    std::string text;                   // as written, for messages
};

struct PortExpectation {
    PortList ports;
    std::vector<PortCondition> conditions;
};

struct PortCountExpectation {
    uint32_t count = 0;
};

enum class WireCounter { Data, Lacpdu, Marker, MarkerResponse, Classes };
enum class Comparison { Equal, AtLeast, AtMost, Above, Below };

struct WireCondition {
    WireCounter counter = WireCounter::Data;
    Comparison comparison = Comparison::Above;
    uint64_t value = 0;
    bool negated = false;
    std::string text;
};

struct WiresExpectation {
    PortList ports;
    std::vector<WireCondition> conditions;
};

enum class PartnerProperty {
    Connected,
    Rx,              // value: adaptersim::PartnerRxState
    Mux,             // value: adaptersim::PartnerMuxState
    Selected,
    Unselected,
    Standby,
    Collecting,      // takes in data frames
    InSync,          // has recorded our port in sync
    Aggregator,      // value: its aggregator
    Counter,
};

enum class PartnerCounter { Data, Dropped, LacpduIn, LacpduOut, MarkersIn, ResponsesOut };

struct PartnerCondition {
    PartnerProperty property = PartnerProperty::Connected;
    uint32_t value = 0;
    PartnerCounter counter = PartnerCounter::Data;
    Comparison comparison = Comparison::Equal;
    uint64_t count = 0;
    bool negated = false;
    std::string text;
};

struct PartnerExpectation {
    PortList ports;
    std::vector<PartnerCondition> conditions;
};

struct SentExpectation {
    std::optional<uint32_t> accepted;   // empty: every frame of the last send
};

struct LogExpectation {
    std::string text;
    bool negated = false;
};

struct ExpectCommand {
    std::variant<PortExpectation, PortCountExpectation, WiresExpectation, PartnerExpectation,
                 SentExpectation, LogExpectation>
        what;
};

struct QuitCommand {};

using CommandBody =
    std::variant<AdaptersCommand, PartnerCommand, ConfigCommand, FileCommand, RegisterCommand,
                 SetCommand, LinkCommand, SendCommand, AdvanceCommand, ShowCommand,
                 ClearWiresCommand, LogCommand, ExpectCommand, QuitCommand>;

struct Command {
    int line = 0;
    std::string text;                   // the command as written, comment and outer blanks removed
    CommandBody body;
};

struct Scenario {
    std::string name;                   // as given on the command line, for messages
    std::vector<Command> commands;

    std::string Where(const Command &command) const { return name + ":" + std::to_string(command.line); }
};

}  // namespace tarnsim
