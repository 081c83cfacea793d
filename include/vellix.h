/* vellix: combine two PDF files page by page into a new PDF file.
 *
 * Every job reads a background file and a foreground file whole, draws each
 * input page as a Form XObject centred on its output page and writes a fresh
 * PDF 1.4 file in one write.  A job returns 1 on success and 0 on failure;
 * on failure vellix_last_error() tells why.  The error text is one buffer
 * shared by the whole process: jobs run in several threads at once cannot
 * tell whose message they read.
 */
#ifndef VELLIX_H
#define VELLIX_H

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

/* Clears the error text.  Always returns 1.  Calling it is optional. */
VELLIX_API int vellix_init(void);

/* Clears the error text.  Holds no other resource; may be called at any time. */
VELLIX_API void vellix_cleanup(void);

/* Pairs background page i with foreground page i and writes out_path.
 * mode 0 draws the foreground over the background, mode 1 under it.  The
 * output has as many pages as the longer input; where one input has run out
 * the page shows the other alone, at that page's own size.
 * Returns 1 when the output was written completely, else 0 with the reason
 * in vellix_last_error() (for example "cannot open %s",
 * "encrypted PDFs are not supported: %s", "invalid mode %d: ...").
 * An existing file at out_path is left untouched unless the job succeeds. */
VELLIX_API int vellix_merge(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode);

/* Puts the foreground's first page on every background page; otherwise as
 * vellix_merge.  The output has as many pages as the background. */
VELLIX_API int vellix_stamp(const char* bg_path, const char* fg_path, const char* out_path,
                            int mode);

/* As vellix_merge, with the foreground drawn at the given opacity: clamped
 * into [0, 1], NaN counting as 1; values from 0.999 up draw it opaque. */
VELLIX_API int vellix_merge_opacity(const char* bg_path, const char* fg_path,
                                    const char* out_path, int mode, float opacity);

/* The text of the last failure, or "" after a successful job.  Never null;
 * the pointer stays valid for the life of the library. */
VELLIX_API const char* vellix_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* VELLIX_H */
