// The command line's one parser, for `vellix merge|stamp` and `vellix batch`
// alike, and its help, both read from the table of options (job/options.h).
#ifndef VELLIX_TOOLS_ARGS_H
#define VELLIX_TOOLS_ARGS_H

#include <cstdint>

#include "job/options.h"

namespace vellix {

enum exit_code { exit_ok = 0, exit_job_failed = 1, exit_usage = 2 };

// What the command line asks for.  cli_parse fills it.
struct cli_args {
    const char* operands[4];  // the command (merge, stamp, batch) and its files, as far as
                              // given
    int32_t measure;          // 1: `vellix measure`: print the size of the text stamp
    int32_t n_operands;       // operands seen, also those past the fourth
    int32_t batch;            // the command is batch
    job_desc job;             // the job's options, from the front ends' defaults; its inputs
                              // and output are not set
    uint64_t given;           // bit i: option_table[i] was given
    int32_t quiet;            // -q, --quiet
    int32_t exact;            // --exact: the job's options are the C functions' own
    int32_t resume;           // batch: --resume
    int64_t jobs;             // batch: --jobs, 0 when not given
    const char* report;       // batch: --report FILE, or null
};

// Parses argv[1, argc): options anywhere on the line ("--opt=VALUE" as
// "--opt VALUE", "--" ends them), the command, its operands, then the
// checks of what they ask for together.  -1 when the command is to run;
// else the exit status, with the help or version printed or the usage
// error reported ("vellix: unknown option '--opactiy'", then "try 'vellix
// --help'", on stderr).
int cli_parse(int argc, char** argv, cli_args* a);

// Reports a usage error: "vellix: REASON" and "try 'vellix --help'" on
// stderr.  Returns exit_usage.
__attribute__((format(printf, 1, 2))) int usage_error(const char* fmt, ...);

// The help of the single job (batch 0) or of `vellix batch` (1), as
// --help prints it, into a block from the C heap (the caller frees it);
// null when out of memory.
char* help_text(int32_t batch);

}  // namespace vellix

#endif
