// SPDX-License-Identifier: Apache-2.0
// The LACPDUs, marker PDUs and marker responses our ports put on the wires
// in a running group, written to a capture file and decoded by tshark: each
// must be dissected as LACP or the Marker Protocol of the Slow Protocols,
// nothing malformed, and the fields tshark shows must be the ones the frame
// carries.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>
#include <sstream>

#include "lacp_road_fixture.h"
#include "pcap_writer.h"

namespace e2elacp {
namespace {

using adaptersim::DecodeLacpdu;
using adaptersim::DecodeMarker;
using adaptersim::Lacpdu;
using adaptersim::MarkerPdu;

// The shell built-in command -v exits with 0 only when it finds the program, and the redirection
// keeps the path it prints out of the test log.
bool TsharkInstalled() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Runs the command through the shell and returns all it wrote to standard output. The exit status
// is dropped and a pipe that cannot be opened gives an empty string, so callers notice a failed
// run only by the text: no frames in it fails their comparison of frame counts.
std::string Shell(const std::string &command)
{
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// tshark -V output cut into one text per frame.
std::vector<std::string> Frames(const std::string &text)
{
    // A line opens a new entry only if it has "Frame " at column zero; indented lines that mention
    // a frame stay in the current one. Lines before the first frame are dropped. getline strips
    // the newline and it is put back, because the searches below match on it.
    std::vector<std::string> frames;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Frame ", 0) == 0) frames.emplace_back();
        if (!frames.empty()) frames.back() += line + "\n";
    }
    return frames;
}

std::string Mac(const adaptersim::MacAddress &a)
{
    // Six pairs of hex digits and five colons make 17 characters, plus the terminating zero.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return text;
}

std::string Hex2(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

// Looks for a whole field line. The trailing newline keeps "Actor Key: 7" from matching "Actor
// Key: 77", and the four leading spaces also match deeper indentation. The index counts from zero,
// so the message adds one to agree with tshark's frame numbers.
void ExpectLine(const std::string &frame, const std::string &line, size_t index)
{
    EXPECT_NE(frame.find("    " + line + "\n"), std::string::npos)
        << "frame " << index + 1 << " lacks \"" << line << "\":\n" << frame;
}

// The expected values come from the simulator's own decoder run over the same bytes, so two
// independent readings of one frame are compared. The collector delay is passed in by the caller
// because the two ends differ: 1 from our ports, 0 from the partner.
void ExpectLacpdu(const std::string &frame, const Lacpdu &pdu, size_t index, unsigned collector_max_delay)
{
    ExpectLine(frame, "[Protocols in frame: eth:ethertype:slow:lacp]", index);
    // Protocol headings start at column zero, so they are matched between two newlines and not
    // through ExpectLine.
    EXPECT_NE(frame.find("\nLink Aggregation Control Protocol\n"), std::string::npos) << frame;
    ExpectLine(frame, "Slow Protocols subtype: LACP (0x01)", index);
    ExpectLine(frame, "LACP Version: 0x01", index);
    ExpectLine(frame, "Actor System Priority: " + std::to_string(pdu.actor.system_priority), index);
    ExpectLine(frame, "Actor System ID: " + Mac(pdu.actor.system), index);
    ExpectLine(frame, "Actor Key: " + std::to_string(pdu.actor.key), index);
    ExpectLine(frame, "Actor Port Priority: " + std::to_string(pdu.actor.port_priority), index);
    ExpectLine(frame, "Actor Port: " + std::to_string(pdu.actor.port), index);
    // Matched without the end of the line, since tshark may list the names of the set flags after
    // the value.
    EXPECT_NE(frame.find("    Actor State: " + Hex2(pdu.actor.state)), std::string::npos) << frame;
    ExpectLine(frame, "Partner System Priority: " + std::to_string(pdu.partner.system_priority), index);
    ExpectLine(frame, "Partner System: " + Mac(pdu.partner.system), index);
    ExpectLine(frame, "Partner Key: " + std::to_string(pdu.partner.key), index);
    ExpectLine(frame, "Partner Port Priority: " + std::to_string(pdu.partner.port_priority), index);
    ExpectLine(frame, "Partner Port: " + std::to_string(pdu.partner.port), index);
    EXPECT_NE(frame.find("    Partner State: " + Hex2(pdu.partner.state)), std::string::npos) << frame;
    ExpectLine(frame, "TLV Type: Collector Information (0x03)", index);
    ExpectLine(frame, "Collector Max Delay: " + std::to_string(collector_max_delay), index);
    ExpectLine(frame, "TLV Type: Terminator (0x00)", index);
}

// Serves both directions: the response flag selects which TLV type must be shown, while the
// requester fields are laid out the same in a marker and its response.
void ExpectMarker(const std::string &frame, const MarkerPdu &marker, size_t index)
{
    ExpectLine(frame, "[Protocols in frame: eth:ethertype:slow:marker]", index);
    EXPECT_NE(frame.find("\nMarker Protocol\n"), std::string::npos) << frame;
    ExpectLine(frame, "Slow Protocols subtype: Marker Protocol (0x02)", index);
    ExpectLine(frame, marker.response ? "TLV Type: Marker Response Information (0x02)"
                                      : "TLV Type: Marker Information (0x01)",
               index);
    ExpectLine(frame, "Requester Port: " + std::to_string(marker.requester_port), index);
    ExpectLine(frame, "Requester System: " + Mac(marker.requester_system), index);
    ExpectLine(frame, "Requester Transaction ID: " + std::to_string(marker.transaction_id), index);
    ExpectLine(frame, "Requester Pad: 0", index);
    ExpectLine(frame, "TLV Type: Marker Terminator (0x00)", index);
}

class TsharkDecode : public LacpRoadTest {};

TEST_F(TsharkDecode, EverySlowProtocolFrameOurPortsSendDecodesCleanly)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed: the capture is not decoded";

    StartLacpAggregation();
    std::vector<uint8_t> classes(64);
    std::iota(classes.begin(), classes.end(), uint8_t{0});
    // One frame of every class, so that the class map read below has been filled by traffic.
    ASSERT_EQ(SendClasses(kMaster, classes), 64);

    // Two busy classes on one port: the rebalancing moves one of them
    // behind a marker for that class.  Each in a call of its own, since a
    // run of packets on one port counts for the run's last class.
    PlacpAggr aggr = PortRecord(kMaster)->pAggr;
    // Turns the class map round, from class to port into port to classes. The entry with the
    // lowest key supplies the pair; pair refers into this map, which must therefore stay unchanged
    // until the last check.
    std::map<USHORT, std::vector<uint8_t>> by_port;
    for (unsigned c = 0; c < 64; ++c) by_port[aggr->MacClassMap[c]].push_back(static_cast<uint8_t>(c));
    const std::vector<uint8_t> &pair = by_port.begin()->second;
    ASSERT_GE(pair.size(), 2u);
    for (uint8_t busy : {pair[0], pair[1]}) {
        ASSERT_EQ(SendClasses(kMaster, std::vector<uint8_t>(150, busy)), 150);
    }
    // Time for the rebalancing to run on the load just built up; the check for a moved class at
    // the end depends on it.
    RunSeconds(16);

    // The identifier does not fit in 16 bits, so a response that echoed only its low half would
    // fail the comparison at the end.
    partner_->SendMarker(5, 0x00012345);  // answered with a marker response
    // The partner moves link 4 to another group: port 4 leaves DISTRIBUTING
    // with a marker for all its classes.
    partner_->SetLinkKey(4, 0x0077);
    RunSeconds(5);

    // Everything our ports sent through SendFrame, in sending order.
    std::map<uint64_t, std::vector<uint8_t>> sent;
    // Keying by the sending order merges the three wires' lists into one sequence. Frames sent by
    // another kind of call are left out, since the loop below accepts nothing but LACPDUs and
    // marker PDUs.
    for (uint16_t port : kPorts) {
        for (const adaptersim::WireFrame &frame : Port(port).wire.Frames()) {
            if (frame.via == adaptersim::CallKind::SendFrame) sent[frame.order] = frame.bytes;
        }
    }
    std::string path = (root_.path() / "slow.pcap").string();
    tarn::PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, &error)) << error;
    std::vector<std::vector<uint8_t>> frames;
    for (const auto &[order, bytes] : sent) {
        // The time stamp is made from the sending order, not from the clock: it only has to rise
        // from frame to frame.
        writer.Write(bytes, order * kMs);
        frames.push_back(bytes);
    }
    writer.Close();

    // With -n tshark resolves no names, so addresses appear as the digits Mac() prints; -V prints
    // every field. The capture is closed first so that tshark reads it whole.
    std::string text = Shell("tshark -n -r '" + path + "' -V 2>/dev/null");
    std::vector<std::string> decoded = Frames(text);
    // Must stop the test on a mismatch: the loop below uses one index for both lists.
    ASSERT_EQ(decoded.size(), frames.size()) << text.substr(0, 2000);
    EXPECT_EQ(text.find("Malformed"), std::string::npos);

    size_t lacpdus = 0, markers = 0, responses = 0;
    std::set<uint32_t> transactions;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), 132u) << "frame " << i + 1;
        EXPECT_NE(decoded[i].find("\nSlow Protocols\n"), std::string::npos) << decoded[i];
        Lacpdu pdu;
        MarkerPdu marker;
        if (DecodeLacpdu(frames[i], pdu)) {
            ++lacpdus;
            // Whichever port sent the frame, the group speaks with the master's address as its
            // system.
            EXPECT_EQ(pdu.actor.system, adaptersim::AddressForPort(kMaster));
            EXPECT_EQ(pdu.actor.key, kKey);
            ExpectLacpdu(decoded[i], pdu, i, 1);
        } else if (DecodeMarker(frames[i], marker)) {
            if (marker.response) ++responses;
            else ++markers;
            // Only our own markers count here; the response carries the identifier the partner
            // chose.
            if (!marker.response) transactions.insert(marker.transaction_id);
            ExpectMarker(decoded[i], marker, i);
        } else {
            ADD_FAILURE() << "frame " << i + 1 << " is neither an LACPDU nor a marker PDU";
        }
    }
    EXPECT_GT(lacpdus, 0u);
    EXPECT_EQ(responses, 1u);
    EXPECT_TRUE(transactions.count(0xFFFF)) << "no marker for all classes";
    // A marker for a single class carries the class number as its identifier. Either of the two
    // busy classes may be the one that moved.
    EXPECT_TRUE(transactions.count(pair[0]) || transactions.count(pair[1])) << "no marker for a moved class";
    // The two identifiers checked above always differ, because a class is at most 63, so they take
    // at least two markers.
    EXPECT_GE(markers, 2u);
    ASSERT_EQ(partner_->Link(5).marker_responses.size(), 1u);
    EXPECT_EQ(partner_->Link(5).marker_responses[0].transaction_id, 0x00012345u);
    EXPECT_EQ(partner_->Link(5).marker_responses[0].requester_port, 3);  // the partner's port on link 5
    EXPECT_EQ(partner_->Link(5).marker_responses[0].requester_system, partner_config_.system);
}

// The partner's own frames decode as cleanly: what the scenarios above
// prove rests on its LACPDUs and marker responses being the standard's.
TEST_F(TsharkDecode, ThePartnersFramesDecodeCleanlyToo)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed: the capture is not decoded";

    StartLacpAggregation();
    partner_->SetNeverSync(true);  // our ports send markers, which the partner answers
    RunSeconds(3);

    std::string path = (root_.path() / "partner.pcap").string();
    tarn::PcapWriter writer;
    ASSERT_TRUE(writer.Open(path));
    std::vector<std::vector<uint8_t>> frames;
    for (uint16_t port : kPorts) {
        for (const auto &received : Port(port).received) {
            // The number of frames collected so far serves as the time: 0, 1, 2 and so on, times
            // kMs. It keeps rising across the ports, although their lists are joined one after
            // another and not merged by arrival.
            writer.Write(received->bytes, frames.size() * kMs);
            frames.push_back(received->bytes);
        }
    }
    writer.Close();
    std::string text = Shell("tshark -n -r '" + path + "' -V 2>/dev/null");
    std::vector<std::string> decoded = Frames(text);
    ASSERT_EQ(decoded.size(), frames.size());
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
    size_t lacpdus = 0, responses = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        Lacpdu pdu;
        MarkerPdu marker;
        if (DecodeLacpdu(frames[i], pdu)) {
            ++lacpdus;
            EXPECT_EQ(pdu.actor.system, partner_config_.system);
            ExpectLacpdu(decoded[i], pdu, i, 0);
        } else if (DecodeMarker(frames[i], marker)) {
            // The partner was never told to send a marker in this test, so each marker PDU from it
            // must be an answer.
            EXPECT_TRUE(marker.response);
            ++responses;
            ExpectMarker(decoded[i], marker, i);
        } else {
            ADD_FAILURE() << "frame " << i + 1 << " is neither an LACPDU nor a marker PDU";
        }
    }
    EXPECT_GT(lacpdus, 0u);
    // One answer for each of the three ports, whose markers the partner's refusal to synchronise
    // brings about.
    EXPECT_EQ(responses, 3u);
}

}  // namespace
}  // namespace e2elacp
