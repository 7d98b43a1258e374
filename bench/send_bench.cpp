// send_bench - cost of AggrSendPackets per packet against a baseline that
// does the least any distribution must: read byte 5 of each destination,
// look up the class's port and count per port.
//
// The adapter's SendPackets accepts everything and does nothing, so the
// figures are the driver's own.  Scenarios, each for arrays of 1, 16 and 64
// packets:
//   one_class          every packet of one class
//   64_classes         packet i of class i % 64, the 64 classes assigned
//                      round-robin to the four member ports
//   alternating_ports  two classes on two ports, alternating
// After the runs a table gives ns per packet for both and their ratio.
#include <benchmark/benchmark.h>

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

void AssignAlternating(PlacpAggr aggr)
{
    aggr->MacClassMap[10] = 2;
    aggr->MacClassMap[11] = 3;
}

const Scenario kScenarios[] = {
    {"one_class", OneClass, AssignOneClass},
    {"64_classes", SixtyFourClasses, AssignSixtyFour},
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
    state.counters["ns_per_packet"] = benchmark::Counter(
        static_cast<double>(state.iterations() * count) / 1e9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

// Keeps ns per packet of every run for the closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto counter = run.counters.find("ns_per_packet");
            if (counter != run.counters.end()) ns_per_packet[run.benchmark_name()] = counter->second.value;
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
        }
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-20s %7s %14s %14s %7s\n", "scenario", "packets", "send ns/pkt", "base ns/pkt",
                "ratio");
    for (const Scenario &scenario : kScenarios) {
        for (int size : sizes) {
            std::string suffix = std::string(scenario.name) + "/" + std::to_string(size);
            auto send = reporter.ns_per_packet.find("AggrSendPackets/" + suffix);
            auto base = reporter.ns_per_packet.find("Baseline/" + suffix);
            if (send == reporter.ns_per_packet.end() || base == reporter.ns_per_packet.end()) continue;
            std::printf("%-20s %7d %14.2f %14.2f %7.2f\n", scenario.name, size, send->second,
                        base->second, send->second / base->second);
        }
    }
    std::printf("goal: ratio within 2.00 on 64_classes\n");
    benchmark::Shutdown();
    ntsim::Shutdown();
    return 0;
}
