// Helpers shared by the tests: byte views of literal text, temporary files,
// and PDF fixtures assembled with correct offsets.
#ifndef VELLIX_TESTS_TESTUTIL_H
#define VELLIX_TESTS_TESTUTIL_H

#include <cstdint>
#include <string>
#include <vector>

namespace vt {

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline int64_t len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// A fresh directory under the system's temporary folder, removed with its
// files when the object goes away.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Builds a PDF file from object bodies: objects[i] becomes object i + 1
// ("N 0 obj\n" + body + "\nendobj\n"), followed by a classic xref table and
// a trailer naming /Root root (0: no /Root).  `extra_trailer` goes inside
// the trailer dictionary.
std::string make_pdf(const std::vector<std::string>& objects, int root = 1,
                     const std::string& extra_trailer = "");

// A stream object body: "<< dict /Length n >>\nstream\n" data "\nendstream".
std::string stream_obj(const std::string& dict, const std::string& data);

// zlib-compressed bytes of s.
std::string deflate_bytes(const std::string& s);

// The fixed, valid input of the job fuzz targets: two pages with inherited
// resources and box, a Flate content stream, a content array, a rotated page
// with its own CropBox and a nested form.  Also used by the tests that
// replay the targets' findings, so both see the same bytes.
std::string fuzz_fixed_pdf();

// The corpus folder when it exists, else "".
std::string corpus_dir();
// Every *.pdf in the corpus, sorted by name (empty when there is none).
std::vector<std::string> corpus_files();

// This process's mounts made private to it (a mount namespace of its own),
// so that mounts made by a test are seen by no one else and vanish with the
// process.  False when the process may not do that.
bool private_mounts();

// Mount points, detached in reverse order when the object goes away.
struct mounts {
    std::vector<std::string> points;
    // mount(2) with these arguments; false (errno set) when it fails
    bool add(const char* src, const std::string& at, const char* type, unsigned long flags,
             const char* opts);
    ~mounts();
};

// Runs a shell command; returns its exit status and stores its output.
int run_cmd(const std::string& cmd, std::string* out = nullptr);
// The lines of text, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);
bool have_tool(const char* name);

}  // namespace vt

#endif

namespace vt {

// A PDF file from numbered object bodies: a header, "N 0 obj\n" body
// "\nendobj\n" for each pair in the order given, an empty xref section and a
// trailer dictionary holding `trailer_keys` (for example "/Root 1 0 R"),
// which the last startxref points at.
std::string make_pdf_objs(const std::vector<std::pair<int64_t, std::string>>& objects,
                          const std::string& trailer_keys);

// The body of an object stream holding the given (number, text) objects:
// "<< /Type /ObjStm /N n /First f /Length l >>" and its stream, the header
// pairs followed by the texts one after the other.  With `flate` the data
// are compressed and /Filter /FlateDecode is named.
std::string objstm_body(const std::vector<std::pair<int64_t, std::string>>& objects,
                        bool flate);

}  // namespace vt
