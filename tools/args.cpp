// The command line's parser and help (args.h), both driven by the table of
// options.
#include "args.h"

#include "job/layers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef VELLIX_VERSION
#error "VELLIX_VERSION must be defined by the build"
#endif

namespace vellix {

namespace {

// The pieces of the two help texts. The job help is usage_lines, job_intro, an entry for each
// option that works on a job, then job_outro. The batch help has a usage line of its own, then
// batch_intro, the column names, batch_middle, its options and batch_outro. An option's entry is
// built from its row in option_table, so a new option needs no edit here unless the prose speaks
// of it.
const char usage_lines[] =
    "usage: vellix [OPTIONS] merge BG FG OUT\n"
    "       vellix [OPTIONS] stamp BG FG OUT\n"
    "       vellix [OPTIONS] stamp BG OUT --text TEXT | --image FILE\n"
    "       vellix measure --text TEXT [--font FONT] [--font-size PT]\n"
    "       vellix [OPTIONS] batch MANIFEST\n"
    "       vellix --help | --version\n";

const char job_intro[] =
    "\n"
    "Combines two PDF files page by page into OUT.  By default OUT is the\n"
    "document BG itself, with every page, form field, tag, link, layer,\n"
    "attachment and catalog entry kept, and FG added to its pages as a layer of\n"
    "their content (--incremental: BG's bytes unchanged followed by an update,\n"
    "so that its signatures stay valid).  --new-document writes a new document\n"
    "of the pages' drawings instead: PDF 1.5, its content compressed, with the\n"
    "inputs' annotations drawn and their links, outline and document\n"
    "information kept (--no-compress: PDF 1.4, stored as it is; --exact: what\n"
    "the library's C functions write).\n"
    "  merge  draws page i of FG over page i of BG; FG's pages past BG's last\n"
    "         are added after it (a new document: OUT has as many pages as\n"
    "         the longer of the two)\n"
    "  stamp  draws the first page of FG over every page of BG; OUT has as\n"
    "         many pages as BG\n"
    "  stamp BG OUT with --text or --image draws that text or image on every\n"
    "         page of BG instead of a page of FG, in place in BG's own document\n"
    "  measure  prints the width and height in points of the text stamp\n"
    "         that --text, --font and --font-size describe\n"
    "  batch  runs the jobs of MANIFEST, one a line, on many threads\n"
    "         (see 'vellix batch --help')\n"
    "BG or FG may be '-', standard input (not both); OUT may be '-', standard\n"
    "output.  OUT may name BG or FG: it is replaced only once it is complete.\n"
    "\n"
    "options (anywhere on the line; --opt=VALUE works as --opt VALUE):\n";

const char job_outro[] =
    "  --                what follows is a file name, even if it starts with '-'\n"
    "\n"
    "exit status: 0 OUT written, 1 the job failed, 2 usage error\n";

// Ends in a colon because help_text puts the list of manifest columns right after it; batch_middle
// then goes on from that list with its opening parenthesis.
const char batch_intro[] =
    "\n"
    "Runs the jobs that MANIFEST lists, one a line, on N threads at once; a job\n"
    "that fails is reported and the others go on.  MANIFEST is a comma- or\n"
    "tab-separated file whose header names its columns: job (merge or stamp),\n"
    "bg, fg and out, and any of the job's options by name:\n";

const char batch_middle[] =
    "(booleans 1/0, true/false or yes/no; an empty field gives the default);\n"
    "'-' reads it from standard input.  Relative paths in it are relative to\n"
    "its folder (to the current folder for standard input).  Missing output\n"
    "folders are made.  No two jobs may write one file, and no job may write a\n"
    "file that a job reads, nor the manifest.\n"
    "\n"
    "options:\n";

const char batch_outro[] =
    "\n"
    "exit status: 0 every job written or skipped, 1 a job failed, 2 usage error\n"
    "or a manifest that is refused (no job runs)\n";

// The column where an option's help starts, and the width of the lines.
constexpr size_t help_column = 20;
constexpr size_t line_width = 79;

// Appends text wrapped at line_width, its lines after the first indented
// to help_column; `at` is the column the text starts in.
void append_wrapped(std::string* out, const std::string& text, size_t at)
{
    size_t col = at;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string::npos)
            j = text.size();
        const size_t word = j - i;
        // The first test keeps a line from being broken before it holds a word, so a word too long
        // for the width overruns instead of leaving blank lines. The 1 is the blank before the
        // word: at column 70 a word of 8 ends at 79 and stays, while one of 9 would reach 80 and
        // moves to the next line.
        if (col > help_column && col + 1 + word > line_width) {
            *out += '\n';
            out->append(help_column, ' ');
            col = help_column;
        } else if (col > at || (col == at && i > 0)) {
            *out += ' ';
            ++col;
        }
        out->append(text, i, word);
        col += word;
        // Steps over the blank. After the last word j is the text's size, so i passes the end and
        // the loop stops.
        i = j + 1;
    }
    *out += '\n';
}

// The names of o as the help shows them: "-q, --quiet", "--opacity X",
// "--compress, --no-compress".
std::string shown_names(const option_def* o)
{
    std::string s;
    if (o->cli_short)
        s = std::string(o->cli_short) + ", ";
    if (o->cli)
        s += o->cli;
    if (o->cli && o->cli_off)
        s += ", ";
    if (o->cli_off)
        s += o->cli_off;
    if (o->metavar)
        s += std::string(" ") + o->metavar;
    return s;
}

// The help line of o: "do not ..." for an option that only turns its flag off.
std::string shown_help(const option_def* o)
{
    // An option without a cli name has only its off form on the command line, while its help
    // describes what the flag does when on, hence the negation.
    std::string h = o->cli ? o->help : std::string("do not ") + o->help;
    // The test is for equality, not for the bit, so an option that works in other places too keeps
    // its prefix. The 7 is the length of "batch: ".
    if (o->where == where_batch && h.rfind("batch: ", 0) == 0)
        h.erase(0, 7);  // said by the help it is in
    return h;
}

// Appends o's entry to the help: its names, then its help from help_column.
void append_option(std::string* out, const option_def* o)
{
    std::string line = "  " + shown_names(o);
    // At least two blanks must part the names from the help. "  -q, --quiet" is 13 long and is
    // padded to 20; "  --compress, --no-compress" is 27, so it gets a line of its own and the help
    // starts on the next one, at the same column.
    if (line.size() + 2 > help_column) {
        *out += line + '\n';
        line.assign(help_column, ' ');
    } else {
        line.resize(help_column, ' ');
    }
    *out += line;
    append_wrapped(out, shown_help(o), help_column);
}

// Prints text on stdout; true when it got there, false (with a message) when
// stdout could not take it, e.g. a full disk.
bool print_stdout(const char* text)
{
    std::fputs(text, stdout);
    // Stdout may be buffered, so a full disk can show up only at the flush; doing it here lets the
    // exit status tell of it. ferror also catches a write that failed earlier, inside fputs.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vellix: cannot write to standard output: %s\n",
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Prints the help (help_text); the exit status.
int print_help(int32_t batch)
{
    char* h = help_text(batch);
    if (!h) {
        std::fputs("vellix: out of memory\n", stderr);
        return exit_job_failed;
    }
    const bool ok = print_stdout(h);
    std::free(h);
    return ok ? exit_ok : exit_job_failed;
}

// o's place in option_table, the bit of cli_args::given it sets.
int32_t index_of(const option_def* o)
{
    // Holds only for a pointer into option_table itself, not for one to a copy of an entry.
    return static_cast<int32_t>(o - option_table);
}

// Sets the tool's own option o (value null for a switch) in *a; -1 when
// parsing goes on, else the exit status.
int apply_tool(const option_def* o, const char* value, cli_args* a)
{
    char why[256];
    // The tool's options have no field in job_desc, so they are told apart by their cli name,
    // which must therefore be set in the table. --help and --version do not come here: cli_parse
    // handles them first.
    if (std::strcmp(o->cli, "--quiet") == 0) {
        a->quiet = 1;
    } else if (std::strcmp(o->cli, "--exact") == 0) {
        a->exact = 1;
    } else if (std::strcmp(o->cli, "--resume") == 0) {
        a->resume = 1;
    } else if (std::strcmp(o->cli, "--jobs") == 0) {
        if (!option_parse_count(o, value, &a->jobs, why, sizeof why))
            return usage_error("%s", why);
    } else if (std::strcmp(o->cli, "--report") == 0) {
        if (!*value)
            return usage_error("report: a file name is needed");
        // Points into argv and is not copied, so argv must outlive *a.
        a->report = value;
    }
    return -1;
}

// o's value in *d as option_value_text writes it.
std::string shown_value(const option_def* o, const job_desc* d)
{
    char now[64];
    // The value is compared as text with the table's core and front strings, so it has to be
    // written in the same form as they are. The return makes a string of it because the buffer
    // ends with this call.
    option_value_text(o, d, now, sizeof now);
    return now;
}

// The checks of what the options ask for together, once all are read: an
// option given where it does not work, repeat on a stamp, two standard
// inputs, and what --exact refuses (the options it does not refuse take
// the C functions' values).  -1 when they agree, else exit_usage.
int check_together(cli_args* a, bool stamp)
{
    char why[256];
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        // The bits record that an option was on the line, which its value cannot tell: an option
        // may be given with the very value it has by default.
        if (!(a->given >> i & 1))
            continue;
        const uint32_t here = a->batch ? where_batch : where_job;
        if (o->where & here)
            continue;
        const char* name = o->cli ? o->cli : o->cli_off;
        // An option with a manifest name belongs to single jobs, so the user is sent to the column
        // of that name instead of being told only that it does not work here.
        if (a->batch && o->name)
            return usage_error("%s is no option of batch: a manifest gives it as the column %s",
                               name, o->name);
        return usage_error("%s works with %s only", name,
                           o->where & where_batch ? "batch" : "merge and stamp");
    }
    // The checks below judge a->job, which a batch does not run: its jobs come from the manifest's
    // rows.
    if (a->batch)
        return -1;
    a->job.stamp = stamp ? 1 : 0;
    const option_def* doc = option_by_name("document");
    // The on and off names of an option share one bit, so this is true whichever way the document
    // mode was chosen. The lookup relies on the table having an option named "document".
    const bool doc_given = a->given >> index_of(doc) & 1;
    // Must come before the loop below, which reads job.document: an option for document mode given
    // with --exact is then refused, and the message names --exact as the cause. A document mode
    // that was asked for is left as it is.
    if (a->exact && !doc_given)
        a->job.document = 0;  // --exact writes a new document
    // what document mode and a new document refuse, named as on the line:
    // "--incremental works in document mode only, not with --new-document"
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        if (!(a->given >> i & 1))
            continue;
        const char* mode = a->exact && !doc_given ? "--exact" : "--new-document";
        // Only a value that differs from the C functions' own is a conflict; giving the option
        // with that value asks for nothing a new document lacks.
        if ((o->refused & document_only) && !a->job.document &&
            std::strcmp(shown_value(o, &a->job).c_str(), o->core) != 0)
            return usage_error("%s works in document mode only, not with %s", o->cli, mode);
        // The reverse case, measured against the front ends' default instead: an option given with
        // its default value passes in document mode.
        if ((o->refused & new_document_only) && a->job.document &&
            std::strcmp(shown_value(o, &a->job).c_str(), o->front) != 0)
            return usage_error("%s works with --new-document only: document mode keeps all "
                               "that the background holds",
                               o->cli ? o->cli : o->cli_off);
    }
    // Comes after stamp and document are settled, since it is handed the whole job.
    if (!options_check(&a->job, why, sizeof why))
        return usage_error("%s", why);
    if (a->operands[1] && a->operands[2] && std::strcmp(a->operands[1], "-") == 0 &&
        std::strcmp(a->operands[2], "-") == 0)
        return usage_error("BG and FG cannot both be '-': there is one standard input");
    if (!a->exact)
        return -1;
    // the output of the C functions: none of these exist there
    for (int32_t i = 0; i < option_count_all; ++i) {
        const option_def* o = &option_table[i];
        const bool given = a->given >> i & 1;
        // The tool's own options have no value in the job, so there is nothing to compare or
        // reset.
        if (o->field < 0)
            continue;
        // For these options a differing value is refused only if the user gave it. One that merely
        // comes from the front ends' defaults is replaced without a word by the core value.
        if (o->refused & exact_core_value) {
            char now[64];
            option_value_text(o, &a->job, now, sizeof now);
            if (given && std::strcmp(now, o->core) != 0)
                return usage_error("--exact cannot be used with %s: the C functions have no "
                                   "such output",
                                   o->cli);
            option_parse(o, o->core, &a->job, why, sizeof why);
        }
        // These options are refused for being given at all, whatever their value. Those marked
        // refused_exact_stamp are refused only when the command is stamp, and the message then
        // says so.
        if (given && ((o->refused & refused_exact) || (stamp && (o->refused &
                                                                 refused_exact_stamp))))
            return usage_error("--exact cannot be used with %s%s: the C functions have no "
                               "such output",
                               o->cli, o->refused & refused_exact ? "" : " on stamp");
    }
    return -1;
}

}  // namespace

// Returns the status so that a caller can report and leave in one statement. The reason is passed
// without a line feed, which is added here along with the hint.
int usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::fputs("vellix: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputs("\ntry 'vellix --help'\n", stderr);
    va_end(ap);
    return exit_usage;
}

char* help_text(int32_t batch)
{
    // Declared outside the try block because the finished text is copied out after it.
    std::string h;
    try {
        h = batch ? "usage: vellix batch MANIFEST [OPTIONS]\n" : usage_lines;
        if (!batch) {
            h += job_intro;
            for (int32_t i = 0; i < option_count_all; ++i) {
                if (option_table[i].where & where_job)
                    append_option(&h, &option_table[i]);
            }
            h += job_outro;
        } else {
            h += batch_intro;
            std::string names;
            for (int32_t i = 0; i < option_count_all; ++i) {
                // An option marked where_manifest must have a name, since it is appended without a
                // test.
                if (option_table[i].where & where_manifest)
                    names += std::string(names.empty() ? "" : ", ") + option_table[i].name;
            }
            // "underlay, opacity, ...", wrapped at the words
            size_t col = 0;
            for (size_t i = 0; i < names.size();) {
                size_t j = names.find(' ', i);
                // A piece is a name with its comma and the blank after it, such as "underlay, " of
                // 10 characters, so col counts that blank too. The last piece has neither.
                j = j == std::string::npos ? names.size() : j + 1;
                if (col + (j - i) > line_width) {
                    // The piece before the break left its blank at the end of the line; it is
                    // dropped so that no line ends in one.
                    if (h.back() == ' ')
                        h.pop_back();
                    h += '\n';
                    col = 0;
                }
                h.append(names, i, j - i);
                col += j - i;
                i = j;
            }
            h += '\n';
            h += batch_middle;
            for (int32_t i = 0; i < option_count_all; ++i) {
                if (option_table[i].where & where_batch)
                    append_option(&h, &option_table[i]);
            }
            h += batch_outro;
        }
    } catch (...) {
        // A string that cannot grow throws; the caller is promised null for that, the same answer
        // as when the malloc below fails.
        return nullptr;
    }
    // Comes from malloc because the caller releases it with free. The extra byte takes the
    // terminating zero, which the memcpy copies along.
    char* s = static_cast<char*>(std::malloc(h.size() + 1));
    if (s)
        std::memcpy(s, h.c_str(), h.size() + 1);
    return s;
}

int cli_parse(int argc, char** argv, cli_args* a)
{
    *a = cli_args{};
    a->job = job_defaults();
    // Has to follow job_defaults, which assigns the whole job and would wipe out the front ends'
    // defaults.
    options_front_defaults(&a->job);
    bool options_done = false;
    bool help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const char* s = argv[i];
        // An empty argument also lands here as an operand, since its first character is not '-'.
        if (options_done || s[0] != '-' || s[1] == '\0') {
            // a lone "-" is an operand: standard input or output
            if (a->n_operands < 4)
                a->operands[a->n_operands] = s;
            // Counts on past the four that are stored, so that the messages below can say how many
            // files were really given.
            ++a->n_operands;
            continue;
        }
        if (std::strcmp(s, "--") == 0) {
            options_done = true;
            continue;
        }
        // "--name=value" for an option that takes a value
        const char* eq = s[1] == '-' ? std::strchr(s, '=') : nullptr;
        // For "--opacity=0.5" the name is "--opacity" and the value starts after the first '=', so
        // a value may itself hold one. A short option is looked up whole, '=' included.
        std::string name = eq ? std::string(s, static_cast<size_t>(eq - s)) : std::string(s);
        int32_t off = 0;
        const option_def* o = option_by_cli(name.c_str(), &off);
        const bool takes_value = o && o->metavar;
        // A '=' is refused on a switch and on an off name, as neither has a value to set.
        if (!o || (eq && (!takes_value || off)))
            return usage_error("unknown option '%s'", s);
        const char* value = nullptr;
        if (takes_value) {
            if (eq) {
                value = eq + 1;
            } else {
                if (i + 1 >= argc)
                    return usage_error("%s needs a value", s);
                // The next argument is taken whatever it looks like, so "--text --" stamps two
                // dashes and does not end the options.
                value = argv[++i];
            }
        }
        // The mask has 64 bits, so option_table can have at most 64 entries.
        a->given |= uint64_t{1} << index_of(o);
        if (std::strcmp(name.c_str(), "--help") == 0 || std::strcmp(name.c_str(), "-h") == 0) {
            // Only noted here, because the command may come later on the line and decides which
            // help is shown: "--help batch" and "batch --help" print the same. A bad option
            // further on is still reported instead of the help.
            help = true;
            continue;
        }
        if (std::strcmp(name.c_str(), "--version") == 0) {
            version = true;
            continue;
        }
        char why[512];
        if (o->field >= 0) {
            // A switch has no value of its own, so it is parsed as "1" by its on name and as "0"
            // by its off name.
            if (!option_parse(o, off ? "0" : value ? value : "1", &a->job, why, sizeof why))
                return usage_error("%s", why);
        } else {
            const int rc = apply_tool(o, value, a);
            if (rc >= 0)
                return rc;
        }
    }
    const char* command = a->n_operands > 0 ? a->operands[0] : nullptr;
    a->batch = command && std::strcmp(command, "batch") == 0;
    // Comes before the command is checked, so that "vellix --help" works without one; with both
    // options given, help wins over the version.
    if (help)
        return print_help(a->batch);
    if (version)
        return print_stdout("vellix " VELLIX_VERSION "\n") ? exit_ok : exit_job_failed;
    if (!command)
        return usage_error("missing command (merge, stamp or batch)");
    bool stamp = false;
    if (a->batch) {
        if (a->n_operands == 1)
            return usage_error("batch needs a MANIFEST");
        // The command itself is counted in n_operands, hence the 2 here and the 1 taken off in the
        // messages.
        if (a->n_operands > 2)
            return usage_error("batch takes one MANIFEST, got %d", a->n_operands - 1);
    } else if (std::strcmp(command, "measure") == 0) {
        if (!a->job.text || !*a->job.text)
            return usage_error("measure needs --text TEXT");
        if (a->n_operands != 1)
            return usage_error("measure takes no files, got %d", a->n_operands - 1);
        a->measure = 1;
        return -1;
    } else if (std::strcmp(command, "merge") == 0 || std::strcmp(command, "stamp") == 0) {
        // Only merge and stamp get here, so the first letter is enough to tell them apart.
        stamp = command[0] == 's';
        const bool layered = layers_wanted(&a->job) != 0;
        // Three operands are the command and two files. The form with FG has four and passes the
        // next test, with layers or without.
        if (stamp && layered && a->n_operands == 3) {
            // stamp BG OUT: the text or image is the stamp
            a->operands[3] = nullptr;
        } else if (a->n_operands != 4)
        {
            if (stamp && layered)
                return usage_error("stamp with --text or --image needs 2 files (BG OUT) or 3 "
                                   "(BG FG OUT), got %d",
                                   a->n_operands - 1);
            return usage_error("%s needs 3 files (BG FG OUT), got %d", command,
                               a->n_operands - 1);
        }
    } else {
        return usage_error("unknown command '%s'", command);
    }
    // Left to the end because it needs the command: a->batch and stamp decide which options are
    // allowed.
    return check_together(a, stamp);
}

}  // namespace vellix
