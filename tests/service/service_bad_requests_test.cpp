// SPDX-License-Identifier: Apache-2.0
// What each bad request gets, held to the table of docs/SERVICE.md ("What a
// bad request gets"): every row of that table is a case here and every
// case a row there, and each one is sent to a running tarnd.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "control.h"
#include "control_protocol.h"
#include "raw_connection.h"
#include "service_fixture.h"
#include "socket_io.h"
#include "system_root.h"

namespace servicetest {
namespace {

namespace ctl = tarn::control;

// Holds a running tarnd to the table in docs/SERVICE.md, which is read at run time. DocumentedRows
// turns the table into Rows of expected results, Cases builds the bytes to send, and the two are
// joined by the text of the first cell, so a change of wording has to be made in both. The test
// first compares the two sets of names, then plays the cases against one shared service: it
// prepares the state that Before names, sends the bytes, and checks the answer, the driver's debug
// log and whether the session goes on. A case must leave the device free for the next.
constexpr size_t kConnectionBound = 16;  // ControlServer::kMaxConnections

// One row of the table as the document states it.
struct Row {
    std::optional<uint32_t> status;  // none: "no answer"
    bool session_ends = false;
    bool driver_answers = false;
};

// A blank text gives npos for first and returns empty, since substr at npos would throw. For "
// driver " first is 2 and last is 7, so six characters are kept.
std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string WithoutBackticks(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
    return text;
}

// The statuses a table row may name; a name outside this map makes DocumentedRows fail, so a new
// status in the document needs an entry here.
const std::map<std::string, uint32_t> &StatusByName()
{
    static const std::map<std::string, uint32_t> names = {
        {"STATUS_INVALID_HANDLE", ctl::kStatusInvalidHandle},
        {"STATUS_INVALID_PARAMETER", ctl::kStatusInvalidParameter},
        {"STATUS_INVALID_DEVICE_REQUEST", ctl::kStatusInvalidDeviceRequest},
        {"STATUS_ACCESS_DENIED", ctl::kStatusAccessDenied},
        {"STATUS_BUFFER_TOO_SMALL", ctl::kStatusBufferTooSmall},
        {"STATUS_REVISION_MISMATCH", ctl::kStatusRevisionMismatch},
        {"STATUS_PRIVILEGE_NOT_HELD", ctl::kStatusPrivilegeNotHeld},
        {"STATUS_INVALID_BUFFER_SIZE", ctl::kStatusInvalidBufferSize},
    };
    return names;
}

// The table under "### What a bad request gets", keyed by its first cell.
std::map<std::string, Row> DocumentedRows(std::string &error)
{
    std::map<std::string, Row> rows;
    std::ifstream doc(TARN_SOURCE_DIR "/docs/SERVICE.md");
    if (!doc) {
        error = "cannot read docs/SERVICE.md";
        return rows;
    }
    std::string line;
    bool in_section = false, in_table = false;
    while (std::getline(doc, line)) {
        // Any line that begins with # counts as a heading, and the next one after the section's
        // own ends the search, even a deeper one.
        if (line.rfind("#", 0) == 0) {
            if (in_section) break;
            in_section = line == "### What a bad request gets";
            continue;
        }
        if (!in_section) continue;
        if (line.rfind("|", 0) != 0) {
            if (in_table) break;
            continue;
        }
        in_table = true;
        std::vector<std::string> cells;
        // The leading pipe is cut off so that cells[0] is the request: "| a | b | c | d |" gives
        // a, b, c and d, with nothing after the last pipe.
        std::stringstream cut(line.substr(1));
        std::string cell;
        while (std::getline(cut, cell, '|')) cells.push_back(Trim(WithoutBackticks(cell)));
        // Drops the column titles, the dashed line under them and lines with fewer than four
        // cells; a real row cut short this way shows up later as a case that is not in the table.
        if (cells.size() < 4 || cells[0] == "request" || cells[0].rfind("---", 0) == 0) continue;
        Row row;
        if (cells[1] != "no answer") {
            auto named = StatusByName().find(cells[1]);
            if (named == StatusByName().end()) {
                error = "unknown status in the table: " + cells[1];
                return rows;
            }
            row.status = named->second;
        }
        row.session_ends = cells[2].rfind("ended", 0) == 0;
        // Parsing goes on after this error, and a later one replaces it; the caller asserts that
        // the text is empty.
        if (!row.session_ends && cells[2] != "goes on") error = "session neither ended nor going on: " + cells[2];
        row.driver_answers = cells[3] == "driver";
        if (!row.driver_answers && cells[3] != "channel") error = "answered by neither channel nor driver: " + cells[3];
        rows[cells[0]] = row;
    }
    if (rows.empty() && error.empty()) error = "no table under \"What a bad request gets\"";
    return rows;
}

std::vector<uint8_t> Header(uint8_t major, uint32_t code = 0, uint32_t input = 0, uint32_t output = 0)
{
    ctl::RequestHeader header;
    header.major = major;
    header.control_code = code;
    header.input_length = input;
    header.output_length = output;
    return ctl::EncodeRequestHeader(header);
}

// Appends zero bytes without touching the header, so declared and sent lengths can differ on
// purpose.
std::vector<uint8_t> WithInput(std::vector<uint8_t> bytes, size_t input)
{
    bytes.resize(bytes.size() + input, 0);
    return bytes;
}

std::vector<uint8_t> Create() { return Header(ctl::kMajorCreate); }
std::vector<uint8_t> Close() { return Header(ctl::kMajorClose); }
std::vector<uint8_t> PortCount() { return Header(ctl::kMajorDeviceControl, IOCTL_GET_PORT_COUNT, 0, 4); }

enum class Before {
    Nothing,       // the bytes are the connection's first
    Create,        // after a successful create
    AnotherHolds,  // the first request, while another client holds the device
    BoundFilled,   // the first request of a connection beyond the bound
    OtherUser,     // the first request, from a user that is neither root nor the service's
};

// The request text must match the table's cell once its backticks are gone. For OtherUser the
// bytes are not sent: StatusAsAnotherUser makes its own create.
struct Case {
    std::string request;  // the table's first cell
    Before before;
    std::vector<uint8_t> bytes;  // none: nothing is sent
    bool end_sending = false;    // the client ends its side after the bytes
};

// The short buffers follow from the limits: 7168 bytes for 256 records is 28 a record, so a
// 28-byte buffer holds one of the two simulated ports; 48128 for 256 is 188 a record, so 100 bytes
// hold none.
std::vector<Case> Cases()
{
    std::vector<uint8_t> reserved = PortCount();
    // Each of these changes one byte of an otherwise valid header: index 7 is the reserved byte, 4
    // the version, 0 part of the magic.
    reserved[7] = 1;
    std::vector<uint8_t> bad_magic = PortCount();
    bad_magic[0] ^= 0xFF;
    std::vector<uint8_t> version_2 = PortCount();
    version_2[4] = 2;
    // The header promises 28 bytes and 10 follow, so 18 are still due when the client ends its
    // side.
    std::vector<uint8_t> cut_off = WithInput(Header(ctl::kMajorDeviceControl, IOCTL_SET_PORT, 28, 0), 10);
    const uint32_t unknown_code = CTL_CODE(FILE_DEVICE_TARN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);
    // The connection-bound and idle cases come last: the connections they
    // leave are ended by the service itself.
    return {
        {"a peer other than root and the service's user", Before::OtherUser, Create()},
        {"a create while another client holds the device", Before::AnotherHolds, Create()},
        {"a first request other than create", Before::Nothing, PortCount()},
        {"unknown major function", Before::Create, Header(0x03)},
        {"second create", Before::Create, Create()},
        {"create or close with a code or lengths", Before::Create, WithInput(Header(ctl::kMajorClose, 0, 4, 0), 4)},
        {"reserved byte set", Before::Create, reserved},
        {"IOCTL_SET_PORT with fewer than 28 input bytes", Before::Create,
         WithInput(Header(ctl::kMajorDeviceControl, IOCTL_SET_PORT, 10, 0), 10)},
        {"IOCTL_GET_PORT_COUNT with fewer than 4 output bytes", Before::Create,
         Header(ctl::kMajorDeviceControl, IOCTL_GET_PORT_COUNT, 0, 2)},
        {"output length above 7168 (256 records)", Before::Create,
         Header(ctl::kMajorDeviceControl, IOCTL_READ_ALL_PORTS, 0, ctl::kMaxBufferLength + 1)},
        {"IOCTL_READ_PORT_DIAGNOSTICS with an output length above 48128 (256 of its records)", Before::Create,
         Header(ctl::kMajorDeviceControl, IOCTL_READ_PORT_DIAGNOSTICS, 0, ctl::kMaxDiagnosticsLength + 1)},
        {"input length above 7168", Before::Create, Header(ctl::kMajorDeviceControl, IOCTL_SET_PORT, 1 << 20, 0)},
        {"wrong magic", Before::Create, bad_magic},
        {"another version", Before::Create, version_2},
        {"a request cut off by the connection's end", Before::Create, cut_off, true},
        {"IOCTL_READ_ALL_PORTS with an output buffer too small for the port count", Before::Create,
         Header(ctl::kMajorDeviceControl, IOCTL_READ_ALL_PORTS, 0, 28)},
        {"IOCTL_READ_PORT_DIAGNOSTICS with an output buffer too small for the port count", Before::Create,
         Header(ctl::kMajorDeviceControl, IOCTL_READ_PORT_DIAGNOSTICS, 0, 100)},
        {"an unknown control code", Before::Create, Header(ctl::kMajorDeviceControl, unknown_code, 0, 0)},
        {"no first request within 2 s", Before::Nothing, {}},
        {"a connection beyond the 16th", Before::BoundFilled, {}},
    };
}

// The create's status as a user other than root and the service's sees it.
std::optional<uint32_t> StatusAsAnotherUser(const std::string &socket, bool &ended)
{
    // The user is changed in a child, since the test could not get root back after setuid; the
    // pipe carries the status and the end flag back as two 32-bit numbers.
    int report[2];
    if (::pipe(report) != 0) return std::nullopt;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // The group goes first, because after setuid the process may no longer change it. Exit 3
        // writes no report, and the parent then returns no status.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        RawConnection connection(socket);
        // 0xFFFFFFFF stays in place when no connection or answer came, and the caller then gets
        // this number rather than none.
        uint32_t result[2] = {0xFFFFFFFFu, 0};
        if (connection.connected()) {
            std::optional<uint32_t> status = connection.StatusOf(Create());
            if (status) result[0] = *status;
            result[1] = connection.EndedByService() ? 1 : 0;
        }
        (void)!::write(report[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    uint32_t result[2] = {0xFFFFFFFFu, 0};
    // The parent's write end is closed above, so a child that dies without a report gives end of
    // file here instead of a hang.
    bool read = ::read(report[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read) return std::nullopt;
    ended = result[1] == 1;
    return result[0];
}

using BadRequestTest = ServiceTest;

TEST_F(BadRequestTest, EveryRowOfTheDocumentedTableHolds)
{
    std::string error;
    std::map<std::string, Row> rows = DocumentedRows(error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<Case> cases = Cases();
    std::set<std::string> tested;
    for (const Case &c : cases) tested.insert(c.request);
    // Both directions are checked, with expectations rather than assertions, so that one unmatched
    // name does not keep the other cases from running.
    for (const auto &[request, row] : rows) EXPECT_TRUE(tested.count(request)) << "no case for the row: " << request;
    for (const std::string &request : tested) EXPECT_TRUE(rows.count(request)) << "not in the table: " << request;

    StartService({"--sim", "3,4"});
    const std::string socket = tarn::ControlSocketPath(root_);
    // Mode 0711 on the root lets others pass through and 0666 on the socket lets them connect, so
    // a refusal has to come from the service.
    if (::geteuid() == 0) {
        // Past the socket's own mode, the peer's credentials still decide.
        ASSERT_EQ(::chmod(root_.c_str(), 0711), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
    }
    for (const Case &c : cases) {
        auto found = rows.find(c.request);
        if (found == rows.end()) continue;
        const Row &row = found->second;
        SCOPED_TRACE(c.request);
        const size_t creates = CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n");

        if (c.before == Before::OtherUser) {
            if (::geteuid() != 0) {
                std::cout << "[ SKIPPED  ] " << c.request << ": needs root to connect as another user\n";
                continue;
            }
            bool ended = false;
            EXPECT_EQ(StatusAsAnotherUser(socket, ended), row.status);
            EXPECT_EQ(ended, row.session_ends);
            EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), creates);
            continue;
        }

        // Both live until the end of the iteration, so the device stays held and the bound stays
        // filled while the request is judged.
        std::unique_ptr<RawConnection> holder;
        std::vector<std::unique_ptr<RawConnection>> filling;
        if (c.before == Before::AnotherHolds) {
            holder = std::make_unique<RawConnection>(socket);
            ASSERT_EQ(holder->StatusOf(Create()), ctl::kStatusSuccess);
        }
        if (c.before == Before::BoundFilled) {
            for (size_t i = 0; i < kConnectionBound; ++i) {
                filling.push_back(std::make_unique<RawConnection>(socket));
                ASSERT_TRUE(filling.back()->connected());
            }
        }
        RawConnection connection(socket);
        ASSERT_TRUE(connection.connected());
        if (c.before == Before::Create) {
            ASSERT_EQ(connection.StatusOf(Create()), ctl::kStatusSuccess);
        }
        const size_t controls_before = CountInDebugLog("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n");
        // Empty bytes are a case in themselves: the client stays silent and waits for the service
        // to act.
        if (!c.bytes.empty()) {
            ASSERT_TRUE(connection.Send(c.bytes));
        }
        if (c.end_sending) connection.EndSending();

        // A row without a status is checked by EndedByService below, which is true only if the end
        // comes with no byte before it.
        if (row.status) {
            std::optional<ctl::Answer> answer = connection.Receive();
            ASSERT_TRUE(answer.has_value()) << "no answer";
            EXPECT_EQ(answer->status, *row.status) << ctl::StatusName(answer->status);
            EXPECT_EQ(answer->information, 0u);
            EXPECT_TRUE(answer->output.empty());
        }
        // The log tells who answered: one more line for the driver, none for the channel.
        EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_DEVICE_CONTROL\n"), controls_before + (row.driver_answers ? 1 : 0))
            << (row.driver_answers ? "the driver did not answer" : "the request reached the driver");
        if (row.session_ends) {
            EXPECT_TRUE(connection.EndedByService()) << "the session goes on";
        } else {
            // It goes on: the next request is served, and the close ends it.
            std::optional<ctl::Answer> count = (connection.Send(PortCount()), connection.Receive());
            ASSERT_TRUE(count.has_value());
            EXPECT_EQ(count->status, ctl::kStatusSuccess);
            // Two simulated ports, as a little-endian 32-bit number.
            EXPECT_EQ(count->output, (std::vector<uint8_t>{2, 0, 0, 0}));
            EXPECT_EQ(connection.StatusOf(Close()), ctl::kStatusSuccess);
            EXPECT_TRUE(connection.EndedByService());
        }
        // The refusal must not have disturbed the holder, which still closes normally; this also
        // frees the device for the next case.
        if (holder) {
            EXPECT_EQ(holder->StatusOf(Close()), ctl::kStatusSuccess);
            EXPECT_TRUE(holder->EndedByService());
        }
        // Whatever the session did, its handle is closed once it has ended.
        EXPECT_EQ(CountInDebugLog("TARN.SYS: IRP_MJ_CREATE\n"), CountInDebugLog("TARN.SYS: IRP_MJ_CLOSE\n"));
    }
}

}  // namespace
}  // namespace servicetest
