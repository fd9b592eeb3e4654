// What counting one served request costs the content server's thread: the batched counts
// (in memory, written every few seconds) against the plain way, one SQLite upsert in its own
// transaction per request. Both run in this process on the same temporary folder; the figure
// that matters is the ratio.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/status/QVServeStatistics.h"
#include "platform/Sqlite.h"

namespace {

using Clock = std::chrono::steady_clock;

double nanosPer(Clock::duration d, long n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

std::string itemId(long i) {
    return std::to_string(100 + i % 200);  // 200 items, as a school's catalogue
}

// `threads` workers record `perThread` requests each; then one flush writes them all.
double batched(const std::string& folder, int threads, long perThread, double* flushMs) {
    qv::QVServeStatistics stats(folder + "/batched.db",
                                [] { return std::chrono::system_clock::now(); });
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&stats, perThread, t] {
            for (long i = 0; i < perThread; ++i) stats.recordServed(itemId(i + t), 1 << 20);
        });
    }
    for (auto& w : workers) w.join();
    auto recorded = Clock::now();
    stats.flush();
    *flushMs = std::chrono::duration<double, std::milli>(Clock::now() - recorded).count();
    return nanosPer((recorded - start) * threads, threads * perThread);
}

// One upsert per request, each its own transaction, from one thread.
double perRequest(const std::string& folder, long n) {
    qv::sqlite::Database::Options options("Benchmark database");
    options.create = true;
    options.schema =
        "CREATE TABLE served (id TEXT PRIMARY KEY, requests INTEGER, bytes INTEGER,"
        " lastServed REAL)";
    std::string error;
    auto db = qv::sqlite::Database::open(folder + "/plain.db", options, error);
    if (!db) return 0;
    const std::string upsert =
        "INSERT INTO served VALUES (?1, 1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET"
        " requests = requests + 1, bytes = bytes + excluded.bytes,"
        " lastServed = excluded.lastServed";
    auto start = Clock::now();
    for (long i = 0; i < n; ++i)
        db->run(upsert, {itemId(i), 1 << 20, 1.7e9 + static_cast<double>(i)});
    return nanosPer(Clock::now() - start, n);
}

}  // namespace

int main() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-serve-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string folder = tmpl;

    const long plainRequests = 2000;
    const double plain = perRequest(folder, plainRequests);
    std::printf("per-request SQLite upsert:   %10.0f ns a request (%ld requests)\n", plain,
                plainRequests);
    for (int threads : {1, 4}) {
        double flushMs = 0;
        const long perThread = 500000;
        double ns = batched(folder, threads, perThread, &flushMs);
        std::printf(
            "batched counts, %d thread%s:  %10.0f ns a request (%ld requests; one flush "
            "of 200 rows %.1f ms)  ratio %.0fx\n",
            threads, threads == 1 ? " " : "s", ns, threads * perThread, flushMs, plain / ns);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
