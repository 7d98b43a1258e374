#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Throughput of a 3-port trunk on veth pairs: tarnd, Open vSwitch, plain veth.

Two network namespaces joined by three veth pairs (x1-x3 to y1-y3) and one
more pair (v0-w0) for the plain path, on this machine only.  Side by side,
one TCP stream and then four streams to four destinations of their own
(macvlan interfaces with addresses of their own on the receiving side, so
that their frames fall in different classes and spread over the members),
each for a few seconds:
  (a) tarnd in each namespace, ports 1-3 a static aggregation, IP on tarn1;
  (b) Open vSwitch (user-space datapath, its segmentation offload on) in
      each namespace, a bond of the three veths (LACP, balance-tcp), IP on
      br0;
  (c) the plain veth pair v0-w0.
The veths keep the kernel's default offload settings on every path.
Prints Gbit/s and retransmissions for each, what tarnd counted as dropped
at each stage, the ratios and the processor time tarnd takes per Gbit/s
(both ends together), ending with one line per goal figure.  Exits 77
(skip) without root, namespaces or the programs.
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
SECONDS = 5
CONFIG = ["001:001:000:0:0:1:001", "002:001:000:0:0:0:001", "003:001:000:0:0:0:001"]
A_IP, B_IP = "10.201.0.1", "10.201.0.2"
A_VETH_IP, B_VETH_IP = "10.202.0.1", "10.202.0.2"
DESTINATIONS = 4
STAGGER = 0.5  # seconds between the starts of the streams to several destinations


def run(args, check=True, timeout=60, env=None):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, env=env)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {result.stderr.strip() or result.stdout.strip()}")
    return result


def wait_for(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if probe():
            return
        time.sleep(0.2)
    raise RuntimeError(f"timed out waiting for {what}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Lab:
    def __init__(self, work, tarnd):
        self.work = work
        self.tarnd = tarnd
        self.ns = {"a": f"tarn-na-{os.getpid()}", "b": f"tarn-nb-{os.getpid()}"}
        self.processes = []
        self.created = []

    def ns_run(self, side, *args, **kw):
        return run(["ip", "netns", "exec", self.ns[side], *args], **kw)

    def spawn(self, side, name, args, env=None):
        out = open(os.path.join(self.work, f"{name}.out"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", self.ns[side], *args], stdout=out,
                                stderr=subprocess.STDOUT, env=env)
        self.processes.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.processes:
            self.processes.remove(proc)

    def build(self):
        for ns in self.ns.values():
            if run(["ip", "netns", "add", ns], check=False).returncode != 0:
                raise SystemExit(SKIP)
            self.created.append(ns)
            run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
                 "net.ipv6.conf.default.disable_ipv6=1"])
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        for i in range(1, 4):
            run(["ip", "link", "add", f"x{i}", "netns", self.ns["a"], "address", f"02:54:41:52:4e:0{i - 1}",
                 "type", "veth", "peer", "name", f"y{i}", "netns", self.ns["b"],
                 "address", f"02:54:41:52:4f:0{i - 1}"])
            for side, name in (("a", f"x{i}"), ("b", f"y{i}")):
                self.ns_run(side, "sysctl", "-qw", f"net.ipv4.conf.{name}.arp_ignore=1")
                run(["ip", "-n", self.ns[side], "link", "set", name, "up"])
        run(["ip", "link", "add", "v0", "netns", self.ns["a"], "type", "veth", "peer", "name", "w0",
             "netns", self.ns["b"]])
        for side, name, ip in (("a", "v0", A_VETH_IP), ("b", "w0", B_VETH_IP)):
            run(["ip", "-n", self.ns[side], "addr", "add", f"{ip}/24", "dev", name])
            run(["ip", "-n", self.ns[side], "link", "set", name, "up"])

    def clean(self):
        for proc in list(self.processes):
            self.stop(proc)
        for ns in self.created:
            run(["ip", "netns", "del", ns], check=False)

    def add_destinations(self, device, prefix):
        """Macvlan interfaces on device in namespace b, each with an address
        prefix.11, .12, ... and a MAC address ending in 1, 2, ...; returns
        the addresses."""
        self.ns_run("b", "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=1")
        addresses = []
        for i in range(1, DESTINATIONS + 1):
            name, ip = f"mv{i}", f"{prefix}.{10 + i}"
            self.ns_run("b", "ip", "link", "add", name, "link", device, "address", f"02:44:45:53:54:0{i}",
                        "type", "macvlan", "mode", "bridge")
            self.ns_run("b", "ip", "addr", "add", f"{ip}/32", "dev", name)
            self.ns_run("b", "ip", "link", "set", name, "up")
            addresses.append(ip)
        # Without a route of their own the macvlans' addresses answer from
        # the device; the replies' path does not matter here.
        for ip in addresses:
            self.ns_run("a", "ip", "neigh", "flush", "to", ip, check=False)
        return addresses

    def remove_destinations(self):
        for i in range(1, DESTINATIONS + 1):
            self.ns_run("b", "ip", "link", "del", f"mv{i}", check=False)

    def iperf(self, server_ips, streams_each=1):
        """One iperf3 run to every address at once; Gbit/s and retransmissions summed."""
        servers = []
        for ip in server_ips:
            servers.append(self.spawn("b", f"iperf-server-{ip}", ["iperf3", "-s", "-1", "-B", ip]))
        for ip in server_ips:
            wait_for("the iperf3 server", lambda: f"{ip}:5201" in self.ns_run("b", "ss", "-ltn").stdout, 10)
        clients = []
        for n, ip in enumerate(server_ips):
            # A trunk gives a new class the port that has sent least so far:
            # streams that start at the same instant all find the same one.
            # Half a second apart, each finds the others' load counted.
            if n > 0:
                time.sleep(STAGGER)
            clients.append(subprocess.Popen(
                ["ip", "netns", "exec", self.ns["a"], "iperf3", "-c", ip, "-t", str(SECONDS), "-P",
                 str(streams_each), "-J", "--connect-timeout", "5000"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        rate, retransmits = 0.0, 0
        for client in clients:
            try:
                out, _ = client.communicate(timeout=SECONDS + 30)
                end = json.loads(out)["end"]
                rate += end["sum_received"]["bits_per_second"] / 1e9
                retransmits += end["sum_sent"].get("retransmits", 0)
            except (ValueError, KeyError, subprocess.TimeoutExpired):
                client.kill()
        for server in servers:
            self.stop(server)
        return rate, retransmits

    def measure(self, device, prefix, server_ip, streams):
        """{1: one stream to server_ip, n: n streams to n destinations}."""
        results = {}
        for n in streams:
            if n == 1:
                results[n] = self.iperf([server_ip])
            else:
                results[n] = self.iperf(self.add_destinations(device, prefix)[:n])
                self.remove_destinations()
        return results

    # ---- (a) tarnd ----------------------------------------------------------
    def tarnd_trunk(self, streams):
        procs = []
        for side, names in (("a", "x1,x2,x3"), ("b", "y1,y2,y3")):
            root = os.path.join(self.work, f"root-{side}")
            drivers = os.path.join(root, "system32", "drivers")
            os.makedirs(drivers, exist_ok=True)
            with open(os.path.join(drivers, "tarnconfig.dat"), "wb") as f:
                text = ";portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier\r\n"
                f.write((text + "".join(l + "\r\n" for l in CONFIG) + ";end of port details\r\n").encode())
            procs.append(self.spawn(side, f"tarnd-{side}", [self.tarnd, "--root", root, "--interfaces", names,
                                                            "--log", os.path.join(self.work, f"tarnd-{side}.log")]))
        for side, ip in (("a", A_IP), ("b", B_IP)):
            wait_for(f"tarn1 in namespace {side}",
                     lambda: self.ns_run(side, "ip", "link", "show", "tarn1", check=False).returncode == 0, 20)
            self.ns_run(side, "ip", "addr", "add", f"{ip}/24", "dev", "tarn1")
            self.ns_run(side, "ip", "link", "set", "tarn1", "up")
        wait_for("ping over the trunk",
                 lambda: self.ns_run("a", "ping", "-c", "1", "-W", "1", B_IP, check=False).returncode == 0, 30)
        results = {}
        for n in streams:
            before = sum(cpu_seconds(p.pid) for p in procs)
            started = time.monotonic()
            if n == 1:
                rate, retransmits = self.iperf([B_IP])
            else:
                rate, retransmits = self.iperf(self.add_destinations("tarn1", "10.201.0")[:n])
                self.remove_destinations()
            cpu = (sum(cpu_seconds(p.pid) for p in procs) - before) / (time.monotonic() - started)
            results[n] = (rate, retransmits, cpu)
        for proc in procs:
            self.stop(proc)
        # tarnd reports each port's counters on its output as it stops.
        self.drops = []
        for side in ("a", "b"):
            with open(os.path.join(self.work, f"tarnd-{side}.out"), errors="replace") as f:
                self.drops += [f"{side}: {line.split(' ', 1)[1].strip()}" for line in f if " counters: " in line]
        return results

    # ---- (b) Open vSwitch ----------------------------------------------------
    def ovs_bond(self, streams):
        envs = {}
        for side, members, ip in (("a", ["x1", "x2", "x3"], A_IP), ("b", ["y1", "y2", "y3"], B_IP)):
            d = os.path.join(self.work, f"ovs-{side}")
            os.makedirs(d, exist_ok=True)
            env = dict(os.environ, OVS_RUNDIR=d, OVS_DBDIR=d, OVS_LOGDIR=d, OVS_SYSCONFDIR=d,
                       OVS_PKGDATADIR="/usr/share/openvswitch")
            envs[side] = (env, d)
            run(["ovsdb-tool", "create", f"{d}/conf.db", "/usr/share/openvswitch/vswitch.ovsschema"], env=env)
            self.spawn(side, f"ovsdb-{side}", ["ovsdb-server", f"{d}/conf.db", f"--remote=punix:{d}/db.sock",
                                               f"--unixctl={d}/ovsdb-server.ctl"], env=env)
            wait_for("ovsdb-server", lambda: os.path.exists(f"{d}/db.sock"), 15)
            vsctl = ["ovs-vsctl", f"--db=unix:{d}/db.sock", "--timeout=20"]
            run(vsctl + ["--no-wait", "init"], env=env)
            # Large segments through the datapath, as the kernel and tarnd
            # pass them: read at start.
            run(vsctl + ["--no-wait", "set", "Open_vSwitch", ".", "other_config:userspace-tso-enable=true"],
                env=env)
            self.spawn(side, f"vswitchd-{side}", ["ovs-vswitchd", f"unix:{d}/db.sock", "--disable-system",
                                                  f"--unixctl={d}/vswitchd.ctl"], env=env)
            run(vsctl + ["add-br", "br0", "--", "set", "bridge", "br0", "datapath_type=netdev"], env=env)
            run(vsctl + ["add-bond", "br0", "bond0", *members, "bond_mode=balance-tcp", "lacp=active",
                         "other_config:lacp-time=fast"], env=env)
            wait_for("br0", lambda: self.ns_run(side, "ip", "link", "show", "br0", check=False).returncode == 0, 20)
            self.ns_run(side, "ip", "addr", "add", f"{ip}/24", "dev", "br0")
            self.ns_run(side, "ip", "link", "set", "br0", "up")
        wait_for("ping over the bond",
                 lambda: self.ns_run("a", "ping", "-c", "1", "-W", "1", B_IP, check=False).returncode == 0, 60)
        results = self.measure("br0", "10.201.0", B_IP, streams)
        for side, (env, d) in envs.items():
            run(["ovs-appctl", "-t", f"{d}/vswitchd.ctl", "exit", "--cleanup"], check=False, env=env)
            run(["ovs-appctl", "-t", f"{d}/ovsdb-server.ctl", "exit"], check=False, env=env)
        for proc in list(self.processes):
            self.stop(proc)
        return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tarnd", required=True, help="the tarnd binary (a Release build)")
    parser.add_argument("--work", required=True, help="directory for the run's files (emptied first)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: needs root (network namespaces, veth, TAP)")
        return SKIP
    missing = [p for p in ("iperf3", "ovs-vswitchd", "ovsdb-server", "ip") if shutil.which(p) is None]
    if missing or not os.path.exists(args.tarnd):
        print(f"SKIP: missing {' '.join(missing) or args.tarnd}")
        return SKIP
    # ovsdb-server and ovs-vswitchd resolve socket names against their own
    # run directory: every path they are given must be absolute.
    args.work = os.path.abspath(args.work)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    lab = Lab(args.work, os.path.abspath(args.tarnd))
    streams = (1, DESTINATIONS)
    try:
        lab.build()
        veth = lab.measure("w0", "10.202.0", B_VETH_IP, streams)
        trunk = lab.tarnd_trunk(streams)
        ovs = lab.ovs_bond(streams)
    except RuntimeError as error:
        print(f"bench-net: {error} (files in {args.work})")
        return 1
    finally:
        lab.clean()
    print(f"{'path':<26} {'streams':>7} {'Gbit/s':>8} {'retransmits':>12}")
    for n in streams:
        print(f"{'(a) tarnd 3-port trunk':<26} {n:>7} {trunk[n][0]:>8.2f} {trunk[n][1]:>12}")
        print(f"{'(b) Open vSwitch bond':<26} {n:>7} {ovs[n][0]:>8.2f} {ovs[n][1]:>12}")
        print(f"{'(c) plain veth':<26} {n:>7} {veth[n][0]:>8.2f} {veth[n][1]:>12}")
    rate, _, cpu = trunk[1]
    print(f"tarnd processor time, one stream: {cpu:.2f} cores (both ends)")
    print("tarnd's counters (frames per system call and drops by stage):")
    for line in lab.drops:
        print("  " + line)
    print()
    print(f"trunk_vs_ovs: {rate / ovs[1][0] if ovs[1][0] else 0:.2f} (goal >= 1.0)")
    print(f"trunk_vs_veth: {rate / veth[1][0] if veth[1][0] else 0:.2f} (goal >= 0.5)")
    print(f"trunk_cpu_per_gbit: {cpu / rate if rate else 0:.2f} (cores per Gbit/s, lower is better)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
