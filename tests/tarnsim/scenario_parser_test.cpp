// SPDX-License-Identifier: Apache-2.0
// The scenario language: what a line means, and the one-line reason a bad
// line or an impossible command sequence is refused with.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "checker.h"
#include "parser.h"
#include "sim_partner.h"

namespace tarnsim {
namespace {

// Turns a line that should parse into its Command. The EXPECT_TRUE does not stop the test, so a
// line taken for blank fails here and the default Command still goes back to the caller. A
// ScenarioError is not caught and ends the test, so refused lines belong with ParseError.
Command Parsed(const std::string &line)
{
    Command command;
    EXPECT_TRUE(ParseLine(line, command)) << line;
    return command;
}

// Gives back the bare reason, without the "t.scn:4:" style prefix that CheckError's messages
// carry. ParseLine's result is ignored, so a blank or comment line also yields "(accepted)".
std::string ParseError(const std::string &line)
{
    try {
        Command command;
        ParseLine(line, command);
    } catch (const ScenarioError &error) {
        return error.what();
    }
    return "(accepted)";
}

// One refused line and the complete message expected for it. Rewording a message in the parser
// means changing its row in the table below.
struct BadLine {
    const char *line;
    const char *reason;
};

// gtest finds this by argument-dependent lookup, so it must stay in BadLine's namespace. Without
// it a failing case would be printed as the raw bytes of two pointers.
void PrintTo(const BadLine &bad, std::ostream *os) { *os << bad.line; }

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLineTest, IsRefusedWithItsReason)
{
    // ParseError returns a std::string, so the text is compared and not the pointers. A line that
    // parses shows up as "(accepted)" against the expected reason.
    EXPECT_EQ(ParseError(GetParam().line), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    TarnsimLines, BadLineTest,
    ::testing::Values(
        BadLine{"frobnicate 3", "unknown command \"frobnicate\""},
        BadLine{"adapters", "adapters: missing port list"},
        BadLine{"adapters 0", "port 0 is out of range 1..255"},
        BadLine{"adapters 256", "port 256 is out of range 1..255"},
        BadLine{"adapters 3,3", "port 3 twice in \"3,3\""},
        BadLine{"adapters 3,,4", "empty entry in port list \"3,,4\""},
        BadLine{"adapters 5-3", "port range 5-3 runs backwards"},
        BadLine{"adapters x", "port must be a decimal number, not \"x\""},
        BadLine{"adapters 3 sideways", "adapters: expected up or down, not \"sideways\""},
        BadLine{"advance 60", "duration \"60\" needs a unit: us, ms, s, m or h (e.g. 60s, 500ms)"},
        BadLine{"advance 0s", "duration \"0s\" is zero"},
        BadLine{"advance 1.00001ms", "duration \"1.00001ms\" is finer than 100 ns"},
        BadLine{"advance 8d", "duration \"8d\" needs a unit: us, ms, s, m or h (e.g. 60s, 500ms)"},
        BadLine{"advance 200h", "duration \"200h\" is longer than a week"},
        BadLine{"advance 1s 2s", "advance: unexpected \"2s\" at the end"},
        BadLine{"config 3 static 0 passive long master", "config: missing AGGID"},
        BadLine{"config 3 static 1000 passive long master 3", "key 1000 is out of range 0..999"},
        BadLine{"config 3 fancy 0 passive long master 3",
                "mode \"fancy\" is not none, static, lacp-individual, lacp or 0..3"},
        BadLine{"config 3 static 0 lazy long master 3", "config: ACTIVITY must be active or passive, not \"lazy\""},
        BadLine{"config 3 static 0 passive long boss 3", "config: MASTER must be master or member, not \"boss\""},
        BadLine{"file wipe", "file: expected empty or remove, not \"wipe\""},
        BadLine{"set 3", "set: nothing to set"},
        BadLine{"set 3 master member", "set: master or member given twice"},
        BadLine{"set 3 key=1000", "key 1000 is out of range 0..999"},
        BadLine{"set 3 colour=red", "set: unknown option \"colour=\""},
        BadLine{"link 3 sideways", "link: expected up or down, not \"sideways\""},
        BadLine{"send 3 0 16", "frame count 0 is out of range 1..10000000"},
        BadLine{"send 3 10 257", "class count 257 is out of range 1..256"},
        BadLine{"send 3 10 16 first=250", "send: classes 250..265 go beyond class 255"},
        BadLine{"send 3 10 16 batch=0", "batch 0 is out of range 1..256"},
        BadLine{"show everything", "show: cannot show \"everything\" (ports, diagnostics, wires, partner, log, file)"},
        BadLine{"clear log", "clear: only wires can be cleared, not \"log\""},
        BadLine{"log maybe", "log: expected on or off, not \"maybe\""},
        BadLine{"partner static fast", "partner: \"fast\": options apply to an LACP partner only"},
        BadLine{"partner lacp-active key", "partner: missing key number"},
        BadLine{"partner lacp-active fast slow", "partner: fast or slow given twice"},
        BadLine{"expect port 3", "expect: no property to expect"},
        BadLine{"expect port 3 flying",
                "expect: unknown port property \"flying\" (registered, mode=, master, member, agg=, key=, "
                "active, passive, short, long, selected, unselected, standby, collecting, distributing, "
                "synchronized)"},
        BadLine{"expect wires 3 data~3",
                "expect: unknown wire condition \"data~3\" (carry, idle, or data|lacpdu|marker|response|classes "
                "with =, >=, <=, >, < and a number)"},
        BadLine{"expect wires 3 frames>3",
                "expect: unknown wire counter \"frames\" (data, lacpdu, marker, response, classes)"},
        BadLine{"expect partner 3 rx=asleep",
                "expect: rx state \"asleep\" is not initialize, disabled, expired, lacp-disabled, defaulted or "
                "current"},
        BadLine{"expect partner 3 mux=distributing",
                "expect: mux state \"distributing\" is not detached, waiting, attached or collecting-distributing"},
        BadLine{"expect partner 3 happy",
                "expect: unknown partner condition \"happy\" (connected, rx=, mux=, selected, unselected, standby, "
                "collecting, in-sync, agg=, or data|dropped|lacpdu-in|lacpdu-out|markers-in|responses-out with a "
                "comparison)"},
        BadLine{"expect !port 3 master", "expect: only log can be negated here; negate the conditions instead"},
        BadLine{"expect log Shifting", "expect: text must be in double quotes"},
        BadLine{"expect log \"Shifting", "quoted text not closed"},
        BadLine{"expect log \"a\\n\"", "unknown escape \\n in a quoted text (only \\\" and \\\\)"},
        BadLine{"expect sent some", "frame count must be a decimal number, not \"some\""},
        BadLine{"quit now", "quit: unexpected \"now\" at the end"}),
    [](const ::testing::TestParamInfo<BadLine> &info) {
        // "7_advance": the index keeps names unique, the command word tells the line.
        std::string name = std::to_string(info.index) + "_";
        for (const char *c = info.param.line; *c != '\0' && *c != ' '; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// ParseLine has three outcomes: true for a command, false for nothing to run, and a ScenarioError
// for a bad line. These lines must give false without throwing.
TEST(ScenarioLineTest, BlankAndCommentLinesAreNoCommands)
{
    Command command;
    EXPECT_FALSE(ParseLine("", command));
    EXPECT_FALSE(ParseLine("   \t", command));
    EXPECT_FALSE(ParseLine("# register 3", command));
}

TEST(ScenarioLineTest, CommentsEndTheLineOutsideQuotesOnly)
{
    // The stored text has lost the leading blanks, the comment and the blanks before it.
    Command command = Parsed("  register 3,4   # the master and one member");
    EXPECT_EQ(command.text, "register 3,4");
    // An ASSERT, because std::get on the wrong alternative would throw on the next line.
    ASSERT_TRUE(std::holds_alternative<RegisterCommand>(command.body));
    EXPECT_EQ(std::get<RegisterCommand>(command.body).ports, (PortList{3, 4}));

    // Without the C++ escaping the line reads: expect log "a # b \"c\"" # not text. The first # is
    // inside the quotes and stays, the escaped quotes do not close the text, and the second #
    // starts the comment.
    command = Parsed("expect log \"a # b \\\"c\\\"\" # not text");
    // A reference into command, so command must not be assigned again while log is in use.
    const auto &log = std::get<LogExpectation>(std::get<ExpectCommand>(command.body).what);
    EXPECT_EQ(log.text, "a # b \"c\"");
}

TEST(ScenarioLineTest, ConfigLineFillsTheFileRecord)
{
    // The words are port, mode, key, activity, timeout, role and aggregator. The single mode word
    // lacp sets both lacpEnabled and aggregationEnabled, and member is stored as AggregatorPort 0.
    // The record is copied because the parsed Command is a temporary.
    PORT_CONFIG r = std::get<ConfigCommand>(Parsed("config 4 lacp 7 active short member 3").body).record;
    EXPECT_EQ(r.portnumber, 4);
    EXPECT_EQ(r.lacpEnabled, 1);
    EXPECT_EQ(r.aggregationEnabled, 1);
    EXPECT_EQ(r.Key, 7);
    EXPECT_EQ(r.LACPActivity, 1);
    EXPECT_EQ(r.LACPTimeout, 1);
    EXPECT_EQ(r.AggregatorPort, 0);
    EXPECT_EQ(r.AggregatorIdentifier, 3);

    // The digits of the file's own fields mean the same.
    PORT_CONFIG digits = std::get<ConfigCommand>(Parsed("config 4 3 7 1 1 0 3").body).record;
    // Compares the records byte for byte, so fields not checked above and any padding must match
    // too. The parser therefore has to fill both records the same way, leaving no byte undefined.
    EXPECT_EQ(std::memcmp(&digits, &r, sizeof r), 0);
}

// An option left out must stay distinct from one set to false or 0, which is why the fields are
// optional.
TEST(ScenarioLineTest, SetNamesOnlyWhatChanges)
{
    auto set = std::get<SetCommand>(Parsed("set 4 mode=static member agg=3 key=7 active short").body);
    EXPECT_EQ(set.port, 4);
    EXPECT_EQ(set.mode, 1);
    // An empty optional does not equal false, so this also proves that the word member was seen.
    EXPECT_EQ(set.master, false);
    EXPECT_EQ(set.aggregator, 3);
    EXPECT_EQ(set.key, 7);
    EXPECT_EQ(set.active, true);
    EXPECT_EQ(set.short_timeout, true);
    EXPECT_FALSE(set.collecting.has_value());
    EXPECT_FALSE(set.distributing.has_value());

    // The assignment replaces the whole command, so the key 7 and the member role of the first
    // line must be gone.
    set = std::get<SetCommand>(Parsed("set 4 mode=lacp").body);
    EXPECT_EQ(set.mode, 3);
    EXPECT_FALSE(set.master.has_value());
    EXPECT_FALSE(set.key.has_value());
}

TEST(ScenarioLineTest, SendAndAdvanceValues)
{
    // The two numbers after the port are frames and classes, by position; the options follow by
    // name. Classes 10 to 13 are meant here, well within the limit of 255.
    auto send = std::get<SendCommand>(Parsed("send 3 100 4 first=10 batch=8 random").body);
    EXPECT_EQ(send.port, 3);
    EXPECT_EQ(send.frames, 100u);
    EXPECT_EQ(send.classes, 4);
    EXPECT_EQ(send.first, 10);
    EXPECT_EQ(send.batch, 8);
    EXPECT_TRUE(send.random);

    // Durations are held as whole units of 100 ns, so 1.5s is 1.5 x 10,000,000 = 15,000,000 and
    // 0.1us is the smallest step, 1. The unit m means minutes: 2m is 120 s, or 1,200,000,000
    // units.
    auto hundred_ns = [](const char *line) { return std::get<AdvanceCommand>(Parsed(line).body).hundred_ns; };
    EXPECT_EQ(hundred_ns("advance 1.5s"), 15000000u);
    EXPECT_EQ(hundred_ns("advance 500ms"), 5000000u);
    EXPECT_EQ(hundred_ns("advance 2m"), 1200000000u);
    EXPECT_EQ(hundred_ns("advance 250us"), 2500u);
    EXPECT_EQ(hundred_ns("advance 0.1us"), 1u);
}

TEST(ScenarioLineTest, PartnerConditions)
{
    // Conditions keep the order in which they were written, so the indexes below follow the line.
    auto partner = std::get<PartnerExpectation>(
        std::get<ExpectCommand>(Parsed("expect partner 3,5 rx=current mux=collecting-distributing !dropped>0").body)
            .what);
    EXPECT_EQ(partner.ports, (PortList{3, 5}));
    ASSERT_EQ(partner.conditions.size(), 3u);
    EXPECT_EQ(partner.conditions[0].property, PartnerProperty::Rx);
    // States travel in the same uint32_t value that counter conditions use for their number;
    // property tells how to read it.
    EXPECT_EQ(partner.conditions[0].value, static_cast<uint32_t>(adaptersim::PartnerRxState::Current));
    EXPECT_EQ(partner.conditions[1].value, static_cast<uint32_t>(adaptersim::PartnerMuxState::CollectingDistributing));
    EXPECT_EQ(partner.conditions[2].property, PartnerProperty::Counter);
    EXPECT_EQ(partner.conditions[2].counter, PartnerCounter::Dropped);
    // The leading ! sets a flag beside the condition and does not turn the comparison round, so
    // !dropped>0 holds when nothing was dropped.
    EXPECT_TRUE(partner.conditions[2].negated);

    // Here key takes the next word as its number, unlike the key=7 form of the set command.
    auto fast = std::get<PartnerCommand>(Parsed("partner lacp-passive fast key 7").body);
    EXPECT_EQ(fast.behaviour, PartnerBehaviour::LacpPassive);
    EXPECT_TRUE(fast.fast);
    EXPECT_EQ(fast.key, 7);
}

TEST(ScenarioLineTest, WireConditions)
{
    auto wires = std::get<WiresExpectation>(
        std::get<ExpectCommand>(Parsed("expect wires 3-5 carry lacpdu>=2 !marker>0 classes=4").body).what);
    // A range includes both of its ends.
    EXPECT_EQ(wires.ports, (PortList{3, 4, 5}));
    ASSERT_EQ(wires.conditions.size(), 4u);
    // The word carry has no kind of its own: it becomes a Data counter condition with Above, the
    // same form as a written comparison.
    EXPECT_EQ(wires.conditions[0].counter, WireCounter::Data);
    EXPECT_EQ(wires.conditions[0].comparison, Comparison::Above);
    EXPECT_EQ(wires.conditions[1].counter, WireCounter::Lacpdu);
    EXPECT_EQ(wires.conditions[1].comparison, Comparison::AtLeast);
    EXPECT_EQ(wires.conditions[1].value, 2u);
    EXPECT_TRUE(wires.conditions[2].negated);
    EXPECT_EQ(wires.conditions[2].counter, WireCounter::Marker);
    EXPECT_EQ(wires.conditions[3].counter, WireCounter::Classes);
    EXPECT_EQ(wires.conditions[3].comparison, Comparison::Equal);
}

// Runs a whole scenario text through both stages. ParseScenario finishes before CheckScenario
// starts, so a syntax error on a late line is reported ahead of a sequence error on an earlier
// one. The name t.scn is just a label for the messages, and no such file is opened.
std::string CheckError(const std::string &text)
{
    std::istringstream in(text);
    try {
        CheckScenario(ParseScenario("t.scn", in));
    } catch (const ScenarioError &error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(ScenarioFileTest, ErrorsNameFileAndLine)
{
    EXPECT_EQ(CheckError("adapters 3\n\n# fine so far\nadvance 10\n"),
              "t.scn:4: duration \"10\" needs a unit: us, ms, s, m or h (e.g. 60s, 500ms)");
}

// The checker follows the commands in order and remembers which ports have adapters and which are
// registered. Each text starts from nothing, which is why adapters 3 can open every one of them.
TEST(ScenarioFileTest, CommandsNeedTheirAdaptersAndRegistrations)
{
    EXPECT_EQ(CheckError("adapters 3\nregister 3,4\n"),
              "t.scn:2: port 4 has no adapter (add it with: adapters 4)");
    // Port 2 is new, but the overlap on port 3 alone is enough to refuse the line.
    EXPECT_EQ(CheckError("adapters 3\nadapters 2-3\n"), "t.scn:2: port 3 already has an adapter");
    EXPECT_EQ(CheckError("adapters 3\nregister 3\nregister 3\n"), "t.scn:3: port 3 is already registered");
    EXPECT_EQ(CheckError("adapters 3\nunregister 3\n"), "t.scn:2: port 3 is not registered");
    EXPECT_EQ(CheckError("adapters 3\nset 3 mode=static\n"), "t.scn:2: port 3 is not registered");
    EXPECT_EQ(CheckError("adapters 3\nexpect wires 3,9 idle\n"),
              "t.scn:2: port 9 has no adapter (add it with: adapters 9)");
    EXPECT_EQ(CheckError("adapters 3\nexpect sent all\nsend 3 1 1\n"), "t.scn:2: expect sent: no send before it");
    EXPECT_EQ(CheckError("adapters 3\nshow partner\n"),
              "t.scn:2: no partner switch before this line (add one with: partner ...)");
    EXPECT_EQ(CheckError("adapters 3\nexpect partner 3 connected\npartner static\n"),
              "t.scn:2: no partner switch before this line (add one with: partner ...)");
    // Sending needs only an adapter: an unregistered port sends by itself.
    EXPECT_EQ(CheckError("adapters 3\nsend 3 10 2\nexpect sent all\n"), "(accepted)");
    // Unregistering leaves the adapter in place, so the port can register again without another
    // adapters line.
    EXPECT_EQ(CheckError("adapters 3\nregister 3\nunregister 3\nregister 3\n"), "(accepted)");
}

TEST(ScenarioFileTest, NothingAfterQuitIsChecked)
{
    // Port 7 has no adapter, so this register would be refused if it stood before the quit.
    EXPECT_EQ(CheckError("adapters 3\nquit\nregister 7\n"), "(accepted)");
    // ... but it is still parsed.
    EXPECT_EQ(CheckError("adapters 3\nquit\nregister x\n"), "t.scn:3: port must be a decimal number, not \"x\"");
}

}  // namespace
}  // namespace tarnsim
