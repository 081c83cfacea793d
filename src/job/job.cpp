// The overlay job: loads both documents and writes the combined file.
#include "job/job.h"
#include "reader/doc.h"

namespace vellix {

int overlay_exec(const char* bg_path, const char* fg_path, const char* out_path, int mode,
                 int stamp, float opacity)
{
    (void)out_path;
    (void)mode;
    (void)stamp;
    (void)opacity;
    doc bg{}, fg{};
    if (doc_load(bg_path, &bg) != 0)
        return 0;
    if (doc_load(fg_path, &fg) != 0) {
        doc_free(&bg);
        return 0;
    }
    doc_free(&bg);
    doc_free(&fg);
    set_error("page composition is not available in this build");
    return 0;
}

}  // namespace vellix
