// vellix_gen_options: writes the parts of the checked-in files that the
// table of options (src/job/options.cpp) describes, each between a BEGIN
// GENERATED and an END GENERATED line:
//
//   tools/vellix.1             the OPTIONS section's entries and batch's
//   tools/vellix.bash          the options the completion offers
//   README.md                  the table of options
//   python/vellix/__init__.py  merge() and stamp(), their keywords and docstrings
//   python/vellix/_vellix.pyi  the Options TypedDict
//
//   vellix_gen_options write ROOT   rewrites the blocks under the source tree ROOT
//   vellix_gen_options check ROOT   exit status 1, naming each file, when a block differs
//
// The test generated_files runs `check`: a table entry added without
// running `write` fails it.  The command line's help, its parser, the
// manifest's columns and the Python module's conversion read the table as
// they run, so nothing of theirs is generated.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "job/options.h"

namespace {

using vellix::option_def;
using vellix::option_table;
using vellix::option_count_all;

constexpr size_t width = 79;

// Words of text wrapped into lines of at most `width` bytes, each starting
// with `first` (the first line) or `rest`.
std::string wrap(const std::string& text, const std::string& first, const std::string& rest,
                 size_t w = width)
{
    std::string out, line = first;
    bool empty = true;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        if (!empty && line.size() + 1 + word.size() > w) {
            out += line + "\n";
            line = rest;
            empty = true;
        }
        if (!empty)
            line += ' ';
        line += word;
        empty = false;
    }
    return out + line + "\n";
}

// Pieces joined by blanks into lines of at most `width` bytes, a line
// broken only between pieces; the first line starts with `first`, the
// others with `rest`.  `join` goes between pieces on a line.
std::string units(const std::vector<std::string>& pieces, const std::string& first,
                  const std::string& rest, const std::string& join = " ")
{
    std::string out, line = first;
    bool empty = true;
    for (const std::string& p : pieces) {
        if (!empty && line.size() + join.size() + p.size() > width) {
            out += line + "\n";
            line = rest;
            empty = true;
        }
        if (!empty)
            line += join;
        line += p;
        empty = false;
    }
    return out + line + "\n";
}

// s with its first letter made a capital.
std::string capital(std::string s)
{
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z')
        s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

// s as a sentence: a capital first, a full stop last.
std::string sentence(const std::string& s)
{
    std::string t = capital(s);
    if (!t.empty() && t.back() != '.')
        t += '.';
    return t;
}

// The option's text: its help as a sentence, "do not ..." for one that
// only turns a flag off, then its detail.
std::string full_text(const option_def* o, bool negated)
{
    std::string t = negated ? "do not " + std::string(o->help) : std::string(o->help);
    t = sentence(t);
    if (o->detail)
        t += std::string(" ") + o->detail;
    return t;
}

// --- the man page --------------------------------------------------------

// Text as roff reads it: hyphens as minus signs, backslashes escaped, and
// no line starting with a control character.
std::string roff(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else
            out += c;
    }
    return out;
}

// One .TP entry of the man page; name is "--opacity", value "X" or empty, alias "-q" or empty.
std::string man_entry(const std::string& alias, const std::string& name, const char* value,
                      const std::string& text)
{
    std::string s = ".TP\n";
    if (!alias.empty())
        s += ".BR " + roff(alias) + " \", \" " + roff(name) + "\n";
    else if (value)
        s += ".BI " + roff(name) + " \" " + roff(value) + "\"\n";
    else
        s += ".B " + roff(name) + "\n";
    std::string body = wrap(roff(text), "", "");
    // a line of text that would start with a control character
    std::string fixed;
    size_t at = 0;
    while (at < body.size()) {
        size_t nl = body.find('\n', at);
        std::string line = body.substr(at, nl - at);
        if (!line.empty() && (line[0] == '.' || line[0] == '\''))
            line = "\\&" + line;
        fixed += line + "\n";
        at = nl + 1;
    }
    return s + fixed;
}

// The man page's entries of the options `where` takes, in the table's order.
std::string man_options(uint32_t where)
{
    std::string s;
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (!(o->where & where))
            continue;
        std::string alias = o->cli_short ? o->cli_short : "";
        if (o->cli) {
            std::string text = full_text(o, false);
            std::string metavar = o->metavar ? o->metavar : "";
            for (char& c : metavar)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            s += man_entry(alias, o->cli, o->metavar ? metavar.c_str() : nullptr, text);
        }
        if (o->cli_off) {
            std::string text = "Turn " + std::string(o->cli ? o->cli : "") + " off.";
            if (!o->cli) {
                text = "do not " + std::string(o->help);
                if (std::strcmp(o->front, "1") == 0)
                    text += " (which is done by default)";
                text = sentence(text);
                if (o->detail)
                    text += std::string(" ") + o->detail;
            }
            s += man_entry("", o->cli_off, nullptr, text);
        }
    }
    if (where & vellix::where_job)
        s += man_entry("", "--", nullptr,
                       "Treat every later argument as a command or file name, even one that "
                       "starts with -.");
    return s;
}

// --- the bash completion -------------------------------------------------

// The completion's lists of options, and the values of those that take names.
std::string bash_block()
{
    std::string job, batch, values, choices;
    auto add = [](std::string* list, const char* name) {
        if (name)
            *list += std::string(list->empty() ? "" : " ") + name;
    };
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        for (const char* n : {o->cli, o->cli_off, o->cli_short}) {
            if (o->where & vellix::where_job)
                add(&job, n);
            if (o->where & vellix::where_batch)
                add(&batch, n);
        }
        if (o->metavar) {
            add(&values, o->cli);
            add(&values, o->cli_short);
        }
        if (o->choices) {
            std::string c = o->choices;
            for (char& ch : c)
                ch = ch == '|' ? ' ' : ch;
            choices += "    " + std::string(o->cli) + ") echo '" + c + "' ;;\n";
        }
    }
    job += " --";
    batch += " --";
    std::string s;
    s += wrap("_vellix_options='" + job + "'", "", "");
    s += wrap("_vellix_batch_options='" + batch + "'", "", "");
    s += wrap("_vellix_value_options='" + values + "'", "", "");
    s += "\n# The values an option takes, when they are a list of names.\n";
    s += "_vellix_choices()\n{\n    case $1 in\n" + choices + "    esac\n}\n";
    return s;
}

// --- the README ----------------------------------------------------------

// s as Markdown code, "" for null.
std::string md_code(const char* s)
{
    return s ? "`" + std::string(s) + "`" : "";
}

// What values o takes, for the README's table.
std::string value_text(const option_def* o)
{
    switch (o->type) {
    case vellix::option_flag: return "boolean";
    case vellix::option_number: {
        char b[64];
        std::snprintf(b, sizeof b, "number from %g to %g", o->min, o->max);
        return b;
    }
    case vellix::option_pages: return "page selection";
    case vellix::option_choice: {
        std::string c = o->choices;
        std::string out = "`";
        for (char ch : c)
            out += ch == '|' ? std::string("`, `") : std::string(1, ch);
        return out + "`";
    }
    case vellix::option_count: {
        char b[64];
        std::snprintf(b, sizeof b, "whole number from %g to %g", o->min, o->max);
        return b;
    }
    case vellix::option_text: return "file name";
    case vellix::option_value: return "text";
    case vellix::option_repeat: return "text, repeatable";
    case vellix::option_string: return "text";
    default: return "";
    }
}

// The default d of o as the README's table writes it ("on", "`none`").
std::string default_text(const option_def* o, const char* d)
{
    if (!d)
        return "";
    if (o->type == vellix::option_flag)
        return std::strcmp(d, "1") == 0 ? "on" : "off";
    if (o->type == vellix::option_pages)
        return *d ? md_code(d) : "all pages";
    if (o->type == vellix::option_string)
        return *d ? md_code(d) : "none";
    return md_code(d);
}

// The README's table of options.
std::string readme_block()
{
    std::string s =
        "| command line | manifest column, Python keyword | value | default | C functions | "
        "what it does |\n|---|---|---|---|---|---|\n";
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        std::string names;
        for (const char* n : {o->cli_short, o->cli, o->cli_off}) {
            if (n)
                names += (names.empty() ? "" : ", ") + md_code(n);
        }
        if (o->metavar)
            names += " " + std::string(o->metavar);
        std::string refused;
        if (o->refused & vellix::refused_stamp)
            refused += " Refused on a stamp.";
        if (o->refused & vellix::refused_exact)
            refused += " Refused with `--exact`.";
        if (o->refused & vellix::refused_exact_stamp)
            refused += " Refused with `--exact` on a stamp.";
        if (o->refused & vellix::exact_core_value)
            refused += " `--exact` gives the C functions' value.";
        std::string text = full_text(o, false);
        if (o->cli_off)
            text += " " + md_code(o->cli_off) + " turns it off.";
        if (o->where == vellix::where_batch)
            text = "`vellix batch`: " + text.substr(std::strlen("Batch: "));
        std::string front = o->field >= 0 ? default_text(o, o->front) : "";
        std::string core = o->field >= 0 ? default_text(o, o->core) : "";
        s += "| " + names + " | " + (o->name ? md_code(o->name) : "") + " | " + value_text(o) +
             " | " + front + " | " + core + " | " + text + refused + " |\n";
    }
    return s;
}

// --- Python --------------------------------------------------------------

// o's type as a Python annotation.
std::string py_type(const option_def* o)
{
    switch (o->type) {
    case vellix::option_flag: return "bool";
    case vellix::option_number: return "float";
    case vellix::option_pages: return "Optional[str]";
    case vellix::option_value:
    case vellix::option_string: return "Optional[str]";
    case vellix::option_repeat: return "Union[None, str, Sequence[str]]";
    default: return "str";
    }
}

// o's front-end default as Python writes it.
std::string py_default(const option_def* o)
{
    switch (o->type) {
    case vellix::option_flag: return std::strcmp(o->front, "1") == 0 ? "True" : "False";
    case vellix::option_number: {
        char b[64];
        std::snprintf(b, sizeof b, "%.1f", std::strtod(o->front, nullptr));
        return b;
    }
    case vellix::option_pages:
    case vellix::option_string:
        return *o->front ? "\"" + std::string(o->front) + "\"" : "None";
    case vellix::option_value:
    case vellix::option_repeat: return "None";
    default: return "\"" + std::string(o->front) + "\"";
    }
}

// merge() or stamp() (stamp: without the options a stamp refuses), with its
// keywords, their defaults and a docstring from the table.
std::string py_function(const char* name, bool stamp, const char* intro)
{
    std::vector<const option_def*> opts;
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if ((o->where & vellix::where_python) && !(stamp && (o->refused & vellix::refused_stamp)))
            opts.push_back(o);
    }
    const std::string head = "def " + std::string(name) + "(";
    std::vector<std::string> params = {"bg: PathOrData,", "fg: PathOrData,",
                                       "out: OutPath = None,", "*,"};
    for (const option_def* o : opts)
        params.push_back(std::string(o->name) + ": " + py_type(o) + " = " + py_default(o) + ",");
    params.back().back() = ')';
    params.back() += " -> Result:";
    std::string s = units(params, head, std::string(head.size(), ' '));
    s += "    \"\"\"" + std::string(intro) + "\n\n";
    s += wrap("bg, fg: each a path (str or os.PathLike) or the PDF's content (a bytes-like "
              "object).",
              "    ", "        ");
    s += wrap("out: the output file, replaced only when the job succeeds; None gives the "
              "output as ``Result.data``.",
              "    ", "        ");
    for (const option_def* o : opts)
        s += wrap(std::string(o->name) + ": " + full_text(o, false), "    ", "        ");
    s += "\n    Returns a :class:`Result`.  Raises VellixError when the job fails,\n"
         "    TypeError or ValueError (before anything is read) for a bad argument.\n"
         "    \"\"\"\n";
    std::vector<std::string> args = {"return _run(bg, fg, out, " +
                                     std::string(stamp ? "True" : "False") + ", dict("};
    for (const option_def* o : opts)
        args.push_back(std::string(o->name) + "=" + o->name + ",");
    args.back().back() = ')';
    args.back() += ")";
    s += units(args, "    ", "                ", "");
    return s;
}

// The block of python/vellix/__init__.py: merge() and stamp().
std::string python_block()
{
    return py_function("merge", false,
                       "Draws page i of the foreground on page i of the background.") +
           "\n\n" +
           py_function("stamp", true,
                       "Draws one foreground page on every background page.\n\n"
                       "    The stamp is the first page of ``fg_pages`` (the foreground's first "
                       "page\n    when None); the output has one page for each selected "
                       "background page.");
}

// The block of _vellix.pyi: the Options TypedDict.
std::string pyi_block()
{
    std::string s = "class Options(TypedDict, total=False):\n"
                    "    \"\"\"The job's options by their keywords, as run() takes them.\"\"\"\n\n";
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (o->where & vellix::where_python)
            s += "    " + std::string(o->name) + ": " + py_type(o) + "\n";
    }
    return s;
}

// --- the files -----------------------------------------------------------

// A generated block: where it is and what it holds.
struct block {
    const char* file;   // under the root
    const char* begin;  // the line that opens the block, whole
    const char* end;    // the line that closes it
    std::string text;   // what goes between them
};

// Reads the whole file at path into *out; false when it cannot be read.
bool read_whole(const std::string& path, std::string* out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    *out = ss.str();
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "check") != 0)) {
        std::fprintf(stderr, "usage: vellix_gen_options write|check ROOT\n");
        return 2;
    }
    const bool write = std::strcmp(argv[1], "write") == 0;
    const std::string root = argv[2];
    const block blocks[] = {
        {"tools/vellix.1", ".\\\" BEGIN GENERATED: options", ".\\\" END GENERATED: options",
         man_options(vellix::where_job)},
        {"tools/vellix.1", ".\\\" BEGIN GENERATED: batch options",
         ".\\\" END GENERATED: batch options", man_options(vellix::where_batch)},
        {"tools/vellix.bash", "# BEGIN GENERATED: options", "# END GENERATED: options",
         bash_block()},
        {"README.md", "<!-- BEGIN GENERATED: options -->", "<!-- END GENERATED: options -->",
         readme_block()},
        {"python/vellix/__init__.py", "# BEGIN GENERATED: merge and stamp",
         "# END GENERATED: merge and stamp", python_block()},
        {"python/vellix/_vellix.pyi", "# BEGIN GENERATED: options", "# END GENERATED: options",
         pyi_block()},
    };
    int status = 0;
    for (const block& b : blocks) {
        const std::string path = root + "/" + b.file;
        std::string text;
        if (!read_whole(path, &text)) {
            std::fprintf(stderr, "vellix_gen_options: cannot read %s\n", path.c_str());
            return 2;
        }
        const std::string open = std::string(b.begin) + "\n";
        const std::string close = std::string(b.end) + "\n";
        const size_t at = text.find(open);
        const size_t stop = at == std::string::npos ? at : text.find(close, at + open.size());
        if (stop == std::string::npos) {
            std::fprintf(stderr, "vellix_gen_options: %s has no block '%s' ... '%s'\n",
                         path.c_str(), b.begin, b.end);
            return 2;
        }
        const size_t from = at + open.size();
        if (text.compare(from, stop - from, b.text) == 0)
            continue;
        if (!write) {
            std::fprintf(stderr,
                         "vellix_gen_options: %s: the block '%s' is out of date with the table "
                         "of options; run `vellix_gen_options write %s`\n",
                         path.c_str(), b.begin, root.c_str());
            status = 1;
            continue;
        }
        text.replace(from, stop - from, b.text);
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f) {
            std::fprintf(stderr, "vellix_gen_options: cannot write %s\n", path.c_str());
            return 2;
        }
        std::printf("vellix_gen_options: wrote %s\n", path.c_str());
    }
    return status;
}
