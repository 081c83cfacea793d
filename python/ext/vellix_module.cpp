// vellix._vellix: the job core (job/run.h) as a Python extension module.
// The package's Python code checks and converts the arguments; this module
// turns them into a job_desc, runs the job with the interpreter lock
// released and hands back what the job_result holds.  The core keeps no
// process-wide state, so jobs in several threads run at once.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "job/run.h"
#include "support/buf.h"

#ifndef VELLIX_VERSION
#error "VELLIX_VERSION must be defined as the project version, e.g. \"0.1.0\""
#endif

namespace py = pybind11;

namespace vellix {

// A job_result released on every path out of run(), a raised exception too.
using result_owner = owner<job_result, job_result_free>;

// The text of a bytes argument as a C string, or null for None.  Raises
// TypeError for anything else and ValueError when the bytes hold a NUL,
// which would cut the text short ("a.pdf\0b" would open "a.pdf").  The
// pointer lives as long as `value`.
static const char* c_text(const py::object& value, const char* what)
{
    if (value.is_none())
        return nullptr;
    if (!PyBytes_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be bytes or None");
    const char* s = PyBytes_AS_STRING(value.ptr());
    if (std::memchr(s, 0, static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))))
        throw py::value_error(std::string(what) + " contains a NUL byte");
    return s;
}

// Fills `in` from one input's two arguments, exactly one of which is bytes:
// the path as os.fsencode gives it, or the file's content.  The content is
// not copied: a bytes object cannot change, and the caller holds it until
// run() returns.
static void set_input(job_input* in, const py::object& path, const py::object& data,
                      const char* which, const char* name)
{
    if (path.is_none() == data.is_none())
        throw py::value_error(std::string(which) + ": give either a path or the content");
    *in = job_input{};
    if (!path.is_none()) {
        in->path = c_text(path, which);
        return;
    }
    if (!PyBytes_Check(data.ptr()))
        throw py::type_error(std::string(which) + " content must be bytes");
    in->data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.ptr()));
    in->len = static_cast<int64_t>(PyBytes_GET_SIZE(data.ptr()));
    in->name = name;
}

// The bytes of a C string that holds at most `cap` bytes.
static py::bytes bytes_of(const char* s, size_t cap)
{
    const void* nul = std::memchr(s, 0, cap);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - s) : cap;
    return py::bytes(s, n);
}

// The job that run()'s arguments describe; its pointers live as long as
// the arguments.
static job_desc make_desc(const py::object& bg_path, const py::object& bg_data,
                          const py::object& fg_path, const py::object& fg_data,
                          const py::object& out_path, bool stamp, bool underlay, double opacity,
                          const py::object& pages, const py::object& fg_pages, bool repeat,
                          int fit, bool compress, bool strict, bool annotations, bool links,
                          bool outline, bool info)
{
    job_desc d = job_defaults();
    set_input(&d.bg, bg_path, bg_data, "bg", "<bg>");
    set_input(&d.fg, fg_path, fg_data, "fg", "<fg>");
    d.out_path = c_text(out_path, "out");
    d.mode = underlay ? 1 : 0;
    d.stamp = stamp ? 1 : 0;
    d.opacity = static_cast<float>(opacity);
    d.pages = c_text(pages, "pages");
    d.fg_pages = c_text(fg_pages, "fg_pages");
    d.repeat = repeat ? 1 : 0;
    d.fit = fit;
    d.compress = compress ? 1 : 0;
    d.strict = strict ? 1 : 0;
    d.annotations = annotations ? 1 : 0;
    d.links = links ? 1 : 0;
    d.outline = outline ? 1 : 0;
    d.info = info ? 1 : 0;
    return d;
}

// What a job_result holds as run() returns it: (ok, message, os_error,
// warnings, data).
static py::tuple result_tuple(const job_result& r)
{
    py::list warnings;
    for (int64_t i = 0; i < r.warning_count; ++i) {
        const job_warning& w = r.warnings[i];
        warnings.append(py::make_tuple(w.input, bytes_of(w.text, sizeof w.text)));
    }
    py::object data = py::none();
    if (r.ok && r.out)
        data = py::bytes(reinterpret_cast<const char*>(r.out), static_cast<size_t>(r.out_len));
    return py::make_tuple(r.ok != 0, bytes_of(r.message, sizeof r.message), r.os_error, warnings,
                          data);
}

// Runs one job; see the module's docstring for the arguments and the result.
static py::tuple run(const py::object& bg_path, const py::object& bg_data,
                     const py::object& fg_path, const py::object& fg_data,
                     const py::object& out_path, bool stamp, bool underlay, double opacity,
                     const py::object& pages, const py::object& fg_pages, bool repeat, int fit,
                     bool compress, bool strict, bool annotations, bool links, bool outline,
                     bool info)
{
    job_desc d = make_desc(bg_path, bg_data, fg_path, fg_data, out_path, stamp, underlay,
                           opacity, pages, fg_pages, repeat, fit, compress, strict, annotations,
                           links, outline, info);
    result_owner res;
    {
        // d points into bytes objects only, which no thread can change
        py::gil_scoped_release unlocked;
        run_job(&d, &res.v);
    }
    return result_tuple(res.v);
}

// The results of run_many, each released on every path out of it.
struct results_owner {
    std::vector<job_result> r;
    results_owner() = default;
    results_owner(const results_owner&) = delete;
    results_owner& operator=(const results_owner&) = delete;
    ~results_owner()
    {
        for (auto& x : r)
            job_result_free(&x);
    }
};

// What the threads of run_many share.
struct pool_state {
    const job_desc* descs;
    job_result* results;
    int64_t n;
    std::atomic<int64_t> next{0};    // the next job to take
    std::atomic<int64_t> done{0};    // jobs finished
    std::atomic<int64_t> failed{0};  // of them, failed
    std::atomic<bool> stop{false};   // no new job is to start
    std::mutex lock;
    std::condition_variable changed;  // a thread ended
    int32_t threads_left = 0;
};

static void pool_worker(pool_state* p)
{
    for (;;) {
        if (p->stop.load())
            break;
        const int64_t i = p->next++;
        if (i >= p->n)
            break;
        if (!run_job(&p->descs[i], &p->results[i]))
            ++p->failed;
        ++p->done;
    }
    std::lock_guard<std::mutex> hold(p->lock);
    --p->threads_left;
    p->changed.notify_all();
}

// Runs many jobs on `workers` threads of the core, the interpreter lock
// released; see the module's docstring.
static py::list run_many(const py::list& jobs, int workers, const py::object& progress,
                         double interval)
{
    if (workers < 1)
        throw py::value_error("workers must be at least 1");
    const int64_t n = static_cast<int64_t>(py::len(jobs));
    std::vector<job_desc> descs;
    descs.reserve(static_cast<size_t>(n));
    for (const py::handle& item : jobs) {
        // each job holds run()'s arguments in their order; the list holds
        // the objects that the descriptions point into until this returns
        py::tuple a = py::reinterpret_borrow<py::tuple>(item);
        if (a.size() != 18)
            throw py::value_error("each job must hold run()'s 18 arguments");
        descs.push_back(make_desc(a[0], a[1], a[2], a[3], a[4], a[5].cast<bool>(),
                                  a[6].cast<bool>(), a[7].cast<double>(), a[8], a[9],
                                  a[10].cast<bool>(), a[11].cast<int>(), a[12].cast<bool>(),
                                  a[13].cast<bool>(), a[14].cast<bool>(), a[15].cast<bool>(),
                                  a[16].cast<bool>(), a[17].cast<bool>()));
        descs.back().threads = 1;  // the pool's threads are the parallelism
    }
    results_owner res;
    res.r.assign(static_cast<size_t>(n), job_result{});
    pool_state p;
    p.descs = descs.data();
    p.results = res.r.data();
    p.n = n;
    const int64_t threads = std::min<int64_t>(workers, n);
    p.threads_left = static_cast<int32_t>(threads);
    const bool report = !progress.is_none();
    const auto wait = std::chrono::duration<double>(interval > 0 ? interval : 0.1);
    bool raised = false;
    std::exception_ptr error;  // what progress or a signal raised
    {
        py::gil_scoped_release unlocked;
        std::vector<std::thread> pool;
        pool.reserve(static_cast<size_t>(threads));
        for (int64_t t = 0; t < threads; ++t)
            pool.emplace_back(pool_worker, &p);
        std::unique_lock<std::mutex> hold(p.lock);
        while (p.threads_left > 0) {
            p.changed.wait_for(hold, wait);
            if (raised)
                continue;
            hold.unlock();
            {
                // Ctrl-C and the progress callback are seen here, between jobs
                py::gil_scoped_acquire locked;
                try {
                    if (PyErr_CheckSignals() != 0)
                        throw py::error_already_set();
                    if (report)
                        progress(p.done.load(), n, p.failed.load());
                } catch (py::error_already_set&) {
                    error = std::current_exception();
                    raised = true;
                    p.stop = true;
                }
            }
            hold.lock();
        }
        hold.unlock();
        for (auto& t : pool)
            t.join();
    }
    if (raised)
        std::rethrow_exception(error);
    if (report)
        progress(p.done.load(), n, p.failed.load());
    py::list out;
    for (const auto& r : res.r)
        out.append(result_tuple(r));
    return out;
}

// None when `text` is a valid page selection, else why it is not.
static py::object ranges_error(const py::bytes& text)
{
    const char* s = c_text(text, "the page selection");
    char why[256];
    if (check_ranges(s, why, sizeof why))
        return py::none();
    return bytes_of(why, sizeof why);
}

}  // namespace vellix

PYBIND11_MODULE(_vellix, m)
{
    m.doc() = R"(The vellix job core; the vellix package is its interface.

run(...) runs one job and returns (ok, message, os_error, warnings, data):
ok is True when the output was made; message (bytes) says why the job failed,
b"" on success; os_error is the errno behind the failure or 0; warnings is a
list of (input, text) with input 0 for the background and 1 for the
foreground and text as bytes; data is the output PDF when out_path was None
and the job succeeded, else None.  Each input is given either as a path
(bytes, as os.fsencode gives it) or as its content (bytes, held, not
copied); inputs given as content are named <bg> and <fg> in messages.  The
interpreter lock is released while the job runs.

run_many(jobs, *, workers, progress=None, interval=0.1) runs a list of jobs,
each a tuple of run()'s 14 arguments in their order, on `workers` threads of
the core with the interpreter lock released, and returns the list of their
results as run() gives them, in order.  Every `interval` seconds, and once
at the end, the calling thread takes the lock back to call progress(done,
total, failed) when it is not None and to see signals: an exception there
(KeyboardInterrupt among them) lets the running jobs finish, starts no
other, and is raised.)";
    m.attr("__version__") = VELLIX_VERSION;
    m.def("run", &vellix::run, py::kw_only(), py::arg("bg_path"), py::arg("bg_data"),
          py::arg("fg_path"), py::arg("fg_data"), py::arg("out_path"), py::arg("stamp"),
          py::arg("underlay"), py::arg("opacity"), py::arg("pages"), py::arg("fg_pages"),
          py::arg("repeat"), py::arg("fit"), py::arg("compress"), py::arg("strict"),
          py::arg("annotations"), py::arg("links"), py::arg("outline"), py::arg("info"),
          "Runs one job; see the module's docstring.");
    m.def("run_many", &vellix::run_many, py::arg("jobs"), py::kw_only(), py::arg("workers"),
          py::arg("progress") = py::none(), py::arg("interval") = 0.1,
          "Runs many jobs on `workers` threads; see the module's docstring.");
    m.def("check_ranges", &vellix::ranges_error, py::arg("text"),
          "None when text (bytes) is a valid page selection such as b\"1-3,7,10-z\", else "
          "why it is not (bytes naming the bad item).");
    m.attr("FIT_NONE") = static_cast<int>(vellix::fit_none);
    m.attr("FIT_SHRINK") = static_cast<int>(vellix::fit_shrink);
    m.attr("FIT_BOTH") = static_cast<int>(vellix::fit_both);
}
