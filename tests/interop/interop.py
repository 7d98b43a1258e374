#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""tarnd on real interfaces against Open vSwitch's own bond.

Two network namespaces joined by veth pairs, on this machine only:
  ns A: tarnd --interfaces a1,a2,a3,a4 (ports 1..4), IP 10.200.0.1 on tarn1
  ns B: Open vSwitch (user-space datapath), bond0 = b1,b2,b3, IP 10.200.0.2
        on br0; c4 (the far end of a4) for a crafted Slow Protocols peer.
--case picks the scenarios of one run (its own namespaces, switch and tarnd,
so that cases run side by side):
  static   static trunk, the marker responder and a malformed PDU, and a
           tshark decode of every slow-protocol frame on the veths
  lacp     a static trunk converted to LACP (tarnctl save keeps it as the
           restart case's file), member links down and up on both sides,
           Open vSwitch stopped and restarted
  restart  the LACP trunk in tarnconfig.dat: it comes up without a command
           and the switch spreads its streams over all three links; tarnd
           stopped, the switch takes the links out before its timeout; the
           trunk comes back after the restart; a port set to mode 0 leaves
           the switch's bond within a second
  key      one link of the switch's bond has another key: that link stays
           out at both ends, the others carry the traffic; once the keys
           agree it joins the trunk
Every case ends with the rate on the wire: no more than three LACPDUs of
ours per port in any second.
Exits 0 when everything holds, 1 on the first failure, 77 (skip) when the
machine cannot create namespaces or lacks the programs.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
STARTED = time.monotonic()

OUR_MACS = ["02:54:41:52:4e:00", "02:54:41:52:4e:01", "02:54:41:52:4e:02", "02:54:41:52:4e:03"]
CRAFTED_MAC = "02:00:00:00:00:09"
OVS_SYSTEM = "02:4f:56:53:00:01"
OUR_IP, THEIR_IP = "10.200.0.1", "10.200.0.2"
LACP_KEY = 1
SHORT_TIMEOUT = 3.0     # tarn's short timeout (current_while), seconds
WAIT_WHILE = 60.0       # tarn's wait_while before a port first attaches
MALFORMED_LINE = "LacpProcessPackets : malformed slow-protocol frame dropped on port 0x4"

PROGRAMS = {
    "ip": "iproute2", "ovsdb-tool": "openvswitch-switch", "ovsdb-server": "openvswitch-switch",
    "ovs-vswitchd": "openvswitch-switch", "ovs-vsctl": "openvswitch-switch",
    "ovs-appctl": "openvswitch-switch", "iperf3": "iperf3", "tshark": "tshark",
    "tcpdump": "tcpdump", "ping": "iputils-ping",
}


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def say(text):
    print(f"[{time.monotonic() - STARTED:7.1f}s] {text}", flush=True)


def run(args, check=True, timeout=30, env=None):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(args)} exited {result.returncode}: {result.stderr.strip() or result.stdout.strip()}")
    return result


def wait_for(what, probe, timeout, interval=0.25):
    """Calls probe until it answers something true, and returns that; on a
    timeout its last answer (or failure) is part of the message."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = probe()
            if value:
                return value
            last = value
        except Failure as failure:
            last = str(failure)
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f}s waiting for {what}; last: {last}")
        time.sleep(interval)


class Lab:
    """The namespaces, veths, processes and files of one run; clean() undoes all of it."""

    def __init__(self, work, tarnd, tarnctl, peer_script):
        self.work = work
        self.tarnd_path = tarnd
        self.tarnctl_path = tarnctl
        self.peer_script = peer_script
        self.ns_a = f"tarn-ia-{os.getpid()}"
        self.ns_b = f"tarn-ib-{os.getpid()}"
        self.root = os.path.join(work, "root")
        self.ovs_dir = os.path.join(work, "ovs")
        self.capture_dir = os.path.join(work, "captures")
        self.namespaces = []
        self.processes = {}  # name -> Popen
        self.tarnd_starts = []  # wall-clock times, to tell one run's frames from the next's
        self.ovs_env = dict(os.environ, OVS_RUNDIR=self.ovs_dir, OVS_DBDIR=self.ovs_dir,
                            OVS_LOGDIR=self.ovs_dir, OVS_SYSCONFDIR=self.ovs_dir,
                            OVS_PKGDATADIR="/usr/share/openvswitch")
        self.db = f"unix:{self.ovs_dir}/db.sock"
        self.switch_ctl = os.path.join(self.ovs_dir, "vswitchd.ctl")
        self.db_ctl = os.path.join(self.ovs_dir, "ovsdb-server.ctl")

    # ---- plumbing --------------------------------------------------------
    def in_ns(self, ns, *args):
        return ["ip", "netns", "exec", ns, *args]

    def spawn(self, name, args, env=None, log=None):
        out = open(log or os.path.join(self.work, f"{name}.out"), "w")
        self.processes[name] = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env)
        return self.processes[name]

    def reap(self, name, timeout=10):
        proc = self.processes.pop(name, None)
        if proc is None:
            return None
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            return proc.wait()

    def stop(self, name, sig=signal.SIGTERM, timeout=10):
        proc = self.processes.get(name)
        if proc is not None and proc.poll() is None:
            proc.send_signal(sig)
        return self.reap(name, timeout)

    def clean(self):
        if "vswitchd" in self.processes:
            run(["ovs-appctl", "-t", self.switch_ctl, "exit", "--cleanup"], check=False, env=self.ovs_env)
        if "ovsdb" in self.processes:
            run(["ovs-appctl", "-t", self.db_ctl, "exit"], check=False, env=self.ovs_env)
        for name in list(self.processes):
            self.stop(name, timeout=5)
        for ns in self.namespaces:
            run(["ip", "netns", "del", ns], check=False)
        self.namespaces = []

    # ---- namespaces and links -----------------------------------------------
    def build(self):
        for ns in (self.ns_a, self.ns_b):
            result = run(["ip", "netns", "add", ns], check=False)
            if result.returncode != 0:
                raise Skip(f"cannot create network namespaces here: {result.stderr.strip()}")
            self.namespaces.append(ns)
        for ns in (self.ns_a, self.ns_b):
            # IPv4 only, so that the captures and the multicast lists stay small.
            run(self.in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                           "net.ipv6.conf.default.disable_ipv6=1"))
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        for i in range(1, 5):
            peer_ns, peer = self.ns_b, (f"b{i}" if i < 4 else "c4")
            peer_address = ["address", CRAFTED_MAC] if i == 4 else []
            run(["ip", "link", "add", f"a{i}", "netns", self.ns_a, "address", OUR_MACS[i - 1],
                 "type", "veth", "peer", "name", peer, "netns", peer_ns, *peer_address])
            # The member interfaces carry no address, on either side: the
            # host's own stack must neither answer nor accept IP or ARP on
            # them (the TAP does, and br0 on the switch's side).
            for ns, name in ((self.ns_a, f"a{i}"), (peer_ns, peer)):
                run(self.in_ns(ns, "sysctl", "-qw", f"net.ipv4.conf.{name}.rp_filter=1",
                               f"net.ipv4.conf.{name}.arp_ignore=1"))
            # Open vSwitch's user-space datapath reads its veths without the
            # offload header, so whatever is sent into them must leave with
            # checksums finished and segments cut: with the offloads off on
            # our members the kernel does that for tarnd's large segments,
            # as it does for any sender on a veth into that datapath.
            run(self.in_ns(self.ns_a, "ethtool", "-K", f"a{i}", "tx", "off"))
            run(["ip", "-n", self.ns_a, "link", "set", f"a{i}", "up"])
            run(["ip", "-n", peer_ns, "link", "set", peer, "up"])

    def capture(self):
        os.makedirs(self.capture_dir, exist_ok=True)
        for i in range(1, 5):
            path = os.path.join(self.capture_dir, f"a{i}.pcap")
            # Immediate mode: a frame still in the kernel's capture ring
            # when the capture is stopped is lost, and a short run stops
            # within a second of its last frame.
            self.spawn(f"capture-a{i}", self.in_ns(self.ns_a, "tcpdump", "-i", f"a{i}", "-U", "--immediate-mode",
                                                   "-n", "-w", path, "ether", "proto", "0x8809"))
        wait_for("the captures to start", lambda: all(
            os.path.exists(os.path.join(self.capture_dir, f"a{i}.pcap")) for i in range(1, 5)), 10)

    def stop_captures(self):
        for i in range(1, 5):
            self.stop(f"capture-a{i}", sig=signal.SIGINT)

    # ---- Open vSwitch ------------------------------------------------------
    def start_ovsdb(self):
        os.makedirs(self.ovs_dir, exist_ok=True)
        run(["ovsdb-tool", "create", os.path.join(self.ovs_dir, "conf.db"),
             "/usr/share/openvswitch/vswitch.ovsschema"], env=self.ovs_env)
        self.spawn("ovsdb", self.in_ns(self.ns_b, "ovsdb-server", os.path.join(self.ovs_dir, "conf.db"),
                                       f"--remote=punix:{self.ovs_dir}/db.sock",
                                       f"--unixctl={self.db_ctl}",
                                       f"--log-file={self.ovs_dir}/ovsdb-server.log"), env=self.ovs_env)
        wait_for("ovsdb-server", lambda: os.path.exists(f"{self.ovs_dir}/db.sock"), 15)
        self.vsctl("--no-wait", "init")

    def start_switch(self):
        self.spawn("vswitchd", self.in_ns(self.ns_b, "ovs-vswitchd", self.db, "--disable-system",
                                          f"--unixctl={self.switch_ctl}",
                                          f"--log-file={self.ovs_dir}/ovs-vswitchd.log"),
                   env=self.ovs_env, log=os.path.join(self.work, "vswitchd.out"))
        wait_for("ovs-vswitchd", lambda: self.appctl("version", check=False).returncode == 0, 20)

    def stop_switch(self):
        self.appctl("exit", "--cleanup")
        code = self.reap("vswitchd", timeout=15)
        if code not in (0, None):
            raise Failure(f"ovs-vswitchd exited {code}")

    def vsctl(self, *args):
        return run(["ovs-vsctl", f"--db={self.db}", "--timeout=20", *args], env=self.ovs_env).stdout

    def appctl(self, *args, check=True):
        result = run(["ovs-appctl", "-t", self.switch_ctl, *args], check=check, env=self.ovs_env)
        return result if not check else result.stdout

    def build_bridge(self, lacp=False, apart=False):
        """bond0 = b1, b2, b3 (LACP or not), key 7.  With apart, b3 is in a
        bond of its own, bond1 = b3 and c4 (a4's far end; our port 4 stays
        unconfigured), with key 8: the same switch and system, another key
        on that link.  (A bond advertises one key on all its members, and a
        single-interface port says it is individual.)"""
        self.vsctl("add-br", "br0", "--", "set", "bridge", "br0", "datapath_type=netdev")
        bonds = {"bond0": (["b1", "b2"] if apart else ["b1", "b2", "b3"], 7)}
        if apart:
            bonds["bond1"] = (["b3", "c4"], 8)
        for bond, (members, key) in bonds.items():
            if lacp:
                self.vsctl("add-bond", "br0", bond, *members, "bond_mode=balance-tcp", "lacp=active")
            else:
                self.vsctl("add-bond", "br0", bond, *members, "bond_mode=balance-slb", "lacp=off")
            # Pinned, or OVS picks a new key whenever the bond is re-created.
            # The rebalancing every second (10 s by default): flows move onto
            # every member within a short run.
            self.vsctl("set", "port", bond, f"other_config:lacp-system-id={OVS_SYSTEM}",
                       "other_config:lacp-system-priority=100", "other_config:lacp-time=fast",
                       "other_config:bond-rebalance-interval=1000")
            for member in members:
                port_id = 10 + int(member[1])
                self.vsctl("set", "interface", member, f"other_config:lacp-port-id={port_id}",
                           f"other_config:lacp-aggregation-key={key}")
        self.address_bridge()

    def address_bridge(self):
        # br0 is the switch's own TAP: it comes and goes with ovs-vswitchd.
        wait_for("br0", lambda: run(["ip", "-n", self.ns_b, "link", "show", "br0"], check=False).returncode == 0, 20)
        run(["ip", "-n", self.ns_b, "addr", "replace", f"{THEIR_IP}/24", "dev", "br0"])
        run(["ip", "-n", self.ns_b, "link", "set", "br0", "up"])

    def bond_members(self, bond="bond0"):
        """bond/show: member -> 'enabled' / 'disabled'."""
        members = {}
        for line in self.appctl("bond/show", bond).splitlines():
            if line.startswith("member "):
                name, state = line[len("member "):].split(":", 1)
                members[name.strip()] = state.strip()
        return members

    def lacp_show(self, bond="bond0"):
        """lacp/show: (status, {member: {field: value}})."""
        status, members, current = "", {}, None
        for raw in self.appctl("lacp/show", bond).splitlines():
            line = raw.strip()
            if line.startswith("status:"):
                status = line.split(":", 1)[1].strip()
            elif line.startswith("member:"):
                name, state = line[len("member:"):].split(":", 1)
                current = members.setdefault(name.strip(), {"state": state.strip()})
            elif current is not None and ":" in line:
                key, value = line.split(":", 1)
                current[key.strip()] = value.strip()
        return status, members

    # ---- tarnd -----------------------------------------------------------
    def write_config(self, lines):
        drivers = os.path.join(self.root, "system32", "drivers")
        os.makedirs(drivers, exist_ok=True)
        with open(os.path.join(drivers, "tarnconfig.dat"), "wb") as f:
            text = ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
            text += "".join(line + "\r\n" for line in lines) + ";end of port details\r\n"
            f.write(text.encode())

    def start_tarnd(self):
        self.tarnd_starts.append(time.time())
        self.tarnd_log = os.path.join(self.work, "tarnd.log")
        self.spawn("tarnd", self.in_ns(self.ns_a, self.tarnd_path, "--root", self.root,
                                       "--interfaces", "a1,a2,a3,a4", "--log", self.tarnd_log,
                                       "--pcap", os.path.join(self.work, "tarnd.pcap")),
                   log=os.path.join(self.work, "tarnd.out"))
        wait_for("tarnd to register four ports", lambda: len(self.ports()) == 4, 20)

    def tarnctl(self, *args):
        return run([self.tarnctl_path, "--root", self.root, *args]).stdout

    def ports(self):
        proc = self.processes.get("tarnd")
        if proc is None or proc.poll() is not None:
            raise Failure(f"tarnd is not running; see {self.work}/tarnd.out")
        result = run([self.tarnctl_path, "--root", self.root, "ports", "--json"], check=False)
        if result.returncode != 0:
            return {}
        return {p["port"]: p for p in json.loads(result.stdout)}

    def shown(self):
        """tarnctl show --json: every port's diagnostics, by port."""
        result = run([self.tarnctl_path, "--root", self.root, "show", "--json"], check=False)
        if result.returncode != 0:
            return {}
        return {p["port"]: p for p in json.loads(result.stdout)}

    def reasons(self):
        """Why each port does not distribute ("" when it does), as tarnctl show says."""
        return {port: shown["reason"] for port, shown in self.shown().items()}

    def tarnd_log_has(self, text):
        try:
            with open(self.tarnd_log, errors="replace") as f:
                return text in f.read()
        except FileNotFoundError:
            return False

    # ---- traffic -----------------------------------------------------------
    def ping(self, ns, target, count=3):
        result = run(self.in_ns(ns, "ping", "-n", "-q", "-c", str(count), "-i", "0.2", "-W", "2", target),
                     check=False, timeout=30)
        return result.returncode == 0, result.stdout.strip().splitlines()[-2:] if result.stdout else []

    def link_bytes(self):
        """Bytes each way on our a1..a4: {interface: (tx, rx)}."""
        stats = json.loads(run(["ip", "-j", "-s", "-n", self.ns_a, "link", "show"]).stdout)
        return {link["ifname"]: (link["stats64"]["tx"]["bytes"], link["stats64"]["rx"]["bytes"])
                for link in stats if link["ifname"] in ("a1", "a2", "a3", "a4")}

    def traffic_both_ways(self, label):
        for ns, target in ((self.ns_a, THEIR_IP), (self.ns_b, OUR_IP)):
            side = "ours -> theirs" if ns == self.ns_a else "theirs -> ours"
            # The first frames may wait for ARP and a held class (a marker
            # the switch never answers holds it for a second).
            wait_for(f"{label}: ping {side}", lambda: self.ping(ns, target, 2)[0], 20)
            ok, summary = self.ping(ns, target, 5)
            if not ok:
                raise Failure(f"{label}: ping {side} lost packets: {summary}")
            say(f"{label}: ping {side}: {summary[0] if summary else 'ok'}")
        for reverse in (False, True):
            self.iperf(label, reverse)

    def iperf(self, label, reverse, streams=1, seconds=3):
        """One iperf3 run; returns the bytes each of a1..a4 carried in its direction."""
        self.spawn("iperf-server", self.in_ns(self.ns_b, "iperf3", "-s", "-1", "-B", THEIR_IP))
        wait_for("the iperf3 server", lambda: run(self.in_ns(self.ns_b, "ss", "-ltn"), check=False)
                 .stdout.count(f"{THEIR_IP}:5201") > 0, 10)
        args = ["iperf3", "-c", THEIR_IP, "-t", str(seconds), "-P", str(streams), "-J", "--connect-timeout", "5000"]
        if reverse:
            args.append("-R")
        before = self.link_bytes()
        result = run(self.in_ns(self.ns_a, *args), check=False, timeout=seconds + 40)
        after = self.link_bytes()
        self.reap("iperf-server", timeout=10)
        way = 1 if reverse else 0
        per_link = {name: after[name][way] - before[name][way] for name in sorted(after)}
        direction = "theirs -> ours" if reverse else "ours -> theirs"
        try:
            report = json.loads(result.stdout)
            received = report["end"]["sum_received"]["bytes"]
            rate = report["end"]["sum_received"]["bits_per_second"]
        except (ValueError, KeyError):
            raise Failure(f"{label}: iperf3 {direction} failed: {result.stdout[-400:]} {result.stderr[-400:]}")
        if received <= 0:
            raise Failure(f"{label}: iperf3 {direction} moved nothing")
        links = ", ".join(f"{name} {moved / 1e6:.0f}" for name, moved in per_link.items())
        say(f"{label}: iperf3 {direction}: {received / 1e6:.0f} MB, {rate / 1e6:.0f} Mbit/s; "
            f"MB per link: {links}")
        return per_link

    def spread(self, label, carrying, apart=()):
        """The switch spreads eight TCP streams over the links it bundles
        (it rebalances every second here): each port in carrying must take
        part, and those in apart carry nothing but slow-protocol frames."""
        per_link = self.iperf(f"{label}, 8 streams", reverse=True, streams=8, seconds=6)
        total = sum(per_link.values())
        for port in carrying:
            if per_link[f"a{port}"] < total * 0.02:
                raise Failure(f"{label}: the switch sends next to nothing on port {port}'s link: {per_link}")
        for port in apart:
            if per_link[f"a{port}"] > 100_000:
                raise Failure(f"{label}: port {port}'s link carries traffic although it is out: {per_link}")

    def continuous_ping(self, name):
        return self.spawn(name, self.in_ns(self.ns_a, "ping", "-n", "-i", "0.2", "-W", "1", "-w", "60", THEIR_IP))

    def end_ping(self, name):
        self.stop(name, sig=signal.SIGINT)
        with open(os.path.join(self.work, f"{name}.out")) as f:
            text = f.read()
        for line in text.splitlines():
            if "packets transmitted" in line:
                sent = int(line.split()[0])
                got = int(line.split(",")[1].split()[0])
                return sent, got
        raise Failure(f"{name}: no ping summary: {text[-300:]}")

    # ---- captures --------------------------------------------------------------
    def frames(self, interface, *fields, display_filter="eth.type == 0x8809"):
        path = os.path.join(self.capture_dir, f"{interface}.pcap")
        args = ["tshark", "-r", path, "-n", "-Y", display_filter, "-T", "fields", "-E", "separator=|"]
        for field in fields:
            args += ["-e", field]
        result = run(args, check=False, timeout=60)
        rows = []
        for line in result.stdout.splitlines():
            rows.append(line.split("|"))
        return rows


# ---- scenarios ---------------------------------------------------------------

def our_ports_are(lab, mode, distributing, ports=(1, 2, 3)):
    table = lab.ports()
    for number in ports:
        port = table.get(number)
        if port is None or port["mode"] != mode or port["distributing"] != distributing:
            return False
        if distributing and not port["collecting"]:
            return False
    return table


def static_trunk(lab):
    say("static trunk: OVS bond without LACP (balance-slb), our ports 1-3 in mode 1")
    wait_for("OVS to enable b1, b2, b3", lambda: all(
        lab.bond_members().get(m) == "enabled" for m in ("b1", "b2", "b3")), 30)
    wait_for("ports 1-3 static and distributing", lambda: our_ports_are(lab, "static", True), 20)
    # Without LACP an OVS bond is a balance-slb bond, made for switches that
    # know nothing of the trunk: it drops broadcasts arriving on any member
    # but its active one.  A static trunk partner takes them on every link,
    # so our ARP broadcasts are kept off the wire here with a permanent
    # neighbour entry for br0; unicast goes both ways on every member.
    br0 = run(["ip", "-n", lab.ns_b, "-br", "link", "show", "br0"]).stdout.split()[2]
    run(["ip", "-n", lab.ns_a, "neigh", "replace", THEIR_IP, "lladdr", br0, "dev", "tarn1", "nud", "permanent"])
    lab.traffic_both_ways("static trunk")
    run(["ip", "-n", lab.ns_a, "neigh", "del", THEIR_IP, "dev", "tarn1"])


def lacp_negotiated(lab, ports=(1, 2, 3)):
    status, members = lab.lacp_show()
    if "negotiated" not in status:
        return False
    for i in ports:
        member = members.get(f"b{i}", {})
        if member.get("state") != "current attached":
            return False
        if "synchronized collecting distributing" not in member.get("partner state", ""):
            return False
    enabled = lab.bond_members()
    if any(enabled.get(f"b{i}") != "enabled" for i in ports):
        return False
    return our_ports_are(lab, "lacp", True, ports) and (status, members)


def lacp_trunk(lab):
    say("LACP trunk: OVS bond lacp=active (balance-tcp, fast), our aggregation converted to mode 3")
    lab.vsctl("set", "port", "bond0", "lacp=active", "bond_mode=balance-tcp")
    lab.tarnctl("set", "1", "--mode", "lacp", "--key", str(LACP_KEY), "--active", "--short")
    started = time.monotonic()
    wait_for("tarnctl show: port 1 waiting for its wait_while",
             lambda: lab.reasons().get(1, "").startswith("waiting: wait_while "), 15, 0.5)
    say(f"LACP trunk: tarnctl show says port 1 is \"{lab.reasons().get(1)}\"")
    status, members = wait_for("LACP negotiated on both sides", lambda: lacp_negotiated(lab), WAIT_WHILE + 90, 1)
    took = time.monotonic() - started
    say(f"LACP trunk: negotiated after {took:.0f}s (tarn waits {WAIT_WHILE:.0f}s before a port first attaches)")
    if took < WAIT_WHILE - 5:
        raise Failure(f"LACP came up after {took:.0f}s, before tarn's {WAIT_WHILE:.0f}s wait_while")
    for i in (1, 2, 3):
        member = members[f"b{i}"]
        expect = {"partner sys_id": OUR_MACS[0], "partner key": str(LACP_KEY), "partner port_id": str(i)}
        for field, value in expect.items():
            if member.get(field) != value:
                raise Failure(f"OVS sees b{i}'s {field} as {member.get(field)!r}, expected {value!r}")
    table = lab.ports()
    for i in (1, 2, 3):
        if not (table[i]["synchronization"] and table[i]["selected"] == "selected"):
            raise Failure(f"port {i}: {table[i]}")
    reasons = lab.reasons()
    if any(reasons.get(i) != "" for i in (1, 2, 3)):
        raise Failure(f"tarnctl show gives reasons for distributing ports: {reasons}")
    say(f"LACP trunk: OVS status '{status}'; partner {OUR_MACS[0]} key {LACP_KEY} ports 1-3 in sync, "
        "collecting, distributing; ours distributing")
    # What tarnctl keeps of the converted trunk is the file the restart case
    # starts from.
    lab.tarnctl("save")
    with open(os.path.join(lab.root, "system32", "drivers", "tarnconfig.dat"), newline="") as f:
        saved = [line for line in f.read().split("\r\n") if line and not line.startswith(";")]
    if saved[:3] != LACP_TRUNK_LINES:
        raise Failure(f"tarnctl save wrote {saved[:3]} for the converted trunk, not {LACP_TRUNK_LINES}")
    say(f"LACP trunk: tarnctl save keeps it as {', '.join(saved[:3])}")
    lab.traffic_both_ways("LACP trunk")


def busiest_link(lab, counter):
    """The member (1-3) whose a-side counter ("tx" or "rx") grows most while pings run."""
    def snapshot():
        stats = json.loads(run(["ip", "-j", "-s", "-n", lab.ns_a, "link", "show"]).stdout)
        return {link["ifname"]: link["stats64"][counter]["packets"] for link in stats}
    before = snapshot()
    lab.ping(lab.ns_a, THEIR_IP, 10)
    after = snapshot()
    return max((1, 2, 3), key=lambda i: after[f"a{i}"] - before[f"a{i}"])


def member_down_and_up(lab, side):
    # The link the ping's frames use, so that they must move to the others:
    # ours carries our echo requests, theirs the replies.
    port = busiest_link(lab, "tx" if side == "our" else "rx")
    ns, interface = (lab.ns_a, f"a{port}") if side == "our" else (lab.ns_b, f"b{port}")
    label = f"{side} {interface} down and up"
    say(f"{label}: port {port}, the one the ping uses, leaves and comes back while the ping runs")
    lab.continuous_ping("ping-flap")
    time.sleep(1)
    run(["ip", "-n", ns, "link", "set", interface, "down"])
    others = tuple(p for p in (1, 2, 3) if p != port)
    wait_for(f"port {port} to stop distributing", lambda: lab.ports().get(port, {}).get("distributing") is False, 20)
    wait_for(f"OVS to disable b{port}", lambda: lab.bond_members().get(f"b{port}") == "disabled", 20)
    reason = lab.reasons().get(port)
    if side == "our" and reason != "link down":
        raise Failure(f"tarnctl show: port {port} with its link down is \"{reason}\"")
    say(f"{label}: tarnctl show: port {port} \"{reason}\"")
    wait_for("the other ports to keep distributing", lambda: our_ports_are(lab, "lacp", True, others), 10)
    time.sleep(2)
    run(["ip", "-n", ns, "link", "set", interface, "up"])
    wait_for(f"port {port} back in the trunk", lambda: lacp_negotiated(lab), 30)
    time.sleep(1)
    sent, got = lab.end_ping("ping-flap")
    say(f"{label}: ping {got}/{sent} answered across the change")
    if got < sent * 0.8:
        raise Failure(f"{label}: traffic did not keep flowing: {got} of {sent} answered")


def switch_stopped_and_restarted(lab):
    say("OVS stopped: our ports must go EXPIRED, then DEFAULTED, as the short timeout says")
    stopped_at = time.time()
    lab.stop_switch()
    wait_for("ports 1-3 to stop distributing", lambda: our_ports_are(lab, "lacp", False), 30)
    wait_for("tarnctl show: ports 1-3 defaulted",
             lambda: all(lab.reasons().get(i, "").startswith("partner defaulted: no LACPDU for ") for i in (1, 2, 3)),
             15, 0.5)
    say(f"OVS stopped: tarnctl show: port 1 \"{lab.reasons().get(1)}\"")

    # Told apart by the actor's system: a member sends with its aggregation's
    # address, not its own.
    def our_states(interface):
        """Our LACPDUs on the interface since the switch stopped: (time, expired, defaulted)."""
        rows = lab.frames(interface, "frame.time_epoch", "lacp.actor.state.expired", "lacp.actor.state.defaulted",
                          display_filter=f"lacp.actor.sysid == {OUR_MACS[0]}")
        return [(float(t), e == "1", d == "1") for t, e, d in rows if t and float(t) >= stopped_at - 1]

    def partner_last(interface):
        rows = lab.frames(interface, "frame.time_epoch", display_filter=f"lacp.actor.sysid == {OVS_SYSTEM}")
        times = [float(row[0]) for row in rows if row[0]]
        return max(times) if times else None

    for interface in ("a1", "a2", "a3"):
        def defaulted_seen():
            states = our_states(interface)
            return states if any(defaulted for _, _, defaulted in states) else None
        # DEFAULTED slows the periodic LACPDUs down to 30 s; the mux leaving
        # DISTRIBUTING sends one at once.
        seen = wait_for(f"a DEFAULTED LACPDU of ours on {interface}", defaulted_seen, 45, 1)
        expired = next((t for t, e, _ in seen if e), None)
        defaulted = next((t for t, e, d in seen if d and not e and expired is not None and t >= expired), None)
        last = partner_last(interface)
        if expired is None or defaulted is None or last is None:
            raise Failure(f"{interface}: expected EXPIRED then DEFAULTED after the partner's last LACPDU; saw {seen}")
        if expired - last < SHORT_TIMEOUT - 0.5 or defaulted - expired < SHORT_TIMEOUT - 0.5:
            raise Failure(f"{interface}: EXPIRED {expired - last:.1f}s after the partner's last LACPDU and "
                          f"DEFAULTED {defaulted - expired:.1f}s after that; the short timeout is {SHORT_TIMEOUT}s")
        say(f"OVS stopped: {interface}: EXPIRED {expired - last:.1f}s after the partner's last LACPDU, "
            f"DEFAULTED {defaulted - expired:.1f}s later")

    say("OVS restarted: the ports must return")
    lab.start_switch()
    lab.address_bridge()
    wait_for("LACP negotiated again", lambda: lacp_negotiated(lab), 60, 1)
    lab.traffic_both_ways("after the restart")


def crafted_peer(lab):
    say("crafted peer on port 4 (LACP on an individual port): a marker and a malformed LACPDU")
    result = run(lab.in_ns(lab.ns_b, sys.executable, lab.peer_script, "marker", "--interface", "c4",
                           "--source", CRAFTED_MAC, "--expect-from", OUR_MACS[3]), check=False, timeout=20)
    try:
        answer = json.loads(result.stdout)
    except ValueError:
        raise Failure(f"the crafted peer failed: {result.stdout} {result.stderr}")
    response = answer.get("response")
    if result.returncode != 0 or not response:
        raise Failure(f"no Marker Response from port 4: {answer} {result.stderr.strip()}")
    say(f"marker: port 4 answered with a Marker Response for port {response['requester_port']}, "
        f"system {response['requester_system']}, transaction 0x{response['transaction']:08x}")
    run(lab.in_ns(lab.ns_b, sys.executable, lab.peer_script, "malformed", "--interface", "c4",
                  "--source", CRAFTED_MAC), timeout=20)
    wait_for("tarn to drop the malformed LACPDU", lambda: lab.tarnd_log_has(MALFORMED_LINE), 10)
    say(f"malformed LACPDU: \"{MALFORMED_LINE}\"")
    counters = lab.shown().get(4, {}).get("counters", {})
    if counters.get("dropped_malformed", 0) < 1 or counters.get("marker_responses_sent", 0) < 1:
        raise Failure(f"port 4's counters miss the crafted frames: {counters}")
    say(f"port 4 counters: {counters['markers_received']} marker(s) in, {counters['marker_responses_sent']} "
        f"response(s) out, {counters['dropped_malformed']} malformed dropped")


# The trunk as tarnctl reads it back and the applet's writer puts it into
# tarnconfig.dat: every port of the aggregation names it by its identifier.
LACP_TRUNK_LINES = [f"00{i}:003:00{LACP_KEY}:1:1:1:001" for i in (1, 2, 3)]


def trunk_from_file(lab, label, spread=True):
    """The trunk in tarnconfig.dat forms without a command."""
    started = time.monotonic()
    wait_for(f"{label}: LACP negotiated from the file alone", lambda: lacp_negotiated(lab), WAIT_WHILE + 60, 1)
    table = lab.ports()
    aggregators = {table[i]["aggregator"] for i in (1, 2, 3)}
    if len(aggregators) != 1:
        raise Failure(f"{label}: ports 1-3 are in aggregations {sorted(aggregators)}, not one")
    say(f"{label}: negotiated {time.monotonic() - started:.0f}s after tarnd started, ports 1-3 in aggregation "
        f"{aggregators.pop()}, no tarnctl command")
    lab.traffic_both_ways(label)
    if spread:
        lab.spread(label, (1, 2, 3))


def restart_with_trunk_in_file(lab):
    say("restart: tarnd stopped and started again with the trunk in its file")
    started = time.monotonic()
    stop_tarnd(lab, check_pcap=False)
    # Each port says it leaves as it unregisters: the switch need not wait
    # for its timeout.
    wait_for("OVS to take b1-b3 out", lambda: all(
        state == "disabled" for member, state in lab.bond_members().items() if member in ("b1", "b2", "b3")),
        20, 0.05)
    took = time.monotonic() - started
    # Without the last LACPDUs OVS would wait for its 3 s timeout; the stop
    # itself takes tarnd a few tenths.
    if took > SHORT_TIMEOUT - 1:
        raise Failure(f"OVS took the links out {took:.2f}s after tarnd was told to stop: it timed them out")
    say(f"restart: OVS took b1-b3 out {took:.2f}s after tarnd was told to stop (their last LACPDUs)")
    lab.start_tarnd()
    run(["ip", "-n", lab.ns_a, "addr", "add", f"{OUR_IP}/24", "dev", "tarn1"])
    # Once its members went and came back, OVS's bond counts its load
    # wrongly (its log shows shifts of 18014398509402188kB) and keeps flows
    # off a member: how it spreads them says nothing of ours here.
    trunk_from_file(lab, "after the restart", spread=False)


def port_to_mode_none(lab):
    say("mode 0: port 3 leaves the trunk; the switch must take b3 out within a second")
    if lab.bond_members().get("b3") != "enabled":
        raise Failure("b3 is not in the bond before the change")
    started = time.monotonic()
    lab.tarnctl("set", "3", "--mode", "none")

    def b3_out():
        _, members = lab.lacp_show()
        member = members.get("b3", {})
        partner = member.get("partner state", "")
        return lab.bond_members().get("b3") == "disabled" or "synchronized" not in partner
    wait_for("OVS to take b3 out", b3_out, 5, 0.05)
    took = time.monotonic() - started
    if took > 1.0:
        raise Failure(f"OVS took b3 out {took:.2f}s after the change, not within a second")
    say(f"mode 0: OVS took b3 out {took:.2f}s after the change (the last LACPDU said: not in sync)")
    wait_for("ports 1 and 2 to keep distributing", lambda: our_ports_are(lab, "lacp", True, (1, 2)), 10)
    lab.traffic_both_ways("without port 3")
    lab.spread("without port 3", (), apart=(3,))


def link_with_another_key(lab):
    say("key: the switch's b3 has key 8 (bond1), b1 and b2 key 7 (bond0); our port 3 must stay out")
    wait_for("ports 1 and 2 negotiated", lambda: lacp_negotiated(lab, (1, 2)), WAIT_WHILE + 60, 1)
    # The others are in the trunk well past port 3's wait: it stays out.
    time.sleep(3)
    table = lab.ports()
    if table[3]["distributing"] or table[3]["collecting"]:
        raise Failure(f"port 3 aggregates a link the switch keys apart: {table[3]}")
    if not lab.tarnd_log_has("SelectionLogic : port 0x3 waits, partner key differs"):
        raise Failure("tarnd did not say why port 3 waits")
    if lab.reasons().get(3) != "partner key differs":
        raise Failure(f"tarnctl show: port 3 \"{lab.reasons().get(3)}\"")
    say("key: port 3 waits (\"partner key differs\"), ports 1 and 2 distribute")
    # The switch's side: b3 hears us, and hears that we keep it out.
    status, members = lab.lacp_show("bond1")
    b3 = members.get("b3", {})
    if lab.bond_members("bond1").get("b3") != "disabled" or "synchronized" in b3.get("partner state", ""):
        raise Failure(f"OVS uses b3 in bond1 or sees it in sync: {status}, {b3}")
    if b3.get("partner sys_id") != OUR_MACS[0] or b3.get("partner key") != str(LACP_KEY):
        raise Failure(f"OVS does not hear port 3 on b3: {b3}")
    say(f"key: OVS bond1 '{status}': b3 {b3.get('state')}, partner {b3['partner sys_id']} key "
        f"{b3['partner key']} state '{b3.get('partner state')}', disabled")
    lab.traffic_both_ways("two links of three")
    lab.spread("two links of three", (1, 2), apart=(3,))
    for interface in ("a3",):
        rows = lab.frames(interface, "frame.time_epoch", "lacp.actor.state.distributing",
                          display_filter=f"lacp.actor.sysid == {OUR_MACS[0]}")
        if any(d == "1" for _, d in rows[-5:]):
            raise Failure(f"{interface}: our LACPDUs say distributing on the link keyed apart")


def keys_agree_again(lab):
    say("key: b3 back in bond0 with key 7; our port 3 must join the trunk")
    lab.vsctl("del-port", "br0", "bond1")
    lab.vsctl("add-bond-iface", "bond0", "b3")
    lab.vsctl("set", "interface", "b3", "other_config:lacp-port-id=13", "other_config:lacp-aggregation-key=7")
    started = time.monotonic()
    # A port that selects its aggregator waits its wait_while before it attaches.
    wait_for("port 3 in the trunk once the keys agree", lambda: lacp_negotiated(lab), WAIT_WHILE + 30, 1)
    if lab.reasons().get(3) != "":
        raise Failure(f"tarnctl show: port 3 distributes but says \"{lab.reasons().get(3)}\"")
    say(f"key: port 3 distributing {time.monotonic() - started:.0f}s after the keys agree; OVS has b1-b3 "
        "in bond0")
    lab.traffic_both_ways("three links again")
    lab.spread("three links again", (1, 2, 3))


def wire_decodes(lab):
    say("wire: every slow-protocol frame on a1-a4 must decode as LACP or Marker, nothing malformed")
    lab.stop_captures()
    counts = {"ours": 0, "theirs": 0, "markers": 0}
    flagged_crafted = False
    problem = ("_ws.malformed || _ws.expert.severity >= 0x00600000 || lacp.wrong_tlv_type || "
               "lacp.wrong_tlv_length || marker.wrong_tlv_type || marker.wrong_tlv_length")
    for interface in ("a1", "a2", "a3", "a4"):
        for number, protocols, source in lab.frames(interface, "frame.number", "frame.protocols", "eth.src"):
            if "lacp" not in protocols.split(":") and "marker" not in protocols.split(":"):
                raise Failure(f"{interface} frame {number} from {source} decodes as {protocols}")
            counts["ours" if source in OUR_MACS else "theirs"] += 1
            counts["markers"] += "marker" in protocols.split(":")
        for number, source in lab.frames(interface, "frame.number", "eth.src", display_filter=problem):
            if source == CRAFTED_MAC:
                flagged_crafted = True  # the malformed frame we made on purpose
                continue
            raise Failure(f"{interface} frame {number} from {source} is malformed or has a decoding warning")
    if not flagged_crafted:
        raise Failure("tshark did not flag the crafted malformed LACPDU: the check sees nothing")
    say(f"wire: {counts['ours']} frames of ours, {counts['theirs']} of the partners "
        f"({counts['markers']} marker PDUs) decode cleanly; the crafted malformed one is flagged")


def lacpdu_rate(lab):
    """No port of ours sends more than three LACPDUs in any second, as the
    standard allows and switches police.  A restarted tarnd knows nothing of
    the last run's frames: each run is judged apart."""
    time.sleep(0.5)  # the last frames into the captures
    tightest = None
    for interface in ("a1", "a2", "a3", "a4"):
        rows = lab.frames(interface, "frame.time_epoch", display_filter=f"lacp.actor.sysid == {OUR_MACS[0]}")
        runs = {}
        for (t,) in rows:
            if t:
                t = float(t)
                runs.setdefault(sum(1 for start in lab.tarnd_starts if start <= t), []).append(t)
        for times in runs.values():
            times.sort()
            for first, fourth in zip(times, times[3:]):
                # The wire's time stamps are not the driver's clock: a frame
                # can leave late behind a busy scheduler, the next on time.
                # A burst (several in the same instant) is far below this.
                if fourth - first < 0.9:
                    raise Failure(f"{interface}: four LACPDUs of ours within {fourth - first:.3f}s "
                                  f"(from {first:.3f})")
                if tightest is None or fourth - first < tightest:
                    tightest = fourth - first
    if tightest is not None:
        say(f"rate: at most three LACPDUs of ours per port in any second (four took {tightest:.2f}s at the least)")


def stop_tarnd(lab, check_pcap=True):
    code = lab.stop("tarnd", timeout=30)
    with open(os.path.join(lab.work, "tarnd.out"), errors="replace") as f:
        tail = f.read()[-600:]
    if code != 0:
        raise Failure(f"tarnd exited {code} at SIGTERM: {tail}")
    say("tarnd stopped; nothing left at unload")
    if not check_pcap:
        return
    lacpdu_rate(lab)
    # tarnd's own record of the frames (--pcap) decodes as the wire did.
    path = os.path.join(lab.work, "tarnd.pcap")
    result = run(["tshark", "-r", path, "-n", "-T", "fields", "-e", "frame.protocols", "-e", "eth.src"], timeout=60)
    rows = [line.split("\t") for line in result.stdout.splitlines() if line]
    lacp = sum(1 for protocols, _ in rows if "lacp" in protocols.split(":"))
    odd = [row for row in rows if "lacp" not in row[0].split(":") and "marker" not in row[0].split(":")]
    if lacp == 0 or odd:
        raise Failure(f"tarnd --pcap: {lacp} LACPDUs, frames that are neither LACP nor Marker: {odd[:3]}")
    say(f"tarnd --pcap: {len(rows)} slow-protocol frames recorded, all LACP or Marker")


def start_static_trunk(lab):
    # Ports 1-3 a static aggregation with master 1; port 4 LACP on an
    # individual port (key 4, active, short) for the crafted peer.
    lab.write_config(["001:001:000:0:0:1:001", "002:001:000:0:0:0:001", "003:001:000:0:0:0:001",
                      "004:002:004:1:1:1:004"])
    lab.start_tarnd()
    run(["ip", "-n", lab.ns_a, "addr", "add", f"{OUR_IP}/24", "dev", "tarn1"])


def case_static(lab):
    lab.build_bridge()
    start_static_trunk(lab)
    static_trunk(lab)
    crafted_peer(lab)
    wire_decodes(lab)
    stop_tarnd(lab)


def case_lacp(lab):
    lab.build_bridge()
    start_static_trunk(lab)
    lacp_trunk(lab)
    member_down_and_up(lab, "our")
    member_down_and_up(lab, "their")
    switch_stopped_and_restarted(lab)
    stop_tarnd(lab)


def case_restart(lab):
    lab.build_bridge(lacp=True)
    lab.write_config(LACP_TRUNK_LINES)
    lab.start_tarnd()
    run(["ip", "-n", lab.ns_a, "addr", "add", f"{OUR_IP}/24", "dev", "tarn1"])
    trunk_from_file(lab, "trunk from the file")
    restart_with_trunk_in_file(lab)
    port_to_mode_none(lab)
    stop_tarnd(lab)


def case_key(lab):
    lab.build_bridge(lacp=True, apart=True)
    lab.write_config(LACP_TRUNK_LINES)
    lab.start_tarnd()
    run(["ip", "-n", lab.ns_a, "addr", "add", f"{OUR_IP}/24", "dev", "tarn1"])
    link_with_another_key(lab)
    keys_agree_again(lab)
    stop_tarnd(lab)


CASES = {"static": case_static, "lacp": case_lacp, "restart": case_restart, "key": case_key}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tarnd", required=True)
    parser.add_argument("--tarnctl", required=True)
    parser.add_argument("--work", required=True, help="directory for the run's files (emptied first)")
    parser.add_argument("--case", required=True, choices=sorted(CASES), help="the scenarios to run")
    args = parser.parse_args()

    if os.geteuid() != 0:
        print("SKIP: the interoperation suite needs root (network namespaces, veth, TAP)")
        return SKIP
    missing = sorted({package for program, package in PROGRAMS.items() if shutil.which(program) is None})
    if missing:
        print(f"SKIP: not installed: {' '.join(missing)} (make deps installs them)")
        return SKIP
    if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
        print("SKIP: no /dev/net/tun for the TAP interfaces")
        return SKIP

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    peer_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slow_peer.py")
    lab = Lab(args.work, os.path.abspath(args.tarnd), os.path.abspath(args.tarnctl), peer_script)

    def on_signal(number, _frame):
        raise KeyboardInterrupt(f"signal {number}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        try:
            lab.build()
            lab.capture()
            lab.start_ovsdb()
            lab.start_switch()
            CASES[args.case](lab)
        except Skip as skip:
            print(f"SKIP: {skip}")
            return SKIP
        except (Failure, subprocess.TimeoutExpired) as failure:
            say(f"FAILED: {failure}")
            for name in ("tarnd.out", "tarnd.log", "ovs/ovs-vswitchd.log"):
                path = os.path.join(args.work, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as f:
                        lines = f.read().splitlines()[-25:]
                    print(f"---- last lines of {path}")
                    print("\n".join(lines))
            hold = float(os.environ.get("TARN_INTEROP_HOLD", "0"))
            if hold > 0:
                say(f"holding the lab for {hold:.0f}s (namespaces {lab.ns_a}, {lab.ns_b}) before cleaning up")
                time.sleep(hold)
            return 1
    except KeyboardInterrupt as interrupted:
        say(f"interrupted: {interrupted}")
        return 1
    finally:
        # Nothing may stop the clean-up half way.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        lab.clean()
    say(f"all interoperation checks of case {args.case} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
