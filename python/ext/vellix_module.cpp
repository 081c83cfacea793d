// vellix._vellix: the job core (job/run.h) as a Python extension module.
// The package's Python code sorts out the inputs and outputs; this module
// converts the options through the core's table (job/options.h), so that
// their checks and error texts are those of every front end, runs the job
// with the interpreter lock released and hands back what the job_result
// holds.  The core keeps no
// process-wide state, so jobs in several threads run at once.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "job/layers.h"
#include "job/options.h"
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

// A job as the module converts it: the description and the objects its
// pointers point into (the page selections' bytes), which must outlive it.
struct py_job {
    job_desc d;
    std::vector<py::object> keep;
};

static void set_option(const option_def* o, const py::handle& v, py_job* j);

// The size of a text stamp: options by keyword, checked as a job's are.
static py::tuple py_measure_text(const py::dict& options)
{
    py_job j{};
    j.d = job_defaults();
    options_front_defaults(&j.d);
    for (const auto& kv : options) {
        const std::string key = py::str(kv.first);
        const option_def* o = option_by_name(key.c_str());
        if (!o || !(o->where & where_python) || o->field < 0)
            throw py::type_error("measure_text() got an unexpected keyword argument '" + key +
                                 "'");
        set_option(o, kv.second, &j);
    }
    double w = 0, h = 0;
    char msg[512];
    if (measure_text(&j.d, &w, &h, msg, sizeof msg) != 0)
        throw py::value_error(msg);
    return py::make_tuple(w, h);
}

// The type's name of a value, for a TypeError's text.
static std::string type_name(const py::handle& v)
{
    return Py_TYPE(v.ptr())->tp_name;
}

// The text that the table's parser reads for a number: an int as its
// digits, anything else real as the float it converts to ("1.5", "inf").
static std::string number_text(const py::handle& v)
{
    if (PyLong_Check(v.ptr()))
        return py::str(v).cast<std::string>();
    double x;
    try {
        x = py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError))
            throw;
        x = v > py::int_(0) ? HUGE_VAL : -HUGE_VAL;
    }
    return py::repr(py::float_(x)).cast<std::string>();
}

// Converts one option's Python value into j->d through the table: the
// checks of its type here (TypeError), of its value by the table's parser
// (ValueError with the text every front end gives).
// The UTF-8 bytes of the str v (encoded with errors, as Python's encode
// takes it), kept alive in j until the job has run; a NUL in them is
// refused, naming the option.
static const char* kept_utf8(const py::handle& v, const char* name, const char* errors,
                             py_job* j)
{
    py::object raw =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v.ptr(), "utf-8", errors));
    if (!raw)
        throw py::error_already_set();
    const char* s = PyBytes_AS_STRING(raw.ptr());
    if (std::memchr(s, 0, static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))))
        throw py::value_error(std::string(name) + ": contains a NUL byte");
    j->keep.push_back(raw);
    return s;
}

static void set_option(const option_def* o, const py::handle& v, py_job* j)
{
    const char* name = o->name;
    char why[512];
    std::string text;
    switch (o->type) {
    case option_flag:
        if (!PyBool_Check(v.ptr()))
            throw py::type_error(std::string(name) + " must be True or False, not " +
                                 type_name(v));
        text = v.ptr() == Py_True ? "1" : "0";
        break;
    case option_number: {
        // looked up each time: a static here would be initialised under a
        // lock of its own, taken while holding the interpreter's
        py::object real = py::module_::import("numbers").attr("Real");
        if (PyBool_Check(v.ptr()) || !py::isinstance(v, real))
            throw py::type_error(std::string(name) + " must be a real number, not " +
                                 type_name(v));
        text = number_text(v);
        break;
    }
    case option_pages:
    case option_string: {
        if (v.is_none()) {  // every page, no password
            const char* all = nullptr;
            std::memcpy(reinterpret_cast<char*>(&j->d) + o->field, &all, sizeof all);
            return;
        }
        if (!PyUnicode_Check(v.ptr()))
            throw py::type_error(std::string(name) + " must be None or a str" +
                                 (o->type == option_pages ? " such as '1-3,7,10-z'" : "") +
                                 ", not " + type_name(v));
        // a character that is no page number stays visible in the message; a
        // password is taken as it is
        const char* s = kept_utf8(v, name, o->type == option_pages ? "backslashreplace" : "strict",
                                  j);
        if (!option_parse(o, s, &j->d, why, sizeof why))
            throw py::value_error(why);
        return;
    }
    case option_value:
    case option_repeat: {
        if (v.is_none())
            return;  // not given
        std::vector<py::handle> items;
        if (o->type == option_repeat && !PyUnicode_Check(v.ptr()) &&
            py::isinstance<py::sequence>(v))
            for (const py::handle it : v)
                items.push_back(it);
        else
            items.push_back(v);
        for (const py::handle it : items) {
            if (!PyUnicode_Check(it.ptr()))
                throw py::type_error(std::string(name) + " must be None or a str, not " +
                                     type_name(it));
            const char* s = kept_utf8(it, name, "strict", j);
            if (!option_parse(o, s, &j->d, why, sizeof why))
                throw py::value_error(why);
        }
        return;
    }
    case option_choice:
        if (!PyUnicode_Check(v.ptr()))
            throw py::type_error(std::string(name) + " must be a str, not " + type_name(v));
        text = py::reinterpret_borrow<py::str>(v).cast<std::string>();
        if (text.find('\0') != std::string::npos)
            throw py::value_error(std::string(name) + ": contains a NUL byte");
        break;
    default:
        throw py::type_error(std::string("unknown job option: ") + name);
    }
    if (!option_parse(o, text.c_str(), &j->d, why, sizeof why))
        throw py::value_error(why);
}

// The job that run()'s keywords describe (bg_path, bg_data, fg_path,
// fg_data, out_path, stamp, options), its options from the front ends'
// defaults with those that `options` (a dict by keyword) names; its
// pointers live as long as the arguments and j->keep.
static void make_job(const py::object& bg_path, const py::object& bg_data,
                     const py::object& fg_path, const py::object& fg_data,
                     const py::object& out_path, bool stamp, const py::handle& options,
                     py_job* j)
{
    j->d = job_defaults();
    options_front_defaults(&j->d);
    job_desc& d = j->d;
    set_input(&d.bg, bg_path, bg_data, "bg", "<bg>");
    // a text or image stamp may have none (checked once the options are read)
    const bool no_fg = stamp && fg_path.is_none() && fg_data.is_none();
    if (!no_fg)
        set_input(&d.fg, fg_path, fg_data, "fg", "<fg>");
    d.out_path = c_text(out_path, "out");
    d.stamp = stamp ? 1 : 0;
    if (!options.is_none()) {
        if (!PyDict_Check(options.ptr()))
            throw py::type_error("options must be a dict, not " + type_name(options));
        std::vector<std::string> unknown;
        for (auto item : py::reinterpret_borrow<py::dict>(options)) {
            const option_def* o = PyUnicode_Check(item.first.ptr())
                                      ? option_by_name(item.first.cast<std::string>().c_str())
                                      : nullptr;
            if (!o || !(o->where & where_python))
                unknown.push_back(py::str(item.first).cast<std::string>());
            else
                set_option(o, item.second, j);
        }
        if (!unknown.empty()) {
            std::sort(unknown.begin(), unknown.end());
            std::string list;
            for (const auto& u : unknown)
                list += (list.empty() ? "" : ", ") + u;
            throw py::type_error(std::string("unknown job option") +
                                 (unknown.size() > 1 ? "s: " : ": ") + list);
        }
    }
    if (no_fg && !layers_wanted(&d))
        throw py::value_error("fg: give either a path or the content");
    char why[512];
    if (!options_check(&d, why, sizeof why))
        throw py::value_error(why);
}

// What a job_result holds as run() returns it: (ok, message, os_error,
// os_file, warnings, data).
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
    return py::make_tuple(r.ok != 0, bytes_of(r.message, sizeof r.message), r.os_error,
                          r.os_file, warnings, data);
}

// Runs one job; see the module's docstring for the arguments and the result.
static py::tuple run(const py::object& bg_path, const py::object& bg_data,
                     const py::object& fg_path, const py::object& fg_data,
                     const py::object& out_path, bool stamp, const py::object& options)
{
    py_job j;
    make_job(bg_path, bg_data, fg_path, fg_data, out_path, stamp, options, &j);
    result_owner res;
    {
        // j.d points into bytes objects only, which no thread can change
        py::gil_scoped_release unlocked;
        run_job(&j.d, &res.v);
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

// The keywords of run() that each job of run_many holds.
static const char* const job_keys[] = {"bg_path", "bg_data", "fg_path", "fg_data",
                                       "out_path", "stamp", "options"};

// Runs many jobs on `workers` threads of the core's pool, the interpreter
// lock released; see the module's docstring.
static py::list py_run_many(const py::list& jobs, int workers, const py::object& progress,
                         double interval)
{
    if (workers < 1)
        throw py::value_error("workers must be at least 1");
    const int64_t n = static_cast<int64_t>(py::len(jobs));
    std::vector<py_job> prepared(static_cast<size_t>(n));
    std::vector<py::object> refused(static_cast<size_t>(n));  // the text, for a bad job
    std::vector<job_desc> descs;
    std::vector<int64_t> index;  // the job of each desc
    descs.reserve(static_cast<size_t>(n));
    index.reserve(static_cast<size_t>(n));
    int64_t k = 0;
    for (const py::handle& item : jobs) {
        // each job is a dict of run()'s keywords; the list holds the objects
        // that the descriptions point into until this returns
        try {
            if (!PyDict_Check(item.ptr()))
                throw py::type_error("each job must be a dict of run()'s keywords");
            py::dict a = py::reinterpret_borrow<py::dict>(item);
            py::object v[7];
            for (int i = 0; i < 7; ++i)
                v[i] = a.contains(job_keys[i]) ? py::object(a[job_keys[i]]) : py::none();
            make_job(v[0], v[1], v[2], v[3], v[4], PyObject_IsTrue(v[5].ptr()) == 1, v[6],
                     &prepared[static_cast<size_t>(k)]);
            descs.push_back(prepared[static_cast<size_t>(k)].d);
            index.push_back(k);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError))
                throw;
            refused[static_cast<size_t>(k)] = py::str(e.value());
        } catch (py::type_error& e) {
            refused[static_cast<size_t>(k)] = py::str(e.what());
        } catch (py::value_error& e) {
            refused[static_cast<size_t>(k)] = py::str(e.what());
        }
        ++k;
    }
    const int64_t n_refused = n - static_cast<int64_t>(descs.size());
    results_owner res;
    res.r.assign(descs.size(), job_result{});
    const bool report = !progress.is_none();
    const int64_t wait_ms = static_cast<int64_t>((interval > 0 ? interval : 0.1) * 1000);
    std::exception_ptr error;  // what progress or a signal raised
    job_pool pool{};
    pool_counts c{};
    // the jobs point into bytes objects only, which no thread can change
    if (pool_start(&pool, descs.data(), res.r.data(), static_cast<int64_t>(descs.size()),
                   workers) != 0)
        throw std::bad_alloc();
    {
        py::gil_scoped_release unlocked;
        for (;;) {
            const int all_done = pool_wait(&pool, wait_ms, &c);
            if (error) {
                if (all_done)
                    break;
                continue;
            }
            {
                // Ctrl-C and the progress callback are seen here, between jobs
                py::gil_scoped_acquire locked;
                try {
                    if (PyErr_CheckSignals() != 0)
                        throw py::error_already_set();
                    if (report && !all_done)
                        progress(c.done + n_refused, n, c.failed + n_refused);
                } catch (py::error_already_set&) {
                    error = std::current_exception();
                    pool_stop(&pool);
                }
            }
            if (all_done)
                break;
        }
        pool_end(&pool, nullptr);
    }
    if (error)
        std::rethrow_exception(error);
    if (report)
        progress(c.done + n_refused, n, c.failed + n_refused);
    py::list out;
    size_t next = 0;
    for (int64_t i = 0; i < n; ++i) {
        if (next < index.size() && index[next] == i) {
            out.append(result_tuple(res.r[next++]));
        } else {
            py::bytes text(refused[static_cast<size_t>(i)].cast<std::string>());
            out.append(py::make_tuple(false, text, 0, 0, py::list(), py::none()));
        }
    }
    return out;
}

// The table of options as Python sees it: one dict per option that a
// Python keyword sets, in the table's order (name, type, default, help).
static py::list option_list()
{
    static const char* const types[] = {"tool", "bool", "float", "pages", "choice", "int",
                                        "str",  "value", "list", "text"};
    py::list out;
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def& o = option_table[i];
        if (!(o.where & where_python))
            continue;
        py::object dflt;
        switch (o.type) {
        case option_flag: dflt = py::bool_(std::strcmp(o.front, "1") == 0); break;
        case option_number: dflt = py::float_(std::strtod(o.front, nullptr)); break;
        case option_pages:
        case option_string: dflt = *o.front ? py::object(py::str(o.front)) : py::none(); break;
        case option_value:
        case option_repeat: dflt = py::none(); break;
        default: dflt = py::str(o.front); break;
        }
        py::dict d;
        d["name"] = o.name;
        d["type"] = types[o.type];
        d["default"] = dflt;
        d["choices"] = o.choices ? py::object(py::str(o.choices)) : py::none();
        d["help"] = o.help;
        d["detail"] = o.detail ? py::object(py::str(o.detail)) : py::none();
        out.append(d);
    }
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

run(*, bg_path, bg_data, fg_path, fg_data, out_path, stamp, options) runs
one job and returns (ok, message, os_error, os_file, warnings, data): ok is
True when the output was made; message (bytes) says why the job failed, b""
on success; os_error is the errno behind the failure or 0, and os_file the
file it concerns (1 the background, 2 the foreground, 3 the output, 0
none); warnings is a list of (input, text) with input 0 for the background
and 1 for the foreground and text as bytes; data is the output PDF when
out_path was None and the job succeeded, else None.  Each input is given
either as a path (bytes, as os.fsencode gives it) or as its content
(bytes, held, not copied); inputs given as content are named <bg> and <fg>
in messages.  options is a dict of the job's options by their keywords
(options() lists them), each checked by the core's table: TypeError for a
value of the wrong type, ValueError with the table's text for a bad value
("opacity: '1.5' is not a number from 0 to 1"); the others take their
defaults.  The interpreter lock is released while the job runs.

run_many(jobs, *, workers, progress=None, interval=0.1) runs a list of jobs,
each a dict of run()'s keywords, on `workers` threads of the core's pool
with the interpreter lock released, and returns the list of their results
as run() gives them, in order; a job whose options are refused is not run,
and its result carries the TypeError's or ValueError's text as its message.
Every `interval` seconds, and once at the end, the calling thread takes the
lock back to call progress(done, total, failed) when it is not None and to
see signals: an exception there (KeyboardInterrupt among them) lets the
running jobs finish, starts no other, and is raised.

options() lists the options: a dict per option with its name, type,
default, choices, help and detail.)";
    m.attr("__version__") = VELLIX_VERSION;
    m.def("run", &vellix::run, py::kw_only(), py::arg("bg_path"), py::arg("bg_data"),
          py::arg("fg_path"), py::arg("fg_data"), py::arg("out_path"), py::arg("stamp"),
          py::arg("options") = py::none(), "Runs one job; see the module's docstring.");
    m.def("run_many", &vellix::py_run_many, py::arg("jobs"), py::kw_only(), py::arg("workers"),
          py::arg("progress") = py::none(), py::arg("interval") = 0.1,
          "Runs many jobs on `workers` threads; see the module's docstring.");
    m.def("options", &vellix::option_list,
          "The job's options as Python sets them: a list of dicts (name, type, default, "
          "choices, help, detail), in the table's order.");
    m.def("measure_text", &vellix::py_measure_text, py::arg("options"),
          "(width, height) in points of the text stamp that options (a dict of the job's "
          "keywords: text, font, font_size, align) describes; ValueError when it cannot be "
          "laid out.");
    m.def("check_ranges", &vellix::ranges_error, py::arg("text"),
          "None when text (bytes) is a valid page selection such as b\"1-3,7,10-z\", else "
          "why it is not (bytes naming the bad item).");
}
