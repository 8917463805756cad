// The flow table's per-datagram lookups and its memory per flow, over real
// loopback sockets. The table with 1 flow is the floor of each lookup: with
// 1000 it should cost about the same, and the program ends by printing the
// ratio of the two. The memory run measures the heap that 1000 flows add
// (their sockets live in the kernel and are not counted) beside an empty
// table's own, and gives it per flow, with its ratio to the flow record
// itself, the least any table could keep.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "flows.h"

namespace {

int openLoopback(int family, in_port_t port) {
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = port;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Endpoint clientNo(long i) {
    Endpoint e;
    memset(&e, 0, sizeof e);
    e.v4.sin_family = AF_INET;
    e.v4.sin_addr.s_addr = htonl(0x0a000000u + static_cast<uint32_t>(i / 50000));
    e.v4.sin_port = htons(static_cast<uint16_t>(10000 + i % 50000));
    return e;
}

FlowSettings settingsFor(long flows) {
    FlowSettings s{};
    s.maxFlows = static_cast<uint32_t>(flows < 1 ? 1 : flows);
    s.timeoutNs = 120LL * 1000000000LL;
    return s;
}

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A table of `flows` clients, each on a socket of its own; false when the
// sockets could not be had.
bool openTable(const FlowSettings *s, long flows, std::vector<Flow *> *out) {
    if (!flowsOpen(s, -1, AF_INET, openLoopback, 0)) {
        return false;
    }
    for (long i = 0; i < flows; ++i) {
        FlowRefusal why = FlowRefusal::None;
        Endpoint c = clientNo(i);
        Flow *f = flowOfClient(&c, 0, &why);
        if (f == nullptr) {
            return false;
        }
        if (out != nullptr) {
            out->push_back(f);
        }
    }
    return true;
}

// The receive path's lookup: the client of each datagram read, the flows
// taken in turn.
void BM_ClientLookup(benchmark::State &state) {
    const long flows = state.range(0);
    FlowSettings s = settingsFor(flows);
    std::vector<Flow *> table;
    if (!openTable(&s, flows, &table)) {
        flowsClose();
        state.SkipWithError("could not open the flows' sockets");
        return;
    }
    std::vector<Endpoint> clients;
    for (long i = 0; i < flows; ++i) {
        clients.push_back(clientNo(i));
    }
    size_t i = 0;
    bool wrong = false;
    for (auto _ : state) {
        FlowRefusal why;
        Flow *f = flowOfClient(&clients[i], 1, &why);
        benchmark::DoNotOptimize(f);
        wrong |= f != table[i];
        i = i + 1 == clients.size() ? 0 : i + 1;
    }
    flowsClose();
    if (wrong) {
        state.SkipWithError("a lookup found another flow");
    }
    state.counters["flows"] = static_cast<double>(flows);
}
BENCHMARK(BM_ClientLookup)->Arg(1)->Arg(1000);

// The reply path's lookup: the flow of each socket found ready.
void BM_SocketLookup(benchmark::State &state) {
    const long flows = state.range(0);
    FlowSettings s = settingsFor(flows);
    std::vector<Flow *> table;
    if (!openTable(&s, flows, &table)) {
        flowsClose();
        state.SkipWithError("could not open the flows' sockets");
        return;
    }
    size_t i = 0;
    bool wrong = false;
    for (auto _ : state) {
        bool retired = false;
        Flow *f = flowOfSocket(table[i]->fd, &retired);
        benchmark::DoNotOptimize(f);
        wrong |= f != table[i];
        i = i + 1 == table.size() ? 0 : i + 1;
    }
    flowsClose();
    if (wrong) {
        state.SkipWithError("a lookup found another flow");
    }
    state.counters["flows"] = static_cast<double>(flows);
}
BENCHMARK(BM_SocketLookup)->Arg(1)->Arg(1000);

// The heap a table takes: the empty table's own (0 flows), and per flow
// what 1000 flows add to it.
void BM_Memory(benchmark::State &state) {
    const long flows = state.range(0);
    FlowSettings s = settingsFor(1000);
    double perFlow = 0;
    double empty = 0;
    for (auto _ : state) {
        size_t before = heapInUse();
        if (!openTable(&s, 0, nullptr)) {
            state.SkipWithError("could not open the table");
            return;
        }
        size_t opened = heapInUse();
        for (long i = 0; i < flows; ++i) {
            FlowRefusal why;
            Endpoint c = clientNo(i);
            if (flowOfClient(&c, 0, &why) == nullptr) {
                flowsClose();
                state.SkipWithError("could not open the flows' sockets");
                return;
            }
        }
        size_t filled = heapInUse();
        flowsClose();
        empty = static_cast<double>(opened - before);
        perFlow = flows > 0 ? static_cast<double>(filled - opened) / static_cast<double>(flows) : 0;
    }
    state.counters["flows"] = static_cast<double>(flows);
    state.counters["empty_table_bytes"] = empty;
    if (flows > 0) {
        state.counters["heap_bytes_per_flow"] = perFlow;
        state.counters["flow_record_bytes"] = static_cast<double>(sizeof(Flow));
        state.counters["per_flow_vs_record"] = perFlow / static_cast<double>(sizeof(Flow));
    }
}
BENCHMARK(BM_Memory)->Arg(0)->Arg(1000)->Iterations(5);

// Keeps each run's time per iteration, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        // With repetitions, the median of each is the figure.
        for (const Run &r : runs) {
            if (r.error_occurred) {
                continue;
            }
            if (r.run_type == Run::RT_Iteration && medians.count(r.run_name.str()) == 0) {
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
            } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                medians.insert(r.run_name.str());
                times[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    std::set<std::string> medians;
};

void printRatio(const RatioReporter &r, const char *what, const std::string &many,
                const std::string &one) {
    auto m = r.times.find(many);
    auto o = r.times.find(one);
    if (m != r.times.end() && o != r.times.end() && o->second > 0) {
        printf("%s: 1000 flows / 1 flow = %.2f\n", what, m->second / o->second);
    }
}

}  // namespace

// mallinfo2 counts a chunk held in the thread's cache of freed chunks as in
// use, so that an allocation served from that cache would not show; the
// program runs itself again with the cache off for the heap figures.
static void withoutThreadCache(char **argv) {
    const char *tunables = getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && strstr(tunables, "glibc.malloc.tcache_count=0") != nullptr) {
        return;
    }
    std::string value = "glibc.malloc.tcache_count=0";
    if (tunables != nullptr && *tunables != '\0') {
        value = std::string(tunables) + ":" + value;
    }
    setenv("GLIBC_TUNABLES", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    // Without the new image the figures stand, a few chunks less exact.
    fprintf(stderr, "flows_bench: could not run again without the thread cache\n");
}

int main(int argc, char **argv) {
    withoutThreadCache(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatio(reporter, "client lookup", "BM_ClientLookup/1000", "BM_ClientLookup/1");
    printRatio(reporter, "socket lookup", "BM_SocketLookup/1000", "BM_SocketLookup/1");
    benchmark::Shutdown();
    return 0;
}
