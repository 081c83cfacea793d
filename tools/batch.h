// `vellix batch`: many jobs from a manifest, run on threads of the job core.
#ifndef VELLIX_TOOLS_BATCH_H
#define VELLIX_TOOLS_BATCH_H

namespace vellix {

// Runs `vellix batch` with its arguments (argv[0] is "batch").  Returns
// the exit status: 0 when every job was written or skipped, 1 when one
// failed, 2 for a usage error or a manifest that is refused (then no job
// runs), 128 + the signal when SIGINT, SIGTERM or SIGHUP stopped the batch.
int batch_main(int argc, char** argv);

}  // namespace vellix

#endif
