// SPDX-License-Identifier: Apache-2.0
#include "parser.h"

#include <map>

#include "sim_partner.h"

#include "tokenizer.h"
#include "value_ranges.h"
#include "values.h"

namespace tarnsim {

namespace {

using Words = std::vector<Token>;

// A cursor over the words of one line.
class Line {
public:
    // Takes over the words after the command verb. The parse functions share one Line by
    // reference, so what one call consumes is gone for the next.
    explicit Line(Words words) : words_(std::move(words)) {}

    bool AtEnd() const { return next_ >= words_.size(); }
    const std::string &Peek() const { return words_[next_].text; }

    // The next word, which must exist and must not be quoted.
    std::string Word(const std::string &what)
    {
        // The caller's description of the word goes into the message, so a short line reports what
        // was expected at that place, such as "set: missing port".
        if (AtEnd()) throw ScenarioError(context_ + "missing " + what);
        const Token &token = words_[next_++];
        // Quoting is significant: a quoted "all" is not the keyword all, and it is refused here
        // rather than taken for one.
        if (token.quoted) throw ScenarioError(context_ + what + " must not be quoted");
        return token.text;
    }
    // The counterpart of Word for free text. An unquoted word is refused, so the text of a log
    // expectation cannot be confused with a keyword.
    std::string Quoted(const std::string &what)
    {
        if (AtEnd()) throw ScenarioError(context_ + "missing " + what);
        const Token &token = words_[next_++];
        if (!token.quoted) throw ScenarioError(context_ + what + " must be in double quotes");
        return token.text;
    }
    // Commands with a fixed number of words call this last, so that surplus words are an error
    // instead of being ignored. Commands that loop over options until AtEnd have no need of it.
    void End()
    {
        if (!AtEnd()) throw ScenarioError(context_ + "unexpected \"" + words_[next_].text + "\" at the end");
    }
    // Must be called before the first word is read, because the errors thrown by Word, Quoted and
    // End begin with this prefix.
    void SetContext(const std::string &command) { context_ = command + ": "; }
    const std::string &Context() const { return context_; }

private:
    Words words_;
    size_t next_ = 0;
    std::string context_;
};

// Splits "name=value"; false when there is no '='.
bool SplitAssignment(const std::string &word, std::string &name, std::string &value)
{
    // The first '=' decides, so "a=b=c" gives "a" and "b=c", and "data>=5" gives "data>" and "5".
    // Without an '=' the two outputs are left untouched.
    size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    name = word.substr(0, eq);
    // The value may be empty, as in "key="; rejecting that is left to whoever interprets it.
    value = word.substr(eq + 1);
    return true;
}

AdaptersCommand ParseAdapters(Line &line)
{
    AdaptersCommand command;
    command.ports = ParsePortList(line.Word("port list"));
    // The link state is optional. When it is left out, link_up keeps the default of
    // AdaptersCommand.
    if (!line.AtEnd()) {
        std::string word = line.Word("link state");
        if (word == "down") command.link_up = false;
        else if (word == "up") command.link_up = true;
        else throw ScenarioError(line.Context() + "expected up or down, not \"" + word + "\"");
    }
    line.End();
    return command;
}

// Reads the behaviour first, because it decides whether options may follow at all. The options
// then come in free order, each at most once.
PartnerCommand ParsePartner(Line &line)
{
    PartnerCommand command;
    std::string kind = line.Word("partner behaviour (lacp-active, lacp-passive, static, silent)");
    if (kind == "lacp-active") command.behaviour = PartnerBehaviour::LacpActive;
    else if (kind == "lacp-passive") command.behaviour = PartnerBehaviour::LacpPassive;
    else if (kind == "static") command.behaviour = PartnerBehaviour::Static;
    else if (kind == "silent") command.behaviour = PartnerBehaviour::Silent;
    else throw ScenarioError(line.Context() + "\"" + kind + "\" is not lacp-active, lacp-passive, static or silent");
    bool lacp = command.behaviour == PartnerBehaviour::LacpActive || command.behaviour == PartnerBehaviour::LacpPassive;
    // A separate flag is needed because fast holds a value whether or not the line gave one. It
    // covers both words, so "fast slow" is refused just like "fast fast".
    bool timeout_given = false;
    while (!line.AtEnd()) {
        std::string word = line.Word("option");
        // A static or silent partner takes no options, so the first further word is an error, even
        // one that an LACP partner would accept.
        if (!lacp) throw ScenarioError(line.Context() + "\"" + word + "\": options apply to an LACP partner only");
        if (word == "fast" || word == "slow") {
            if (timeout_given) throw ScenarioError(line.Context() + "fast or slow given twice");
            timeout_given = true;
            command.fast = word == "fast";
        } else if (word == "key") {
            if (command.key) throw ScenarioError(line.Context() + "key given twice");
            // The number is a word of its own here, "key 7", unlike the "key=7" of set and expect.
            // The range is the full 16 bits, not the driver's kMaxPortKey.
            command.key = static_cast<uint16_t>(ParseNumber(line.Word("key number"), 0, 65535, "key"));
        } else {
            throw ScenarioError(line.Context() + "unknown option \"" + word + "\" (fast, slow, key N)");
        }
    }
    return command;
}

// Fills a driver record from seven words in fixed order: PORT MODE KEY ACTIVITY TIMEOUT MASTER
// AGGID. None may be left out, and the order of the reads below is the syntax of the command.
ConfigCommand ParseConfig(Line &line)
{
    ConfigCommand command;
    PORT_CONFIG &record = command.record;
    record.portnumber = ParsePort(line.Word("PORT"));
    uint8_t mode = ParseMode(line.Word("MODE"));
    // The mode number is split into two flags: bit 1 enables LACP and bit 0 aggregation. Mode 2
    // gives lacpEnabled 1 and aggregationEnabled 0; mode 3 sets both.
    record.lacpEnabled = (mode >> 1) & 1;
    record.aggregationEnabled = mode & 1;
    record.Key = static_cast<USHORT>(ParseNumber(line.Word("KEY"), 0, tarn::kMaxPortKey, "key"));
    std::string word = line.Word("ACTIVITY");
    auto active = ParseFlagWord(word, "active", "passive");
    // This tests whether the word was recognised, not its meaning: "passive" yields a present
    // false and gets past this line. The value itself is read with *active below. TIMEOUT and
    // MASTER work the same way.
    if (!active) throw ScenarioError(line.Context() + "ACTIVITY must be active or passive, not \"" + word + "\"");
    record.LACPActivity = *active ? 1 : 0;
    word = line.Word("TIMEOUT");
    auto short_timeout = ParseFlagWord(word, "short", "long");
    if (!short_timeout) throw ScenarioError(line.Context() + "TIMEOUT must be short or long, not \"" + word + "\"");
    record.LACPTimeout = *short_timeout ? 1 : 0;
    word = line.Word("MASTER");
    auto master = ParseFlagWord(word, "master", "member");
    if (!master) throw ScenarioError(line.Context() + "MASTER must be master or member, not \"" + word + "\"");
    record.AggregatorPort = *master ? 1 : 0;
    // The upper limit comes from the driver's own constant, and the check happens before the cast,
    // so a number that is too large is reported rather than cut to 16 bits.
    record.AggregatorIdentifier =
        static_cast<USHORT>(ParseNumber(line.Word("AGGID"), 0, tarn::kMaxAggregationId, "aggregation id"));
    line.End();
    return command;
}

FileCommand ParseFile(Line &line)
{
    FileCommand command;
    std::string word = line.Word("empty or remove");
    if (word == "empty") command.action = FileCommand::Action::Empty;
    else if (word == "remove") command.action = FileCommand::Action::Remove;
    else throw ScenarioError(line.Context() + "expected empty or remove, not \"" + word + "\"");
    line.End();
    return command;
}

// Collects the changes to one port. Each option has an optional of its own, so the command carries
// just the settings that the line named and the rest stay empty.
SetCommand ParseSet(Line &line)
{
    SetCommand command;
    command.port = ParsePort(line.Word("port"));
    // A port without options would be a command with no effect, so it is treated as a mistake in
    // the scenario.
    if (line.AtEnd()) throw ScenarioError(line.Context() + "nothing to set");
    // Looks at whether a setting is present, not at its value, so "collecting=off collecting=on"
    // is refused although the first value is false. It has to run before the assignment, which
    // would otherwise make the first use look like a repeat.
    auto once = [&](bool given, const std::string &what) {
        if (given) throw ScenarioError(line.Context() + what + " given twice");
    };
    while (!line.AtEnd()) {
        std::string word = line.Word("option");
        std::string name, value;
        // A word with '=' is matched by its name alone and does not fall through to the plain
        // words below: "master=1" ends as unknown option "master=".
        if (SplitAssignment(word, name, value)) {
            if (name == "mode") {
                once(command.mode.has_value(), "mode");
                command.mode = ParseMode(value);
            } else if (name == "agg") {
                once(command.aggregator.has_value(), "agg");
                command.aggregator =
                    static_cast<uint16_t>(ParseNumber(value, 0, tarn::kMaxAggregationId, "aggregation id"));
            } else if (name == "key") {
                once(command.key.has_value(), "key");
                command.key = static_cast<uint16_t>(ParseNumber(value, 0, tarn::kMaxPortKey, "key"));
            } else if (name == "collecting" || name == "distributing") {
                // The reference picks the field to fill, so both names share the duplicate check,
                // the parsing and the error.
                std::optional<bool> &slot = name == "collecting" ? command.collecting : command.distributing;
                once(slot.has_value(), name);
                // An unrecognised value leaves the slot empty, which the next line turns into an
                // error.
                slot = ParseFlagWord(value, "on", "off");
                if (!slot) throw ScenarioError(line.Context() + name + " must be on, off, 1 or 0");
            } else {
                throw ScenarioError(line.Context() + "unknown option \"" + name + "=\"");
            }
        } else if (word == "master" || word == "member") {
            // Opposite words share one setting, so "master member" on one line counts as a repeat
            // and not as a last-one-wins choice. The same goes for active with passive and short
            // with long.
            once(command.master.has_value(), "master or member");
            command.master = word == "master";
        } else if (word == "active" || word == "passive") {
            once(command.active.has_value(), "active or passive");
            command.active = word == "active";
        } else if (word == "short" || word == "long") {
            once(command.short_timeout.has_value(), "short or long");
            command.short_timeout = word == "short";
        } else {
            throw ScenarioError(line.Context() + "unknown option \"" + word +
                                "\" (mode=, master, member, agg=, key=, active, passive, short, long, "
                                "collecting=, distributing=)");
        }
    }
    return command;
}

// Unlike the adapters command, the direction must be given; there is no default to fall back on.
LinkCommand ParseLink(Line &line)
{
    LinkCommand command;
    command.ports = ParsePortList(line.Word("port list"));
    std::string word = line.Word("up or down");
    if (word == "up") command.up = true;
    else if (word == "down") command.up = false;
    else throw ScenarioError(line.Context() + "expected up or down, not \"" + word + "\"");
    line.End();
    return command;
}

// Reads three required numbers and then options in free order. The range of the classes can be
// checked only once the whole line has been read.
SendCommand ParseSend(Line &line)
{
    SendCommand command;
    command.port = ParsePort(line.Word("PORT"));
    command.frames = static_cast<uint32_t>(ParseNumber(line.Word("FRAMES"), 1, 10000000, "frame count"));
    // The count may reach 256, one more than eight bits can hold, while a single class number ends
    // at 255.
    command.classes = static_cast<uint16_t>(ParseNumber(line.Word("CLASSES"), 1, 256, "class count"));
    // first and batch have defaults in the command, so a value alone would not show whether the
    // line gave it. random can only be switched on, and so serves as its own marker.
    bool first_given = false, batch_given = false;
    while (!line.AtEnd()) {
        std::string word = line.Word("option");
        std::string name, value;
        if (word == "random") {
            if (command.random) throw ScenarioError(line.Context() + "random given twice");
            command.random = true;
        } else if (SplitAssignment(word, name, value) && name == "first") {
            if (first_given) throw ScenarioError(line.Context() + "first given twice");
            first_given = true;
            command.first = static_cast<uint16_t>(ParseNumber(value, 0, 255, "first class"));
        } else if (SplitAssignment(word, name, value) && name == "batch") {
            if (batch_given) throw ScenarioError(line.Context() + "batch given twice");
            batch_given = true;
            command.batch = static_cast<uint16_t>(ParseNumber(value, 1, 256, "batch"));
        } else {
            throw ScenarioError(line.Context() + "unknown option \"" + word + "\" (first=C, batch=B, random)");
        }
    }
    // Checked after the loop because first= may stand anywhere among the options. The sum is
    // computed as int and cannot wrap: 200 classes with first=56 end at class 255 and pass, while
    // first=100 gives 300 and the error "classes 100..299".
    if (command.first + command.classes > 256) {
        throw ScenarioError(line.Context() + "classes " + std::to_string(command.first) + ".." +
                            std::to_string(command.first + command.classes - 1) + " go beyond class 255");
    }
    return command;
}

// Takes exactly one word and maps it to what is to be shown; a second word is refused by End.
ShowCommand ParseShow(Line &line)
{
    ShowCommand command;
    std::string word = line.Word("what to show (ports, diagnostics, wires, partner, log, file)");
    if (word == "ports") command.what = ShowCommand::What::Ports;
    else if (word == "diagnostics") command.what = ShowCommand::What::Diagnostics;
    else if (word == "partner") command.what = ShowCommand::What::Partner;
    else if (word == "wires") command.what = ShowCommand::What::Wires;
    else if (word == "log") command.what = ShowCommand::What::Log;
    else if (word == "file") command.what = ShowCommand::What::File;
    else {
        throw ScenarioError(line.Context() + "cannot show \"" + word +
                            "\" (ports, diagnostics, wires, partner, log, file)");
    }
    line.End();
    return command;
}

// "!word" negates an expectation word.
bool StripNegation(std::string &word)
{
    // A lone "!" is left as it is and then fails as an unknown word. One mark is removed at most,
    // so "!!master" becomes "!master", which no table contains.
    if (word.size() > 1 && word[0] == '!') {
        word.erase(0, 1);
        return true;
    }
    return false;
}

// Turns one word into a condition that Read later judges. Valued properties are told apart by
// their '=', and the others are looked up in the table.
PortCondition ParsePortCondition(const std::string &written, const Line &line)
{
    // Built once, on the first call. A new plain word needs an entry here and a case in Read, and
    // the error text below lists the words for the user.
    static const std::map<std::string, PortProperty> kWords = {
        {"registered", PortProperty::Registered}, {"master", PortProperty::Master},
        {"member", PortProperty::Member},         {"active", PortProperty::Active},
        {"passive", PortProperty::Passive},       {"short", PortProperty::ShortTimeout},
        {"long", PortProperty::LongTimeout},      {"selected", PortProperty::Selected},
        {"unselected", PortProperty::Unselected}, {"standby", PortProperty::Standby},
        {"collecting", PortProperty::Collecting}, {"distributing", PortProperty::Distributing},
        {"synchronized", PortProperty::Synchronized},
    };
    PortCondition condition;
    // Kept as written, with the "!", because failure messages quote it. The negation is stripped
    // from a copy.
    condition.text = written;
    std::string word = written;
    condition.negated = StripNegation(word);
    std::string name, value;
    // A word with '=' is settled in this block, by a return or an error, so "selected=1" is
    // reported as an unknown property and not looked up as "selected".
    if (SplitAssignment(word, name, value)) {
        if (name == "mode") {
            condition.property = PortProperty::Mode;
            condition.value = ParseMode(value);
        } else if (name == "agg") {
            condition.property = PortProperty::Aggregator;
            condition.value = static_cast<uint32_t>(ParseNumber(value, 0, tarn::kMaxAggregationId, "aggregation id"));
        } else if (name == "key") {
            condition.property = PortProperty::Key;
            condition.value = static_cast<uint32_t>(ParseNumber(value, 0, tarn::kMaxPortKey, "key"));
        } else {
            throw ScenarioError(line.Context() + "unknown port property \"" + name + "=\" (mode=, agg=, key=)");
        }
        return condition;
    }
    auto found = kWords.find(word);
    if (found == kWords.end()) {
        throw ScenarioError(line.Context() + "unknown port property \"" + word +
                            "\" (registered, mode=, master, member, agg=, key=, active, passive, short, "
                            "long, selected, unselected, standby, collecting, distributing, synchronized)");
    }
    condition.property = found->second;
    return condition;
}

// "=N", ">=N", ... after a counter name.
void ParseComparison(const std::string &rest, const std::string &counter, const std::string &word,
                     const Line &line, Comparison &comparison, uint64_t &value)
{
    // The two-character operators must come first. If ">" were tried before ">=", then ">=5" would
    // match it and leave "=5" to be read as the number.
    static const std::pair<const char *, Comparison> kOperators[] = {
        {">=", Comparison::AtLeast}, {"<=", Comparison::AtMost}, {"=", Comparison::Equal},
        {">", Comparison::Above},    {"<", Comparison::Below},
    };
    for (const auto &[text, found] : kOperators) {
        std::string op = text;
        // Compares only the beginning of rest. A rest shorter than the operator simply does not
        // match.
        if (rest.compare(0, op.size(), op) == 0) {
            comparison = found;
            // What follows the operator must be a number from 0 to 1000000000000, hence the 64-bit
            // value.
            value = ParseNumber(rest.substr(op.size()), 0, 1000000000000ull, counter + " count");
            return;
        }
    }
    throw ScenarioError(line.Context() + "bad comparison in \"" + word + "\"");
}

// Accepts two shorthand words or a counter with a comparison. Both forms end as the same three
// fields, so Wires needs no special case for the shorthands.
WireCondition ParseWireCondition(const std::string &written, const Line &line)
{
    WireCondition condition;
    condition.text = written;
    std::string word = written;
    condition.negated = StripNegation(word);
    if (word == "carry" || word == "idle") {
        condition.counter = WireCounter::Data;
        // "carry" stands for data>0 and "idle" for data=0. "!carry" therefore passes in the same
        // cases as "idle", though its failure message quotes the word as written.
        condition.comparison = word == "carry" ? Comparison::Above : Comparison::Equal;
        condition.value = 0;
        return condition;
    }
    // The counter name ends at the first operator character: "data>=5" gives "data" here, and
    // ">=5" goes on to ParseComparison.
    size_t at = word.find_first_of("=<>");
    if (at == std::string::npos) {
        throw ScenarioError(line.Context() + "unknown wire condition \"" + word +
                            "\" (carry, idle, or data|lacpdu|marker|response|classes with =, >=, <=, >, < and a number)");
    }
    std::string counter = word.substr(0, at);
    if (counter == "data") condition.counter = WireCounter::Data;
    else if (counter == "lacpdu") condition.counter = WireCounter::Lacpdu;
    else if (counter == "marker") condition.counter = WireCounter::Marker;
    else if (counter == "response") condition.counter = WireCounter::MarkerResponse;
    else if (counter == "classes") condition.counter = WireCounter::Classes;
    else throw ScenarioError(line.Context() + "unknown wire counter \"" + counter + "\" (data, lacpdu, marker, response, classes)");
    // The whole word is passed along for the error message, and the counter name for the
    // description of the number.
    ParseComparison(word.substr(at), counter, word, line, condition.comparison, condition.value);
    return condition;
}

// Tries the forms in turn: plain words, then rx=, mux= and agg=, and last the counters. The order
// matters because a counter with '=' also looks like an assignment.
PartnerCondition ParsePartnerCondition(const std::string &written, const Line &line)
{
    static const std::map<std::string, PartnerProperty> kWords = {
        {"connected", PartnerProperty::Connected},   {"selected", PartnerProperty::Selected},
        {"unselected", PartnerProperty::Unselected}, {"standby", PartnerProperty::Standby},
        {"collecting", PartnerProperty::Collecting}, {"in-sync", PartnerProperty::InSync},
    };
    // The scenario words need not match the enumerators: "disabled" means PortDisabled and is a
    // different state from "lacp-disabled".
    static const std::map<std::string, adaptersim::PartnerRxState> kRx = {
        {"initialize", adaptersim::PartnerRxState::Initialize},
        {"disabled", adaptersim::PartnerRxState::PortDisabled},
        {"expired", adaptersim::PartnerRxState::Expired},
        {"lacp-disabled", adaptersim::PartnerRxState::LacpDisabled},
        {"defaulted", adaptersim::PartnerRxState::Defaulted},
        {"current", adaptersim::PartnerRxState::Current},
    };
    static const std::map<std::string, adaptersim::PartnerMuxState> kMux = {
        {"detached", adaptersim::PartnerMuxState::Detached},
        {"waiting", adaptersim::PartnerMuxState::Waiting},
        {"attached", adaptersim::PartnerMuxState::Attached},
        {"collecting-distributing", adaptersim::PartnerMuxState::CollectingDistributing},
    };
    static const std::map<std::string, PartnerCounter> kCounters = {
        {"data", PartnerCounter::Data},           {"dropped", PartnerCounter::Dropped},
        {"lacpdu-in", PartnerCounter::LacpduIn},  {"lacpdu-out", PartnerCounter::LacpduOut},
        {"markers-in", PartnerCounter::MarkersIn}, {"responses-out", PartnerCounter::ResponsesOut},
    };
    PartnerCondition condition;
    condition.text = written;
    std::string word = written;
    condition.negated = StripNegation(word);
    // The whole word must match, so a counter such as "data=5" is not found here and goes on to
    // the later forms.
    if (auto found = kWords.find(word); found != kWords.end()) {
        condition.property = found->second;
        return condition;
    }
    std::string name, value;
    if (SplitAssignment(word, name, value) && name == "rx") {
        auto rx = kRx.find(value);
        if (rx == kRx.end()) {
            throw ScenarioError(line.Context() + "rx state \"" + value +
                                "\" is not initialize, disabled, expired, lacp-disabled, defaulted or current");
        }
        condition.property = PartnerProperty::Rx;
        // The states of both machines share the numeric value field. The property set above tells
        // Read which of the two it has to compare with.
        condition.value = static_cast<uint32_t>(rx->second);
        return condition;
    }
    if (SplitAssignment(word, name, value) && name == "mux") {
        auto mux = kMux.find(value);
        if (mux == kMux.end()) {
            throw ScenarioError(line.Context() + "mux state \"" + value +
                                "\" is not detached, waiting, attached or collecting-distributing");
        }
        condition.property = PartnerProperty::Mux;
        condition.value = static_cast<uint32_t>(mux->second);
        return condition;
    }
    // Other assignments are not errors yet: "data=5" splits into "data" and "5", fails the three
    // name tests and is handled as a counter below.
    if (SplitAssignment(word, name, value) && name == "agg") {
        condition.property = PartnerProperty::Aggregator;
        condition.value = static_cast<uint32_t>(ParseNumber(value, 0, 65535, "aggregator"));
        return condition;
    }
    size_t at = word.find_first_of("=<>");
    // A word without an operator is given the end iterator as well, so the single check below
    // covers both a missing comparison and an unknown counter name.
    auto counter = at == std::string::npos ? kCounters.end() : kCounters.find(word.substr(0, at));
    if (counter == kCounters.end()) {
        throw ScenarioError(line.Context() + "unknown partner condition \"" + word +
                            "\" (connected, rx=, mux=, selected, unselected, standby, collecting, in-sync, agg=, "
                            "or data|dropped|lacpdu-in|lacpdu-out|markers-in|responses-out with a comparison)");
    }
    condition.property = PartnerProperty::Counter;
    condition.counter = counter->second;
    // The number goes into count, not value, because it may exceed 32 bits.
    ParseComparison(word.substr(at), counter->first, word, line, condition.comparison, condition.count);
    return condition;
}

// The first word picks the kind of expectation, and each branch builds its own type and stores it
// in the variant that Evaluate takes apart.
ExpectCommand ParseExpect(Line &line)
{
    ExpectCommand command;
    std::string what = line.Word("what to expect (port, ports, wires, partner, sent, log)");
    bool negated = StripNegation(what);
    // The other kinds carry a list of conditions or a number, so a "!" in front of the kind is
    // refused. For port, wires and partner it belongs on the single condition, as in "expect port
    // 1 !master".
    if (negated && what != "log") throw ScenarioError(line.Context() + "only log can be negated here; negate the conditions instead");
    if (what == "port") {
        PortExpectation expectation;
        expectation.ports = ParsePortList(line.Word("port list"));
        // Without this check an empty list would produce an expectation that cannot fail. The
        // wires and partner branches guard against the same thing.
        if (line.AtEnd()) throw ScenarioError(line.Context() + "no property to expect");
        while (!line.AtEnd()) expectation.conditions.push_back(ParsePortCondition(line.Word("property"), line));
        command.what = expectation;
    } else if (what == "ports") {
        PortCountExpectation expectation;
        expectation.count = static_cast<uint32_t>(ParseNumber(line.Word("port count"), 0, 255, "port count"));
        line.End();
        command.what = expectation;
    } else if (what == "wires" || what == "wire") {
        WiresExpectation expectation;
        expectation.ports = ParsePortList(line.Word("port list"));
        if (line.AtEnd()) throw ScenarioError(line.Context() + "no wire condition to expect");
        while (!line.AtEnd()) expectation.conditions.push_back(ParseWireCondition(line.Word("condition"), line));
        command.what = expectation;
    } else if (what == "partner") {
        PartnerExpectation expectation;
        expectation.ports = ParsePortList(line.Word("port list"));
        if (line.AtEnd()) throw ScenarioError(line.Context() + "no partner condition to expect");
        while (!line.AtEnd()) expectation.conditions.push_back(ParsePartnerCondition(line.Word("condition"), line));
        command.what = expectation;
    } else if (what == "sent") {
        SentExpectation expectation;
        std::string word = line.Word("all or a frame count");
        // For "all" the number stays empty, and Sent then compares with the frames offered by the
        // last send.
        if (word != "all") expectation.accepted = static_cast<uint32_t>(ParseNumber(word, 0, 10000000, "frame count"));
        line.End();
        command.what = expectation;
    } else if (what == "log") {
        LogExpectation expectation;
        expectation.negated = negated;
        expectation.text = line.Quoted("text");
        if (expectation.text.empty()) throw ScenarioError(line.Context() + "empty text");
        line.End();
        command.what = expectation;
    } else {
        throw ScenarioError(line.Context() + "cannot expect \"" + what + "\" (port, ports, wires, partner, sent, log)");
    }
    return command;
}

}  // namespace

// Parses one line into a command. False means that the line held no words, and then command is not
// changed; errors are thrown as ScenarioError without file name or line number, which
// ParseScenario adds.
bool ParseLine(const std::string &text, Command &command)
{
    TokenizedLine tokenized = Tokenize(text);
    if (tokenized.tokens.empty()) return false;
    command.text = tokenized.command_text;
    // Thrown without a command prefix, since there is no verb yet to name.
    if (tokenized.tokens[0].quoted) throw ScenarioError("a line must begin with a command, not a quoted text");
    std::string verb = tokenized.tokens[0].text;
    // The first token exists, as checked above, so the range from begin() + 1 is valid even for a
    // command without arguments; Line is then at its end from the start.
    Line line(Words(tokenized.tokens.begin() + 1, tokenized.tokens.end()));
    line.SetContext(verb);

    if (verb == "adapters") command.body = ParseAdapters(line);
    else if (verb == "partner") command.body = ParsePartner(line);
    else if (verb == "config") command.body = ParseConfig(line);
    else if (verb == "file") command.body = ParseFile(line);
    else if (verb == "register" || verb == "unregister") {
        RegisterCommand body;
        // Both verbs take the same arguments and share one body, told apart by this flag.
        body.unregister = verb == "unregister";
        body.ports = ParsePortList(line.Word("port list"));
        line.End();
        command.body = body;
    } else if (verb == "set") command.body = ParseSet(line);
    else if (verb == "link") command.body = ParseLink(line);
    else if (verb == "send") command.body = ParseSend(line);
    else if (verb == "advance") {
        AdvanceCommand body;
        body.hundred_ns = ParseDuration(line.Word("duration"));
        line.End();
        command.body = body;
    } else if (verb == "show") command.body = ParseShow(line);
    else if (verb == "clear") {
        // The object has to be spelled out: a bare "clear" is reported as missing its word instead
        // of clearing something by default.
        std::string word = line.Word("wires");
        if (word != "wires") throw ScenarioError("clear: only wires can be cleared, not \"" + word + "\"");
        line.End();
        command.body = ClearWiresCommand{};
    } else if (verb == "log") {
        LogCommand body;
        std::string word = line.Word("on or off");
        if (word == "on") body.echo = true;
        else if (word == "off") body.echo = false;
        else throw ScenarioError("log: expected on or off, not \"" + word + "\"");
        line.End();
        command.body = body;
    } else if (verb == "expect") command.body = ParseExpect(line);
    else if (verb == "quit") {
        // Takes no arguments. Reading does not stop here: ParseScenario goes on with the lines
        // after it, so a mistake there is still reported.
        line.End();
        command.body = QuitCommand{};
    } else {
        throw ScenarioError("unknown command \"" + verb + "\"");
    }
    return true;
}

// Reads the whole text before returning. The first error ends it with an exception, so the caller
// gets either a complete scenario or none.
Scenario ParseScenario(const std::string &name, std::istream &text)
{
    Scenario scenario;
    scenario.name = name;
    std::string line;
    int number = 0;
    while (std::getline(text, line)) {
        // Counted before parsing, so that lines without a command are included and the number
        // matches the position in the text.
        ++number;
        Command command;
        command.line = number;
        try {
            if (!ParseLine(line, command)) continue;
        } catch (const ScenarioError &error) {
            // Puts the position in front of the message, giving for example "demo:12: set: nothing
            // to set" for a scenario named demo.
            throw ScenarioError(name + ":" + std::to_string(number) + ": " + error.what());
        }
        scenario.commands.push_back(std::move(command));
    }
    // getline ends the loop both at the end of the text and on a failed read. Only the latter sets
    // bad(), and without this check a scenario cut short would pass for a complete one.
    if (text.bad()) throw ScenarioError(name + ": read error");
    return scenario;
}

}  // namespace tarnsim
