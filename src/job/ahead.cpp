// Forms made ahead on worker threads.  Each worker has its own form work
// (buffers, stream cache) and takes the forms a run of `chunk` at a time;
// the made forms wait in a ring of slots, at most `window` of them and
// `ahead_budget` bytes ahead of the writer, so that memory stays at a few
// forms per worker whatever the document's length.  Waking a thread is a
// system call, and on some machines a costly one: a worker hands over a
// whole run at once and wakes the writer only when it waits for one of
// those forms; the writer takes every made form in order at once and wakes
// idle workers only when half the room is free or it is about to wait.
#include "job/ahead.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "support/work.h"

namespace vellix {

// Forms a worker takes at a time.
constexpr int64_t chunk = 16;
// Runs of forms that may be made ahead of the writer, per worker.
constexpr int64_t runs_per_worker = 2;
// Bytes of made forms that may wait for the writer before the workers
// pause (a run that has begun is finished).
constexpr int64_t ahead_budget = 64 << 20;

struct form_ahead {
    const doc* d = nullptr;
    const int64_t* pages = nullptr;
    int64_t n = 0;
    int32_t compress = 0;
    const annot_plan* annots = nullptr;  // the appearances drawn into the forms; null: none
    int64_t window = 0;           // slots in the ring
    ahead_form* slots = nullptr;  // slot k % window holds form k once made; C heap
    uint8_t* ready = nullptr;     // ready[k % window]: form k is in its slot; C heap
    int64_t next = 0;             // the next form a worker takes
    int64_t taken = 0;            // forms the writer has moved out of the ring
    int64_t held = 0;             // bytes of the made forms in the ring
    bool stop = false;
    uint64_t work = 0;            // the workers' counted work, added up as they end
    std::mutex mu;
    std::condition_variable more_room;  // room was freed, or stop
    std::condition_variable made;       // forms were made
    std::thread threads[max_ahead_workers];
    int32_t nthreads = 0;
    int32_t alive = 0;            // workers not yet ended
    int32_t idle = 0;             // workers waiting for room
    bool writer_waiting = false;  // the writer waits for form `taken`
    // the writer's side, outside the lock
    ahead_form* batch = nullptr;  // forms moved out of the ring, in order; C heap
    int64_t batch_len = 0;
    int64_t batch_pos = 0;        // the next one to hand out
    ahead_form current{};         // the form ahead_next returned last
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
    const page_annots* pa = a->annots ? &a->annots->pages[k] : nullptr;
    form_bytes c;
    f->rc = form_content(a->d, doc_find(a->d, pg->num),
                         pa ? a->annots->draws + pa->first_draw : nullptr, pa ? pa->ndraws : 0, w,
                         &c);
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
    } else if (within(w->framed)) {
        f->owned = buf_take(&w->framed);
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

// Room for another run: the ring has slots and the budget has bytes.
static bool has_room(const form_ahead* a)
{
    return a->next < a->taken + a->window && a->held < ahead_budget;
}

static void worker(form_ahead* a, int32_t nworkers)
{
    // the worker's own record of the page tree's resources: a page with
    // appearances to draw looks its resources up
    res_memo memo{};
    form_work w{};
    w.memo = &memo;
    w.compress = a->compress;
    w.cache_budget = stream_cache_budget / nworkers;
    ahead_form made[chunk];
    int64_t first = -1, count = 0;  // the run this worker has claimed
    try {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(a->mu);
                while (!(a->stop || a->next >= a->n || has_room(a))) {
                    ++a->idle;
                    a->more_room.wait(lock);
                    --a->idle;
                }
                if (a->stop || a->next >= a->n)
                    break;
                first = a->next;
                count = a->taken + a->window - a->next;
                if (count > chunk)
                    count = chunk;
                if (count > a->n - a->next)
                    count = a->n - a->next;
                a->next += count;
            }
            int64_t bytes = 0;
            for (int64_t i = 0; i < count; ++i) {
                make_form(a, first + i, &w, &made[i]);
                bytes += made[i].owned ? made[i].c.len : 0;
            }
            std::lock_guard<std::mutex> lock(a->mu);
            for (int64_t i = 0; i < count; ++i) {
                a->slots[(first + i) % a->window] = made[i];
                a->ready[(first + i) % a->window] = 1;
            }
            a->held += bytes;
            if (a->writer_waiting && a->taken >= first && a->taken < first + count)
                a->made.notify_one();
            first = -1;
        }
    } catch (...) {
        // only the locking can throw: leave the claimed forms to the writer
        std::lock_guard<std::mutex> lock(a->mu);
        for (int64_t i = 0; first >= 0 && i < count; ++i) {
            const int64_t s = (first + i) % a->window;
            if (!a->ready[s]) {
                release(&made[i]);
                a->slots[s] = ahead_form{-1, {nullptr, 0}, nullptr, nullptr, 0};
                a->ready[s] = 1;
            }
        }
        a->made.notify_all();
    }
    form_work_free(&w);
    res_memo_free(&memo);
    std::lock_guard<std::mutex> lock(a->mu);
    a->work += work_counted();
    --a->alive;
    if (a->writer_waiting)
        a->made.notify_one();
}

form_ahead* ahead_start(const doc* d, const int64_t* pages, int64_t n, int32_t compress,
                        const annot_plan* annots, int32_t workers)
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
    a->annots = annots;
    a->window = runs_per_worker * chunk * workers;
    a->slots = static_cast<ahead_form*>(std::calloc(static_cast<size_t>(a->window), sizeof(ahead_form)));
    a->ready = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(a->window), 1));
    a->batch = static_cast<ahead_form*>(std::calloc(static_cast<size_t>(a->window), sizeof(ahead_form)));
    if (!a->slots || !a->ready || !a->batch) {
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
    if (a->batch_pos < a->batch_len) {
        a->current = a->batch[a->batch_pos];
        a->batch[a->batch_pos++] = ahead_form{};
        return &a->current;
    }
    a->batch_pos = a->batch_len = 0;
    std::unique_lock<std::mutex> lock(a->mu);
    if (a->taken >= a->n)
        return nullptr;
    const int64_t s = a->taken % a->window;
    if (!a->ready[s] && a->alive > 0) {
        if (a->idle > 0)
            a->more_room.notify_all();
        a->writer_waiting = true;
        a->made.wait(lock, [&] { return a->ready[s] != 0 || a->alive == 0; });
        a->writer_waiting = false;
    }
    if (!a->ready[s]) {
        // no worker will make it (they all ended early): the writer does
        ++a->taken;
        a->current = ahead_form{-1, {nullptr, 0}, nullptr, nullptr, 0};
        return &a->current;
    }
    // every made form from here on, in order
    while (a->taken < a->n && a->ready[a->taken % a->window]) {
        const int64_t t = a->taken % a->window;
        ahead_form* f = &a->slots[t];
        a->held -= f->owned ? f->c.len : 0;
        a->batch[a->batch_len++] = *f;
        *f = ahead_form{};
        a->ready[t] = 0;
        ++a->taken;
    }
    if (a->idle > 0 && has_room(a) &&
        (a->next - a->taken <= a->window / 2 || a->held <= ahead_budget / 2))
        a->more_room.notify_all();
    lock.unlock();
    a->current = a->batch[0];
    a->batch[0] = ahead_form{};
    a->batch_pos = 1;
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
    for (int64_t s = 0; s < a->window; ++s) {
        if (a->slots)
            release(&a->slots[s]);
        if (a->batch)
            release(&a->batch[s]);
    }
    release(&a->current);
    std::free(a->slots);
    std::free(a->ready);
    std::free(a->batch);
    work_add(static_cast<int64_t>(a->work));
    delete a;
}

}  // namespace vellix
