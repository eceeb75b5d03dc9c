/* queue_bench.cpp -- messages per second through one queue between a writer
 * thread and the reader, for the system's 24 slots and a larger ring. */
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "mem.h"
#include "qrv.h"
#include "queue.h"

// Measures throughput of one queue: each iteration builds a new queue, a writer thread fills it
// while the benchmark thread drains it, and both yield and try again when a call does not succeed.
#define R 1
#define W 2

static void BM_queue_two_threads(benchmark::State& state) {
    const int elems = (int)state.range(0);
    const long batch = 100000;
    for (auto _ : state) {
        queue q(nullptr, R, W, elems);
        q.enable(R, W);
        std::thread writer([&q, batch] {
            for (long i = 0; i < batch;) {
                T_message m{MSGT_DATA, (int)i, 0, nullptr};
                // i advances only on a return of 0, so a refused message is tried again and
                // exactly batch messages go in.
                if (q.msg_write(nullptr, W, &m, QOP_ASYNC) == 0)
                    i++;
                else
                    std::this_thread::yield();
            }
        });
        for (long got = 0; got < batch;) {
            T_message* m = nullptr;
            if (q.msg_fetch(nullptr, R, &m, QOP_ASYNC, nullptr) == 0) {
                benchmark::DoNotOptimize(m->content);
                quvlib_free(m, nullptr);
                got++;
            } else {
                std::this_thread::yield();
            }
        }
        writer.join();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
// Wall time, because the work is split over two threads and the default CPU time counts only the
// benchmark's own.
BENCHMARK(BM_queue_two_threads)->Arg(24)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
