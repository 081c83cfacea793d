// The options of a job, in one table that every front end reads: the
// command line's parser and help, the batch manifest's columns, the Python
// module's keywords, and the generated documentation (the man page's and
// the README's option lists, the bash completion, the Python signatures and
// .pyi; tools/gen_options.cpp writes them, and a test fails when a checked-in
// copy differs).
//
// Adding an option:
//   1. a field in job_desc (run.h) whose zero or job_defaults() value is what
//      the C functions do, and its effect in the job;
//   2. one entry in option_table (options.cpp): its names, type, defaults,
//      help and the modes that refuse it;
//   3. `vellix_gen_options --write .` (a build target of tools/) to bring the
//      generated documentation up to date.
// The parsers, checks and error texts of every front end then follow.
#ifndef VELLIX_JOB_OPTIONS_H
#define VELLIX_JOB_OPTIONS_H

#include <cstdint>

#include "job/run.h"

namespace vellix {

// How an option's value is written, and the job_desc field it sets.
enum option_type : int32_t {
    option_tool = 0,    // the command line's own (--help, --jobs): no field of the job
    option_flag = 1,    // a switch: int32_t field, 1 when on; a boolean in a manifest/Python
    option_number = 2,  // float field: a finite number from min to max
    option_pages = 3,   // const char* field: a page selection ("1-3,7,10-z"); null: all
    option_choice = 4,  // int32_t field: the index of its value among the choices
    option_count = 5,   // option_tool with a whole-number value from min to max (--jobs)
    option_text = 6,    // option_tool with a text value (--report FILE)
    option_value = 7,   // const char* field: a text checked by the parser its name gives
                        // (place.h's, text.h's: one error text everywhere); null: not given
    option_repeat = 8,    // option_texts field: each time it is given adds one text (--font)
    option_string = 9,  // const char* field: a text taken as it is (--password PW); null: none
};

// Where an option can be given.
enum option_where : uint32_t {
    where_job = 1,       // `vellix merge|stamp` on the command line
    where_batch = 2,     // `vellix batch` on the command line
    where_manifest = 4,  // a column of the batch manifest
    where_python = 8,    // a keyword of the Python functions
};

// The modes that refuse an option.
enum option_refusal : uint32_t {
    refused_stamp = 1,        // a stamp (one foreground page on every page)
    refused_exact = 2,        // --exact, whenever given
    refused_exact_stamp = 4,  // --exact on a stamp
    exact_core_value = 8,     // --exact: takes its core default; another value is refused
    document_only = 16,       // a value other than its core default is refused with a new
                              // document (document 0)
    new_document_only = 32,   // a value other than its front default is refused in document
                              // mode (document 1), which keeps the background's own
};

// One option.  The strings are static.
struct option_def {
    const char* cli;        // its command-line name ("--opacity"), null when it has none
    const char* cli_off;    // a flag's name that turns it off ("--no-links"), or null
    const char* cli_short;  // a one-letter alias ("-q"), or null
    const char* name;       // its manifest column and Python keyword ("fg_pages"), also
                            // the name in its error texts; null for the tool's own
    int32_t type;           // an option_type
    uint32_t where;         // option_where bits
    uint32_t refused;       // option_refusal bits
    int32_t field;          // byte offset of its field in job_desc; -1 for the tool's own
    const char* metavar;    // its value in help texts ("X", "RANGE"), null for a flag
    const char* choices;    // option_choice: its values, '|'-separated ("none|shrink|both")
    double min, max;        // option_number, option_count: the bounds, both allowed
    const char* core;       // its default in job_defaults(), the C functions' ("0", "1",
                            // "none", "" for none)
    const char* front;      // its default on the command line, in a batch and in Python
    const char* help;       // one line for --help
    const char* detail;     // more for the man page, the README and Python's docstrings
                            // (plain text), or null
};

// The table: option_count_all entries, in the order the help lists them.
extern const option_def option_table[];
extern const int32_t option_count_all;

// The entry whose cli, cli_off or cli_short is arg exactly, or null.
// *off is set when arg is its cli_off.
const option_def* option_by_cli(const char* arg, int32_t* off);

// The entry named name (its manifest column, its Python keyword), or null.
const option_def* option_by_name(const char* name);

// Parses text as o's value into *d (o has a field).  Flags take 1/0,
// true/false, yes/no in any case; an empty text is no value of any type (a
// manifest's empty field, which gives the default, is not parsed).
// 1 on success; 0 with why[size] set to the option's one error text:
// "opacity: '1.5' is not a number from 0 to 1".
int option_parse(const option_def* o, const char* text, job_desc* d, char* why, int64_t size);

// Reads a whole number for an option_count (--jobs): 1 with *out set, else 0
// with why set ("jobs: 'x' is not a whole number from 1 to 1024").
int option_parse_count(const option_def* o, const char* text, int64_t* out, char* why,
                       int64_t size);

// Sets every option of *d to its front ends' default (compressed output,
// annotations, links, outline and information kept).  The fields without
// an option are left as they are.
void options_front_defaults(job_desc* d);

// Checks what the options of *d ask for together for a stamp or a merge
// (repeat works with merge only, incremental in document mode only, outline
// and info turned off with a new document only).  1 when they agree, else 0
// with why set to the option's text ("incremental: works in document mode
// only; ...").
int options_check(const job_desc* d, char* why, int64_t size);

// The text of o's value in *d, as option_parse reads it ("0.5", "1",
// "shrink", "" for no page selection), into out[size].
void option_value_text(const option_def* o, const job_desc* d, char* out, int64_t size);

}  // namespace vellix

#endif
