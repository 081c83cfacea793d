// `vellix batch`: many jobs from a manifest, run on threads of the job core.
#ifndef VELLIX_TOOLS_BATCH_H
#define VELLIX_TOOLS_BATCH_H

#include "args.h"

namespace vellix {

// Runs `vellix batch` as the command line a asks (cli_parse's result for
// the command batch: its manifest is a->operands[1]).  Returns
// the exit status: 0 when every job was written or skipped, 1 when one
// failed, 2 for a usage error or a manifest that is refused (then no job
// runs), 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped the batch.
int batch_main(const cli_args* a);

}  // namespace vellix

#endif
