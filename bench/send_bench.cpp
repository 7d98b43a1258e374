// SPDX-License-Identifier: Apache-2.0
// send_bench - cost of AggrSendPackets per packet against a baseline that
// does the least any distribution must: read byte 5 of each destination,
// look up the class's port and count per port.
//
// The adapter's SendPackets accepts everything and does nothing, so the
// figures are the driver's own.  Scenarios, each for arrays of 1, 16 and 64
// packets:
//   one_class          every packet of one class
//   64_classes         packet i of class i % 64, the 64 classes assigned
//                      round-robin to the four member ports (every packet
//                      starts a run of its own)
//   64_classes_1_port  the same packets, the 64 classes all on one member
//                      (one run across all classes)
//   alternating_ports  two classes on two ports, alternating
// A third loop, the floor, does the baseline's work plus the one SendPackets
// call per run of packets that share a port, which any distribution that
// hands whole runs to the adapter driver must make.  After the runs a table
// gives ns per packet for all three and the ratios to the baseline and to
// the floor.
//
// The threaded benchmark sends 64-packet arrays of the 64-class scenario
// from 1, 2, 4 and 8 threads at once on the one aggregation, each thread
// with its own array; its figure is processor time per packet, so a thread
// that waits for a cache line another one wrote pays for it and a thread
// the busy machine takes off its processor does not.
//
// The run ends with the goal figures, one line each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ntstandin_host.h"
#include "tarn_exports.h"
#include "tarn_internal.h"
#include "zan.h"

namespace {

constexpr int kMembers = 4;
constexpr size_t kFrameBytes = 64;

USHORT AcceptEverything(PADAPTER, PPACKET_ARRAY packets, UCHAR, USHORT)
{
    return packets->PacketCount;
}

struct Aggregation {
    ADAPTER adapters[kMembers + 1] = {};  // index = port number
    PlacpAggr aggr = nullptr;

    void Build()
    {
        aggr = static_cast<PlacpAggr>(ZANMalloc(sizeof(lacpAggr), ZAN_MALLOC_ZERO));
        ZANInitializeLock(&aggr->AggrLock, 0);
        aggr->AggregatorIdentifier = 1;
        for (USHORT &entry : aggr->MacClassMap) entry = MAC_CLASS_UNASSIGNED;
        for (USHORT port = 1; port <= kMembers; ++port) {
            ADAPTER &a = adapters[port];
            a.PortNumber = port;
            a.LacpMode = 1;
            a.LinkFlags = LINK_FLAG_STATUS_VALID | LINK_FLAG_LINK_UP;
            a.SendPackets = AcceptEverything;
            a.pAggregatorAdapter = &adapters[1];
            auto *p = static_cast<PlacpPort>(ZANMalloc(sizeof(lacpPort), ZAN_MALLOC_ZERO));
            ZANInitializeLock(&p->PortLock, 0);
            p->ActorPortNumber = port;
            p->AggregatorPort = port == 1;
            p->ActorOperState = STATE_COLLECTING | STATE_DISTRIBUTING;
            p->pAggr = aggr;
            LACPPortp[port] = p;
            AdapterArray[port] = &a;
            aggr->MemberPorts[port - 1] = port;
            ++aggr->MemberCount;
        }
    }
};

Aggregation g_aggregation;

struct Scenario {
    const char *name;
    std::vector<uint8_t> (*classes)(size_t count);
    void (*assign)(PlacpAggr aggr);
};

std::vector<uint8_t> OneClass(size_t count) { return std::vector<uint8_t>(count, 7); }

std::vector<uint8_t> SixtyFourClasses(size_t count)
{
    std::vector<uint8_t> classes(count);
    for (size_t i = 0; i < count; ++i) classes[i] = static_cast<uint8_t>(i % 64);
    return classes;
}

std::vector<uint8_t> Alternating(size_t count)
{
    std::vector<uint8_t> classes(count);
    for (size_t i = 0; i < count; ++i) classes[i] = i % 2 == 0 ? 10 : 11;
    return classes;
}

void AssignOneClass(PlacpAggr aggr) { aggr->MacClassMap[7] = 2; }

void AssignSixtyFour(PlacpAggr aggr)
{
    for (int c = 0; c < 64; ++c) aggr->MacClassMap[c] = static_cast<USHORT>(1 + c % kMembers);
}

void AssignSixtyFourToOnePort(PlacpAggr aggr)
{
    for (int c = 0; c < 64; ++c) aggr->MacClassMap[c] = 3;
}

void AssignAlternating(PlacpAggr aggr)
{
    aggr->MacClassMap[10] = 2;
    aggr->MacClassMap[11] = 3;
}

const Scenario kScenarios[] = {
    {"one_class", OneClass, AssignOneClass},
    {"64_classes", SixtyFourClasses, AssignSixtyFour},
    {"64_classes_1_port", SixtyFourClasses, AssignSixtyFourToOnePort},
    {"alternating_ports", Alternating, AssignAlternating},
};

// A packet array in the adapter driver's layout with its frames.
struct Packets {
    std::vector<ARRAY_PACKET> array;
    std::vector<uint8_t> frames;

    explicit Packets(const std::vector<uint8_t> &classes)
        : array(classes.size()), frames(classes.size() * kFrameBytes)
    {
        for (size_t i = 0; i < classes.size(); ++i) {
            uint8_t *frame = &frames[i * kFrameBytes];
            frame[0] = 0x02;
            frame[5] = classes[i];
            array[i].pFrame = frame;
        }
        get()->PacketCount = static_cast<USHORT>(classes.size());
    }
    PPACKET_ARRAY get() { return reinterpret_cast<PPACKET_ARRAY>(array.data()); }
};

void SetPerPacket(benchmark::State &state, size_t count)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
    // Inverted rate: seconds per packet.
    state.counters["per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * count),
                                                      benchmark::Counter::kIsRate |
                                                          benchmark::Counter::kInvert);
}

void SendBenchmark(benchmark::State &state, const Scenario *scenario)
{
    const size_t count = static_cast<size_t>(state.range(0));
    scenario->assign(g_aggregation.aggr);
    Packets packets(scenario->classes(count));
    PADAPTER master = &g_aggregation.adapters[1];
    for (auto _ : state) {
        ULONG status = 0;
        benchmark::DoNotOptimize(AggrSendPackets(master, packets.get(), 0, &status));
    }
    SetPerPacket(state, count);
}

// Threads share the aggregation.  The first assigns the scenario (every run
// of another benchmark may have left a scenario of its own); the loop starts
// only once every thread has arrived.
void ThreadedSendBenchmark(benchmark::State &state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    if (state.thread_index() == 0) AssignSixtyFour(g_aggregation.aggr);
    Packets packets(SixtyFourClasses(count));
    PADAPTER master = &g_aggregation.adapters[1];
    for (auto _ : state) {
        ULONG status = 0;
        benchmark::DoNotOptimize(AggrSendPackets(master, packets.get(), 0, &status));
    }
    SetPerPacket(state, count);
}

void BaselineBenchmark(benchmark::State &state, const Scenario *scenario)
{
    const size_t count = static_cast<size_t>(state.range(0));
    scenario->assign(g_aggregation.aggr);
    Packets packets(scenario->classes(count));
    const USHORT *map = g_aggregation.aggr->MacClassMap;
    ULONG per_port[MAC_CLASS_HELD + MAX_PORTS] = {};
    for (auto _ : state) {
        PPACKET_ARRAY array = packets.get();
        for (ULONG i = 0; i < count; ++i) {
            ++per_port[map[PacketArrayFrame(array, i)[5]]];
        }
        benchmark::DoNotOptimize(per_port);
        benchmark::ClobberMemory();
    }
    SetPerPacket(state, count);
}

void FloorBenchmark(benchmark::State &state, const Scenario *scenario)
{
    const size_t count = static_cast<size_t>(state.range(0));
    scenario->assign(g_aggregation.aggr);
    Packets packets(scenario->classes(count));
    const USHORT *map = g_aggregation.aggr->MacClassMap;
    ADAPTER *adapters = g_aggregation.adapters;
    for (auto _ : state) {
        PPACKET_ARRAY array = packets.get();
        ULONG first = 0;
        USHORT port = map[PacketArrayFrame(array, 0)[5]];
        for (ULONG i = 1; i < count; ++i) {
            USHORT next = map[PacketArrayFrame(array, i)[5]];
            if (next == port) continue;
            array->PacketCount = static_cast<USHORT>(i - first);
            adapters[port].SendPackets(&adapters[port], array, 0, static_cast<USHORT>(first));
            first = i;
            port = next;
        }
        array->PacketCount = static_cast<USHORT>(count - first);
        adapters[port].SendPackets(&adapters[port], array, 0, static_cast<USHORT>(first));
        array->PacketCount = static_cast<USHORT>(count);
        benchmark::ClobberMemory();
    }
    SetPerPacket(state, count);
}

// Keeps ns per packet of every run for the closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    CollectingReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions the median stands for the benchmark; without, its one run.
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            auto counter = run.counters.find("per_packet");
            if (counter == run.counters.end()) continue;
            std::string name = run.run_name.str();
            if (median || ns_per_packet.find(name) == ns_per_packet.end()) {
                ns_per_packet[name] = counter->second.value * 1e9;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns_per_packet;
};

}  // namespace

int main(int argc, char **argv)
{
    ntsim::Boot();
    g_aggregation.Build();

    const int sizes[] = {1, 16, 64};
    for (const Scenario &scenario : kScenarios) {
        for (int size : sizes) {
            benchmark::RegisterBenchmark((std::string("AggrSendPackets/") + scenario.name).c_str(),
                                         SendBenchmark, &scenario)
                ->Arg(size);
            benchmark::RegisterBenchmark((std::string("Baseline/") + scenario.name).c_str(),
                                         BaselineBenchmark, &scenario)
                ->Arg(size);
            benchmark::RegisterBenchmark((std::string("Floor/") + scenario.name).c_str(),
                                         FloorBenchmark, &scenario)
                ->Arg(size);
        }
    }

    const int thread_counts[] = {1, 2, 4, 8};
    for (int threads : thread_counts) {
        benchmark::RegisterBenchmark("ThreadedSend/64_classes", ThreadedSendBenchmark)
            ->Arg(64)
            ->Threads(threads);
    }

    // The machine may be busy: by default every benchmark is repeated and
    // its median taken.  Flags given on the command line come later and win.
    std::vector<char *> args = {argv[0]};
    std::string repetitions = "--benchmark_repetitions=5";
    std::string min_time = "--benchmark_min_time=0.1";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(min_time.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int arg_count = static_cast<int>(args.size());
    benchmark::Initialize(&arg_count, args.data());
    if (benchmark::ReportUnrecognizedArguments(arg_count, args.data())) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-18s %7s %12s %12s %12s %9s %9s\n", "scenario", "packets", "send ns/pkt",
                "base ns/pkt", "floor ns/pkt", "send/base", "send/floor");
    for (const Scenario &scenario : kScenarios) {
        for (int size : sizes) {
            std::string suffix = std::string(scenario.name) + "/" + std::to_string(size);
            auto send = reporter.ns_per_packet.find("AggrSendPackets/" + suffix);
            auto base = reporter.ns_per_packet.find("Baseline/" + suffix);
            auto floor = reporter.ns_per_packet.find("Floor/" + suffix);
            if (send == reporter.ns_per_packet.end() || base == reporter.ns_per_packet.end() ||
                floor == reporter.ns_per_packet.end()) {
                continue;
            }
            std::printf("%-18s %7d %12.2f %12.2f %12.2f %9.2f %9.2f\n", scenario.name, size,
                        send->second, base->second, floor->second, send->second / base->second,
                        send->second / floor->second);
        }
    }
    auto ratio = [&](const std::string &suffix) {
        auto send = reporter.ns_per_packet.find("AggrSendPackets/" + suffix);
        auto floor = reporter.ns_per_packet.find("Floor/" + suffix);
        if (send == reporter.ns_per_packet.end() || floor == reporter.ns_per_packet.end()) return -1.0;
        return send->second / floor->second;
    };
    std::printf("\n%-18s %8s %16s %8s\n", "threaded", "threads", "ns/pkt/thread", "vs 1");
    double one_thread = -1, eight_threads = -1;
    for (int threads : thread_counts) {
        auto found = reporter.ns_per_packet.find("ThreadedSend/64_classes/64/threads:" +
                                                 std::to_string(threads));
        if (found == reporter.ns_per_packet.end()) continue;
        if (threads == 1) one_thread = found->second;
        if (threads == 8) eight_threads = found->second;
        std::printf("%-18s %8d %16.2f %8.2f\n", "64_classes", threads, found->second,
                    one_thread > 0 ? found->second / one_thread : 0.0);
    }

    std::printf("\n");
    double floor_64x64 = ratio("64_classes/64");
    if (floor_64x64 > 0) std::printf("send_floor_64x64: %.2f (goal <= 1.2)\n", floor_64x64);
    double floor_1 = -1;
    for (const Scenario &scenario : kScenarios) {
        double r = ratio(std::string(scenario.name) + "/1");
        if (r > floor_1) floor_1 = r;
    }
    if (floor_1 > 0) std::printf("send_floor_1: %.2f (goal <= 2.0)\n", floor_1);
    if (one_thread > 0 && eight_threads > 0) {
        std::printf("thread_scaling_8: %.2f (goal <= 1.3)\n", eight_threads / one_thread);
    }
    benchmark::Shutdown();
    ntsim::Shutdown();
    return 0;
}
