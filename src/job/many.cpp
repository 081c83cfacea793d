// Many jobs on a pool of threads (run.h): each thread takes the next job,
// runs it on its own thread and records that it finished.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "job/run.h"

namespace vellix {

// What the threads of a pool share.
struct pool_shared {
    const job_desc* descs = nullptr;
    job_result* results = nullptr;
    int64_t n = 0;
    std::atomic<int64_t> next{0};     // the next job to take
    std::atomic<int64_t> done{0};     // jobs finished
    std::atomic<int64_t> failed{0};   // of them, failed
    std::atomic<bool> stop{false};    // no new job is to start
    std::mutex lock;                  // the fields below
    std::condition_variable changed;  // a job finished
    std::vector<int64_t> finished;    // finished since the last pool_take_finished
    std::vector<std::thread> threads;
};

// Takes jobs until none is left or the pool is stopped.
static void pool_run(pool_shared* s)
{
    for (;;) {
        if (s->stop.load())
            return;
        const int64_t i = s->next++;
        if (i >= s->n)
            return;
        job_desc d = s->descs[i];
        d.threads = 1;  // the pool's threads are the parallelism
        const int ok = run_job(&d, &s->results[i]);
        std::lock_guard<std::mutex> hold(s->lock);
        if (!ok)
            ++s->failed;
        ++s->done;
        s->finished.push_back(i);  // reserved for all n: no allocation here
        s->changed.notify_all();
    }
}

int pool_start(job_pool* p, const job_desc* descs, job_result* results, int64_t n,
               int32_t threads)
{
    p->s = nullptr;
    auto* s = new (std::nothrow) pool_shared;
    if (!s)
        return -1;
    s->descs = descs;
    s->results = results;
    s->n = n;
    try {
        s->finished.reserve(static_cast<size_t>(n));
    } catch (...) {
        delete s;
        return -1;
    }
    int64_t want = threads > 0 ? threads
                               : static_cast<int64_t>(std::thread::hardware_concurrency());
    if (want < 1)
        want = 1;
    if (want > n)
        want = n;
    try {
        s->threads.reserve(static_cast<size_t>(want));
        for (int64_t t = 0; t < want; ++t)
            s->threads.emplace_back(pool_run, s);
    } catch (...) {
        // fewer threads than asked for
    }
    p->s = s;
    if (s->threads.empty())
        pool_run(s);  // no thread could be started: the caller's runs the jobs
    return 0;
}

int pool_wait(job_pool* p, int64_t ms, pool_counts* c)
{
    pool_shared* s = p->s;
    if (!s)
        return 1;
    std::unique_lock<std::mutex> hold(s->lock);
    auto all_done = [&] {
        const int64_t next = s->next.load();
        return s->done.load() >= s->n ||
               (s->stop.load() && s->done.load() >= (next < s->n ? next : s->n));
    };
    if (!s->threads.empty())
        s->changed.wait_for(hold, std::chrono::milliseconds(ms), all_done);
    if (c) {
        c->done = s->done.load();
        c->failed = s->failed.load();
    }
    return s->threads.empty() || all_done() ? 1 : 0;
}

int64_t pool_take_finished(job_pool* p, int64_t* out, int64_t cap)
{
    pool_shared* s = p->s;
    if (!s)
        return 0;
    std::lock_guard<std::mutex> hold(s->lock);
    int64_t k = 0;
    for (; k < cap && k < static_cast<int64_t>(s->finished.size()); ++k)
        out[k] = s->finished[static_cast<size_t>(k)];
    s->finished.erase(s->finished.begin(), s->finished.begin() + k);
    return k;
}

void pool_stop(job_pool* p)
{
    if (p->s)
        p->s->stop = true;
}

void pool_end(job_pool* p, int64_t* started)
{
    pool_shared* s = p->s;
    if (!s) {
        if (started)
            *started = 0;
        return;
    }
    for (auto& t : s->threads)
        t.join();
    if (started) {
        const int64_t next = s->next.load();
        *started = next < s->n ? next : s->n;
    }
    delete s;
    p->s = nullptr;
}

int64_t run_many(const job_desc* descs, job_result* results, int64_t n, int32_t threads)
{
    job_pool p{};
    if (pool_start(&p, descs, results, n, threads) != 0)
        return -1;
    pool_end(&p, nullptr);
    int64_t failed = 0;
    for (int64_t i = 0; i < n; ++i)
        failed += results[i].ok ? 0 : 1;
    return failed;
}

}  // namespace vellix
