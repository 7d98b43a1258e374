#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A crafted Slow Protocols peer on one interface, for what Open vSwitch
never does: it sends a Marker PDU and waits for the Marker Response, or
sends a malformed LACPDU.  Run inside the peer's network namespace; prints
one JSON object with the outcome."""
import argparse
import json
import socket
import struct
import sys
import time

SLOW_PROTOCOLS = bytes.fromhex("0180c2000002")
ETH_P_SLOW = 0x8809


def mac(text):
    return bytes.fromhex(text.replace(":", ""))


def text_mac(raw):
    return ":".join(f"{b:02x}" for b in raw)


def header(source, subtype):
    return SLOW_PROTOCOLS + source + struct.pack("!HBB", ETH_P_SLOW, subtype, 1)


def marker_pdu(source, port, system, transaction):
    body = struct.pack("!BBH6sIH", 1, 16, port, system, transaction, 0)
    frame = header(source, 2) + body + bytes([0, 0]) + bytes(90)
    return frame  # 124 bytes


def malformed_lacpdu(source):
    # Actor information TLV with length 19 instead of 20: every other field
    # as a real LACPDU has it.
    actor = struct.pack("!BBH6sHHHB3s", 1, 19, 0x8000, source, 9, 0x80, 9, 0x05, bytes(3))
    partner = struct.pack("!BBH6sHHHB3s", 2, 20, 0, bytes(6), 0, 0, 0, 0, bytes(3))
    collector = struct.pack("!BBH12s", 3, 16, 0, bytes(12))
    frame = header(source, 1) + actor + partner + collector + bytes([0, 0]) + bytes(50)
    return frame


def open_socket(interface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_SLOW))
    s.bind((interface, ETH_P_SLOW))
    return s


def await_marker_response(s, expect_from, port, system, transaction, timeout):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            frame = s.recv(2048)
        except socket.timeout:
            return None
        if len(frame) < 34 or frame[14] != 2 or frame[16] != 2:
            continue
        if expect_from and frame[6:12] != expect_from:
            continue
        got_port, got_system, got_transaction = struct.unpack("!H6sI", frame[18:30])
        return {
            "from": text_mac(frame[6:12]),
            "length": len(frame),
            "tlv_length": frame[17],
            "requester_port": got_port,
            "requester_system": text_mac(got_system),
            "transaction": got_transaction,
            "matches": (got_port, got_system, got_transaction) == (port, system, transaction),
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("command", choices=["marker", "malformed"])
    parser.add_argument("--interface", required=True)
    parser.add_argument("--source", required=True, help="our MAC address")
    parser.add_argument("--expect-from", default="", help="MAC address the response must come from")
    parser.add_argument("--timeout", type=float, default=5.0)
    args = parser.parse_args()

    source = mac(args.source)
    s = open_socket(args.interface)
    if args.command == "marker":
        port, transaction = 9, 0x12345678
        s.send(marker_pdu(source, port, source, transaction))
        response = await_marker_response(s, mac(args.expect_from) if args.expect_from else b"",
                                         port, source, transaction, args.timeout)
        print(json.dumps({"sent": "marker", "response": response}))
        return 0 if response and response["matches"] else 1
    s.send(malformed_lacpdu(source))
    print(json.dumps({"sent": "malformed lacpdu"}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
