#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora of fuzz/corpus/ from real captures and files.

    fuzz/make_seeds.py [--captures fuzz/captures] [--out fuzz/corpus]

captures/interop-openvswitch.pcap is tarnd's own record (--pcap) of the
interoperability run against Open vSwitch's LACP bond: the switch's LACPDUs
in every state of a bring-up and a link flap, tarn's answers, and marker
requests and responses.  captures/interop-tarnconfig.dat is the
configuration file of that run.  captures/tarnd-registry-v5.reg and
-v4.reg are the registry files tarnd writes for `--sim 3,4,5,6` in the
layouts of both versions.  Each corpus is written in its target's input
format (see the comment at the top of each *_fuzzer.cpp).
"""
import argparse
import os
import shutil
import struct
import sys

SLOW_PROTOCOLS = 0x8809
RECORD = struct.Struct("<BBBBHHHHIBBBB8s")  # the 28-byte port record


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data, 0)[0]
    if magic not in (0xA1B2C3D4, 0xA1B23C4D):
        raise SystemExit(f"{path}: not a little-endian pcap file")
    at = 24
    while at + 16 <= len(data):
        _, _, caplen, _ = struct.unpack_from("<IIII", data, at)
        at += 16
        yield data[at:at + caplen]
        at += caplen


def rx_step(port_index, frame):
    return bytes([0, port_index]) + struct.pack("<H", len(frame)) + frame


def rx_seeds(frames):
    slow = []
    seen = set()
    for frame in frames:
        if len(frame) < 15 or struct.unpack_from(">H", frame, 12)[0] != SLOW_PROTOCOLS:
            continue
        # The same PDU from the same sender in the same states once.
        if frame in seen:
            continue
        seen.add(frame)
        slow.append(frame)
    seeds = {}
    # Every distinct frame alone, on a port of each kind in turn
    # (0 unconfigured, 1 and 2 static, 3 and 4 LACP aggregation, 5 individual).
    for i, frame in enumerate(slow):
        seeds[f"frame-{i:03d}"] = rx_step((3, 4, 5, 0, 1)[i % 5], frame)
    # Runs of consecutive frames with the time between them, as captured.
    for start in range(0, len(slow) - 4, max(1, len(slow) // 8)):
        run = b""
        for j, frame in enumerate(slow[start:start + 4]):
            run += rx_step(3 + j % 3, frame) + bytes([6, 0, 9])  # one second on
        seeds[f"run-{start:03d}"] = run
    return seeds


def config_line(port, mode, key, active, short, master, aggregator):
    return f"{port:03d}:{mode:03d}:{key:03d}:{active}:{short}:{master}:{aggregator:03d}\r\n"


def config_file(lines):
    return ((";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n" +
             "".join(lines) + ";end of port details\r\n").encode())


def config_seeds(captured):
    files = {
        "interop": captured,
        "static-trunk": config_file([config_line(1, 1, 0, 0, 0, 1, 1), config_line(2, 1, 0, 0, 0, 0, 1),
                                     config_line(3, 1, 0, 0, 0, 0, 1)]),
        "two-trunks": config_file([config_line(1, 1, 0, 0, 0, 1, 1), config_line(2, 1, 0, 0, 0, 0, 1),
                                   config_line(5, 1, 0, 0, 0, 1, 5), config_line(6, 1, 0, 0, 0, 0, 5)]),
        "lacp-aggregation": config_file([config_line(3, 3, 51, 1, 1, 1, 3), config_line(4, 3, 51, 1, 1, 0, 3),
                                         config_line(5, 3, 51, 1, 0, 0, 3)]),
        "lacp-individual": config_file([config_line(p, 2, 7, p % 2, 1, 1, p) for p in (1, 2, 3, 4)]),
        "every-mode": config_file([config_line(1, 0, 0, 0, 0, 0, 0), config_line(2, 1, 0, 0, 0, 1, 2),
                                   config_line(3, 1, 0, 0, 0, 0, 2), config_line(4, 3, 33, 1, 0, 1, 4),
                                   config_line(5, 3, 33, 0, 1, 0, 4), config_line(6, 2, 9, 1, 1, 1, 6),
                                   config_line(7, 1, 0, 0, 0, 0, 8), config_line(8, 1, 0, 0, 0, 1, 8)]),
        "member-line-twice": config_file([config_line(2, 1, 0, 0, 0, 0, 1), config_line(2, 1, 0, 0, 0, 0, 3),
                                          config_line(1, 1, 0, 0, 0, 1, 1), config_line(3, 1, 0, 0, 0, 1, 3)]),
    }
    seeds = {}
    for name, text in files.items():
        # In order once, and in reverse order with every port registering again.
        seeds[f"{name}-in-order"] = bytes([0, 0]) + text
        seeds[f"{name}-reversed-again"] = bytes([0x80, 0xFF]) + text
    return seeds


def record(port, lacp=0, aggregation=0, active=0, master=0, key=0, aggregator=0, timeout=0):
    return RECORD.pack(lacp, aggregation, active, master, port, key, aggregator, 0, 0, timeout, 0, 0, 0, b"\0" * 8)


SET, READ_ALL, COUNT = 0, 1, 2


def request(pick, payload=b"", step=0):
    # step 0: a request on the open session; shape 0: the header as tarnctl sends it
    return bytes([step, 0, pick]) + payload


def control_seeds():
    count = request(COUNT)
    read_all = request(READ_ALL + 4 * 6)  # room for the six ports
    seeds = {
        "read-back": count + read_all,
        # README's sequence: a static trunk from the command line, then LACP on it.
        "static-then-lacp": (request(SET, record(4, aggregation=1, master=1, aggregator=4)) +
                             request(SET, record(5, aggregation=1, aggregator=4)) +
                             request(SET, record(6, aggregation=1, aggregator=4)) +
                             request(SET, record(4, lacp=1, aggregation=1, active=1, master=1, key=7,
                                                 aggregator=4, timeout=1)) +
                             bytes([6, 255]) * 3 + read_all),
        # The file's trunk taken apart and a member moved while a link drops.
        "dissolve-and-move": (request(SET, record(1)) + bytes([5, 2]) +
                              request(SET, record(2, aggregation=1, master=1, aggregator=2)) +
                              request(SET, record(3, aggregation=1, aggregator=2)) + bytes([0x85, 2]) + read_all),
        "individual-lacp": (request(SET, record(5, lacp=1, active=1, master=1, key=3, aggregator=5)) +
                            bytes([6, 255]) * 2 + bytes([4, 4]) + read_all),
        "member-transition": request(SET, record(2, lacp=1, aggregation=1, active=1, key=7, aggregator=1)),
        "unregister-master": bytes([4, 0]) + read_all + bytes([4, 0]) + read_all,
        "close-and-reopen": count + bytes([7]) + count + bytes([15]) + count + bytes([23]) + count,
    }
    return seeds


def registry_seeds(captures):
    seeds = {}
    for name in ("tarnd-registry-v5.reg", "tarnd-registry-v4.reg"):
        with open(os.path.join(captures, name), "rb") as f:
            seeds[name] = f.read()
    # Every kind of value the registry editor writes, a continued hex line,
    # a comment and a bare LF.
    seeds["every-value-kind.reg"] = (
        b"Windows Registry Editor Version 5.00\r\n\r\n; exported\r\n"
        b"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tarn]\r\n"
        b"\"Type\"=dword:00000001\r\n\"Group\"=\"TARN\"\r\n\"Quoted\"=\"a \\\"b\\\" c\\\\d\"\r\n"
        b"@=\"default\"\r\n\"ImagePath\"=hex(2):25,00,53,00,\\\r\n  79,00,00,00\r\n"
        b"\"Blob\"=hex:01,ff,7A\r\n\"List\"=hex(7):41,00,00,00,00,00\n\"Empty\"=\"\"\r\n")
    return seeds


def write(out, name, seeds):
    directory = os.path.join(out, name)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for seed, data in sorted(seeds.items()):
        with open(os.path.join(directory, seed), "wb") as f:
            f.write(data)
    print(f"{name}: {len(seeds)} seeds")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--captures", default=os.path.join(here, "captures"))
    parser.add_argument("--out", default=os.path.join(here, "corpus"))
    args = parser.parse_args()
    pcap = os.path.join(args.captures, "interop-openvswitch.pcap")
    config = os.path.join(args.captures, "interop-tarnconfig.dat")
    for path in (pcap, config):
        if not os.path.isfile(path):
            print(f"make_seeds.py: {path} is missing", file=sys.stderr)
            return 2
    with open(config, "rb") as f:
        captured_config = f.read()
    write(args.out, "rx_frames_fuzzer", rx_seeds(list(pcap_frames(pcap))))
    write(args.out, "config_file_fuzzer", config_seeds(captured_config))
    write(args.out, "control_fuzzer", control_seeds())
    write(args.out, "registry_file_fuzzer", registry_seeds(args.captures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
