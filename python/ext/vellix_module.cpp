// vellix._vellix: the job core (job/run.h) as a Python extension module.
// The package's Python code checks and converts the arguments; this module
// turns them into a job_desc, runs the job with the interpreter lock
// released and hands back what the job_result holds.  The core keeps no
// process-wide state, so jobs in several threads run at once.
#include <pybind11/pybind11.h>

#include <cstring>

#include "job/run.h"

#ifndef VELLIX_VERSION
#error "VELLIX_VERSION must be defined as the project version, e.g. \"0.1.0\""
#endif

namespace py = pybind11;

namespace vellix {

// A job_result released on every path out of run(), a raised exception too.
struct result_owner {
    job_result r{};
    result_owner() = default;
    result_owner(const result_owner&) = delete;
    result_owner& operator=(const result_owner&) = delete;
    ~result_owner() { job_result_free(&r); }
};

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

// Runs one job; see the module's docstring for the arguments and the result.
static py::tuple run(const py::object& bg_path, const py::object& bg_data,
                     const py::object& fg_path, const py::object& fg_data,
                     const py::object& out_path, bool stamp, bool underlay, double opacity,
                     const py::object& pages, const py::object& fg_pages, bool repeat, int fit,
                     bool compress, bool strict, bool annotations, bool links, bool outline,
                     bool info)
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

    result_owner res;
    {
        // d points into bytes objects only, which no thread can change
        py::gil_scoped_release unlocked;
        run_job(&d, &res.r);
    }
    const job_result& r = res.r;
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
interpreter lock is released while the job runs.)";
    m.attr("__version__") = VELLIX_VERSION;
    m.def("run", &vellix::run, py::kw_only(), py::arg("bg_path"), py::arg("bg_data"),
          py::arg("fg_path"), py::arg("fg_data"), py::arg("out_path"), py::arg("stamp"),
          py::arg("underlay"), py::arg("opacity"), py::arg("pages"), py::arg("fg_pages"),
          py::arg("repeat"), py::arg("fit"), py::arg("compress"), py::arg("strict"),
          py::arg("annotations"), py::arg("links"), py::arg("outline"), py::arg("info"),
          "Runs one job; see the module's docstring.");
    m.def("check_ranges", &vellix::ranges_error, py::arg("text"),
          "None when text (bytes) is a valid page selection such as b\"1-3,7,10-z\", else "
          "why it is not (bytes naming the bad item).");
    m.attr("FIT_NONE") = static_cast<int>(vellix::fit_none);
    m.attr("FIT_SHRINK") = static_cast<int>(vellix::fit_shrink);
    m.attr("FIT_BOTH") = static_cast<int>(vellix::fit_both);
}
