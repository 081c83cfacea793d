// Forms made ahead on worker threads.  Each worker has its own form work
// (buffers, stream cache); the made forms wait in a ring of slots, at most
// `window` of them ahead of the writer, so that memory stays at a few
// forms per worker whatever the document's length.
#include "job/ahead.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "support/work.h"

namespace vellix {

// Forms a worker may be ahead of the writer, per worker.
constexpr int64_t window_per_worker = 4;

struct form_ahead {
    const doc* d = nullptr;
    const int64_t* pages = nullptr;
    int64_t n = 0;
    int32_t compress = 0;
    int64_t window = 0;       // slots in the ring
    ahead_form* slots = nullptr;  // slot k % window holds form k once made; C heap
    uint8_t* ready = nullptr;     // ready[k % window]: form k is in its slot; C heap
    ahead_form current{};     // the form ahead_next returned last
    int64_t next = 0;         // the next form a worker takes
    int64_t taken = 0;        // forms the writer has taken
    bool stop = false;
    uint64_t work = 0;        // the workers' counted work, added up as they end
    std::mutex mu;
    std::condition_variable more_room;  // a slot was freed, or stop
    std::condition_variable made;       // a form was made
    std::thread threads[max_ahead_workers];
    int32_t nthreads = 0;
    int32_t alive = 0;        // workers not yet ended
};

static void release(ahead_form* f)
{
    std::free(f->owned);
    std::free(f->failed);
    *f = ahead_form{};
}

// Makes form k with w into f: its content moved out of w's buffers, or
// copied out of w's cache, so that w can go on with the next form.
static void make_form(form_ahead* a, int64_t k, form_work* w, ahead_form* f)
{
    *f = ahead_form{};
    const page_entry* pg = &a->d->pages.items[a->pages[k]];
    const int64_t failed_before = w->failed.old_nums.count;
    form_bytes c;
    f->rc = form_content(a->d, doc_find(a->d, pg->num), w, &c);
    if (f->rc != 0)
        return;
    const int64_t nf = w->failed.old_nums.count - failed_before;
    if (nf > 0) {
        f->failed = static_cast<int64_t*>(std::malloc(static_cast<size_t>(nf) * sizeof(int64_t)));
        if (!f->failed) {
            f->rc = -1;
            return;
        }
        std::memcpy(f->failed, w->failed.old_nums.items + failed_before,
                    static_cast<size_t>(nf) * sizeof(int64_t));
        f->nfailed = nf;
    }
    f->c = c;
    if (!c.bytes || c.len == 0)
        return;
    auto within = [&](const buf& b) { return b.data && c.bytes >= b.data && c.bytes < b.data + b.cap; };
    if (within(w->scratch)) {
        f->owned = buf_take(&w->scratch);
    } else if (within(w->packed)) {
        f->owned = buf_take(&w->packed);
    } else if (!(c.bytes >= a->d->data && c.bytes < a->d->data + a->d->len)) {
        // a kept stream of the cache, which the next form may replace
        f->owned = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(c.len)));
        if (!f->owned) {
            release(f);
            f->rc = -1;
            return;
        }
        std::memcpy(f->owned, c.bytes, static_cast<size_t>(c.len));
        f->c.bytes = f->owned;
    }
}

static void worker(form_ahead* a, int32_t nworkers)
{
    form_work w{};
    w.compress = a->compress;
    w.cache_budget = stream_cache_budget / nworkers;
    int64_t k = -1;
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(a->mu);
                a->more_room.wait(lock, [&] {
                    return a->stop || a->next >= a->n || a->next < a->taken + a->window;
                });
                if (a->stop || a->next >= a->n)
                    break;
                k = a->next++;
            }
            ahead_form f;
            make_form(a, k, &w, &f);
            std::lock_guard<std::mutex> lock(a->mu);
            a->slots[k % a->window] = f;
            a->ready[k % a->window] = 1;
            k = -1;
            a->made.notify_all();
        }
    } catch (...) {
        // only the locking can throw: leave the claimed form to the writer
        std::lock_guard<std::mutex> lock(a->mu);
        if (k >= 0) {
            a->slots[k % a->window] = ahead_form{-1, {nullptr, 0}, nullptr, nullptr, 0};
            a->ready[k % a->window] = 1;
            a->made.notify_all();
        }
    }
    form_work_free(&w);
    std::lock_guard<std::mutex> lock(a->mu);
#ifdef VELLIX_COUNT_WORK
    a->work += work_counted();
#endif
    --a->alive;
    a->made.notify_all();
}

form_ahead* ahead_start(const doc* d, const int64_t* pages, int64_t n, int32_t compress,
                        int32_t workers)
{
    if (n < 1 || workers < 1)
        return nullptr;
    if (workers > max_ahead_workers)
        workers = max_ahead_workers;
    form_ahead* a = new (std::nothrow) form_ahead;
    if (!a)
        return nullptr;
    a->d = d;
    a->pages = pages;
    a->n = n;
    a->compress = compress;
    a->window = window_per_worker * workers;
    a->slots = static_cast<ahead_form*>(std::calloc(static_cast<size_t>(a->window), sizeof(ahead_form)));
    a->ready = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(a->window), 1));
    if (!a->slots || !a->ready) {
        ahead_stop(a);
        return nullptr;
    }
    for (int32_t i = 0; i < workers; ++i) {
        {
            std::lock_guard<std::mutex> lock(a->mu);
            ++a->alive;
        }
        try {
            // a lambda, whose thread state has no linkage: nothing of it is exported
            a->threads[i] = std::thread([a, workers] { worker(a, workers); });
        } catch (...) {
            std::lock_guard<std::mutex> lock(a->mu);
            --a->alive;
            break;  // fewer workers, or none
        }
        ++a->nthreads;
    }
    if (a->nthreads == 0) {
        ahead_stop(a);
        return nullptr;
    }
    return a;
}

const ahead_form* ahead_next(form_ahead* a)
{
    release(&a->current);
    std::unique_lock<std::mutex> lock(a->mu);
    if (a->taken >= a->n)
        return nullptr;
    const int64_t s = a->taken % a->window;
    // a form no worker will make (they all ended early) is left to the writer
    a->made.wait(lock, [&] { return a->ready[s] != 0 || a->alive == 0; });
    if (a->ready[s]) {
        a->current = a->slots[s];
        a->slots[s] = ahead_form{};
        a->ready[s] = 0;
    } else {
        a->current = ahead_form{-1, {nullptr, 0}, nullptr, nullptr, 0};
    }
    ++a->taken;
    a->more_room.notify_all();
    return &a->current;
}

void ahead_stop(form_ahead* a)
{
    if (!a)
        return;
    {
        std::lock_guard<std::mutex> lock(a->mu);
        a->stop = true;
    }
    a->more_room.notify_all();
    for (int32_t i = 0; i < a->nthreads; ++i)
        a->threads[i].join();
    if (a->slots)
        for (int64_t s = 0; s < a->window; ++s)
            release(&a->slots[s]);
    release(&a->current);
    std::free(a->slots);
    std::free(a->ready);
#ifdef VELLIX_COUNT_WORK
    work_add(static_cast<int64_t>(a->work));
#endif
    delete a;
}

}  // namespace vellix
