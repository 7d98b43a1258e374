// SPDX-License-Identifier: Apache-2.0
// Lock order: an edge A -> B for every lock instance B acquired while A is
// held, with both call sites.  An edge that closes a cycle means two
// processors can deadlock, even if this run never did.  Edges of a lock go
// when its memory is freed or it is initialised again, since the address
// then names a different lock.
#include <set>

#include "lock_order.h"

namespace ntsim::detail {
namespace {

struct Edge {
    CallStack from_acquired_at;  // where A was acquired
    CallStack to_acquired_at;    // where B was acquired while A was held
};

struct Graph {
    std::mutex mu;
    std::map<uintptr_t, std::map<uintptr_t, Edge>> out;
    std::map<uintptr_t, std::set<uintptr_t>> in;
};

Graph &TheGraph()
{
    static Graph &graph = *new Graph;  // never destroyed: used until exit
    return graph;
}

// A path from `from` to `to` as a list of nodes, empty when there is none.
bool FindPathLocked(Graph &g, uintptr_t from, uintptr_t to, std::set<uintptr_t> &seen,
                    std::vector<uintptr_t> &path)
{
    path.push_back(from);
    if (from == to) return true;
    if (seen.insert(from).second) {
        auto it = g.out.find(from);
        if (it != g.out.end()) {
            for (const auto &[next, edge] : it->second) {
                if (FindPathLocked(g, next, to, seen, path)) return true;
            }
        }
    }
    path.pop_back();
    return false;
}

std::string Lock(uintptr_t lock) { return "lock " + Hex(reinterpret_cast<void *>(lock)); }

}  // namespace

void RecordLockOrder(const std::vector<HeldLock> &held, PKSPIN_LOCK next, const CallStack &at)
{
    Graph &g = TheGraph();
    auto b = reinterpret_cast<uintptr_t>(next);
    std::unique_lock<std::mutex> guard(g.mu);
    for (const HeldLock &h : held) {
        auto a = reinterpret_cast<uintptr_t>(h.lock);
        if (a == b) continue;
        auto &edges = g.out[a];
        if (edges.count(b) != 0) continue;
        std::set<uintptr_t> seen;
        std::vector<uintptr_t> path;
        if (FindPathLocked(g, b, a, seen, path)) {
            std::string details = "  now: " + Lock(b) + " acquired while " + Lock(a) +
                                  " is held\n    " + Lock(b) + " acquired at " +
                                  DescribeSite(at, SiteKind::Lock) + "\n    " + Lock(a) +
                                  " acquired at " + DescribeSite(h.acquired_at, SiteKind::Lock) +
                                  "\n";
            for (size_t i = 0; i + 1 < path.size(); ++i) {
                const Edge &e = g.out[path[i]][path[i + 1]];
                details += "  earlier: " + Lock(path[i + 1]) + " acquired while " + Lock(path[i]) +
                           " was held\n    " + Lock(path[i + 1]) + " acquired at " +
                           DescribeSite(e.to_acquired_at, SiteKind::Lock) + "\n    " +
                           Lock(path[i]) + " acquired at " +
                           DescribeSite(e.from_acquired_at, SiteKind::Lock) + "\n";
            }
            guard.unlock();
            Stop("spin locks acquired in both orders (possible deadlock)", details);
        }
        edges.emplace(b, Edge{h.acquired_at, at});
        g.in[b].insert(a);
    }
}

void ForgetLockOrder(const void *begin, SIZE_T size)
{
    Graph &g = TheGraph();
    auto first = reinterpret_cast<uintptr_t>(begin);
    auto last = first + (size == 0 ? 1 : size);
    std::lock_guard<std::mutex> guard(g.mu);
    if (g.out.empty() && g.in.empty()) return;
    for (auto it = g.out.lower_bound(first); it != g.out.end() && it->first < last;) {
        for (const auto &[to, edge] : it->second) g.in[to].erase(it->first);
        it = g.out.erase(it);
    }
    for (auto it = g.in.lower_bound(first); it != g.in.end() && it->first < last;) {
        for (uintptr_t from : it->second) {
            auto o = g.out.find(from);
            if (o != g.out.end()) o->second.erase(it->first);
        }
        it = g.in.erase(it);
    }
}

void ResetLockOrder()
{
    Graph &g = TheGraph();
    std::lock_guard<std::mutex> guard(g.mu);
    g.out.clear();
    g.in.clear();
}

}  // namespace ntsim::detail
