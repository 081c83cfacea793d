/* vellix: combine two PDF files page by page into a new PDF file.
 *
 * Every job reads a background file and a foreground file whole, draws each
 * input page as a Form XObject centred on its output page and writes a fresh
 * PDF 1.4 file, into a temporary file beside out_path that replaces it only
 * once it is complete.  A job returns 1 on success and 0 on failure;
 * on failure vellix_last_error() tells why.  The error text is one buffer
 * shared by the whole process: jobs run in several threads at once cannot
 * tell whose message they read.
 *
 * Paths are NUL-terminated byte strings handed to fopen() as they are.  Of
 * each input page the output keeps its content and resources; annotations,
 * form fields, links and the document outline are left behind.  Encrypted
 * files are refused.  Link with -lvellix (pkg-config: vellix; CMake:
 * find_package(vellix CONFIG), target vellix::vellix).
 */
#ifndef VELLIX_H
#define VELLIX_H

/* The version of this header and of the library built with it.  A library
 * of the same major version keeps the six functions below as they are. */
#define VELLIX_VERSION_MAJOR 0
#define VELLIX_VERSION_MINOR 1
#define VELLIX_VERSION_PATCH 0
#define VELLIX_VERSION_STRING "0.1.0"

#if defined(VELLIX_STATIC)
#define VELLIX_API
#elif defined(VELLIX_BUILDING)
#define VELLIX_API __attribute__((visibility("default")))
#else
#define VELLIX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the error text and returns 1, always.  Calling it is optional: the
 * library needs no set-up and holds no resource between jobs. */
VELLIX_API int vellix_init(void);

/* Clears the error text.  There is nothing else to release; it may be called
 * at any time, also before vellix_init or twice. */
VELLIX_API void vellix_cleanup(void);

/* Pairs background page i with foreground page i and writes out_path.
 * mode 0 draws the foreground over the background, mode 1 under it.  Each
 * output page has the size of its background page (turned by its /Rotate);
 * the foreground page is centred on it.  The output has as many pages as
 * the longer input; where one input has run out the page shows the other
 * alone, at that page's own size.
 * Returns 1 when the output was written completely and clears the error
 * text; else 0 with the reason in vellix_last_error(), for example
 * "cannot open %s", "encrypted PDFs are not supported: %s",
 * "invalid mode %d: must be 0 (foreground on top) or 1 (underlay)" or
 * "cannot open %s for writing" (the README lists every message).
 * An existing file at out_path is left untouched by a job that fails, except
 * when the write itself fails ("write error on %s"), which can leave it cut
 * short. */
VELLIX_API int vellix_merge(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode);

/* Puts the foreground's first page on every background page, centred on
 * each; mode 0 draws it over the page, mode 1 under it.  The output has as
 * many pages as the background; of the foreground only its first page is
 * used.
 * Result and error text as for vellix_merge. */
VELLIX_API int vellix_stamp(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode);

/* As vellix_merge, with the foreground drawn at the given opacity (through
 * an ExtGState with /ca and /CA): clamped into [0, 1], NaN counting as 1;
 * values from 0.999 up draw it opaque.  Result and error text as for
 * vellix_merge. */
VELLIX_API int vellix_merge_opacity(const char* bg_path, const char* fg_path,
                                    const char* out_path, int mode, float opacity);

/* The text of the last failure, or "" after a successful job or
 * vellix_init/vellix_cleanup.  Never null; the pointer stays valid for the
 * life of the library, and the text changes with the next job of any
 * thread. */
VELLIX_API const char* vellix_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_H */
