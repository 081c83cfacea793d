// The manifest of a batch: one job a line, as `vellix batch` reads it.
//
//   job,bg,fg,out,opacity,fit
//   stamp,letters/0001.pdf,letterhead.pdf,out/0001.pdf,,
//   merge,"scans/a, b.pdf",ocr/a.pdf,out/a.pdf,0.5,shrink
//
// The first line that is neither blank nor a comment ('#' first) is the
// header; its separator, a tab if it holds one and else a comma, is the
// separator of every line.  Columns job, bg, fg and out are required; the
// others are the job's options by their names in the table of options
// (job/options.h), read by its parser, an empty field giving the option's
// default.  A field may be quoted ("a, b.pdf", "" for a
// quote inside); blanks around an unquoted field are dropped.  Relative
// paths are relative to base_dir.
#ifndef VELLIX_TOOLS_MANIFEST_H
#define VELLIX_TOOLS_MANIFEST_H

#include <cstdint>

#include "job/run.h"

namespace vellix {

// One job of the manifest.
struct batch_row {
    int64_t line;    // its line in the manifest, from 1
    job_desc desc;   // the job; its input and output paths are the three below, its page
                     // selections point into the manifest's text
    char* bg_path;   // owned (C heap): the background as the job opens it, i.e. joined
                     // with the manifest's folder when relative
    char* fg_path;   // owned: the foreground; null for a text or image stamp without one
    char* out_path;  // owned: the output
};

// A parsed manifest.  Valid when zeroed; manifest_free releases what it owns.
struct manifest {
    char* text;       // owned: the manifest's bytes, its fields cut out in place
    int64_t len;      // bytes at text (a NUL follows them)
    batch_row* rows;  // owned: the jobs, in manifest order
    int64_t n_rows;   // entries in rows
    int64_t cap;      // entries allocated at rows
    char sep;         // the separator: '\t' or ','
};
void manifest_free(manifest* m);

// Why a manifest was refused: "manifest line 7, column fit: 'big' is not
// none, shrink or both".
struct manifest_error {
    int64_t line;     // the manifest line at fault, 0 when there is none
    char text[1400];  // the whole message
};

// Parses the manifest text[0, len), a block from the C heap with one byte
// of room past len, which *m takes over whatever the result.  base_dir is
// the folder that relative paths are joined to ("" keeps them as they
// are).  0 with m->rows set; -1 with *err set, and m then holds no rows.
// Checks every field's value (jobs, booleans, opacity, fit, page selection
// syntax); the files are not looked at.
int manifest_parse(char* text, int64_t len, const char* base_dir, manifest* m,
                   manifest_error* err);

// Checks the jobs' files against each other before any job runs: no two
// jobs write the same file, and no job writes a file that a job (itself
// too) reads, paths compared as absolute paths with '.', '..' and
// symbolic links resolved (a job reads and writes through a link).
// report, when not null, is one more file written (the report of
// `--report`), which none of the jobs may read or write; manifest_path,
// when not null, is the manifest's file, which neither the report nor a
// job may write.  0 when they agree, else -1 with *err naming the later of
// the two lines.
int manifest_check_paths(const manifest* m, const char* report, const char* manifest_path,
                         manifest_error* err);

}  // namespace vellix

#endif
