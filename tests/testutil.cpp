/*
 * Assembles PDF fixtures in memory and gives the tests files, shell commands and mounts to work
 * with. Object bodies are built first, with their data compressed beforehand where a filter is
 * named, then joined into a file whose offsets are taken from the length of the text so far.
 * Strings hold raw bytes throughout, so sizes come from the string and not from a terminating
 * zero. Apart from the remembered outcome of private_mounts(), the functions keep no state between
 * calls.
 */
#include "testutil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>

namespace fs = std::filesystem;

namespace vt {

temp_dir::temp_dir()
{
    std::string tmpl = (fs::temp_directory_path() / "vellix-test-XXXXXX").string();
    std::vector<char> b(tmpl.begin(), tmpl.end());
    // mkdtemp rewrites the X's in place and needs a terminated, writable buffer; the copied range
    // has no terminator.
    b.push_back(0);
    if (!mkdtemp(b.data()))
        std::abort();
    path = b.data();
}

temp_dir::~temp_dir()
{
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing from the destructor.
    fs::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    // An empty or unopened file inserts nothing, which only sets ss's failbit; str() then gives
    // "".
    ss << f.rdbuf();
    return ss.str();
}

bool file_exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string make_pdf(const std::vector<std::string>& objects, int root,
                     const std::string& extra_trailer)
{
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offs;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it points at the object's number: 9 for the
        // first, right after the 9-byte header.
        offs.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offs) {
        char line[32];
        // Readers index the table by position, so an entry must be exactly 20 bytes; the space
        // before the newline makes up the count.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1);
    if (root > 0)
        out += " /Root " + std::to_string(root) + " 0 R";
    out += extra_trailer + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string stream_obj(const std::string& dict, const std::string& data)
{
    // /Length counts data as passed, after any compression, and leaves out the newline before
    // endstream.
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
}

std::string deflate_bytes(const std::string& s)
{
    // n goes in as the capacity, the worst case for this input, and comes back as the size used,
    // hence the resize.
    uLongf n = compressBound(static_cast<uLong>(s.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
              static_cast<uLong>(s.size()), 9);
    out.resize(n);
    return out;
}

std::string fuzz_fixed_pdf()
{
    using vt::stream_obj;
    // References are positions in this list, counted from 1: the Flate stream is 6, the content
    // array 7 and 8, the form 9. Inserting an object means renumbering those after it.
    return vt::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 200 300]\n"
        "   /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
        "<< /Type /Page /Parent 2 0 R /Rotate 90 /CropBox [10 10 150 250]\n"
        "   /Contents [7 0 R 8 0 R]\n"
        "   /Resources << /XObject << /X1 9 0 R >> /Font << /F1 5 0 R >> >> >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream_obj("/Filter /FlateDecode",
                   vt::deflate_bytes("BT /F1 12 Tf 20 20 Td (fixed) Tj ET\n")),
        stream_obj("", "q 1 0 0 rg 0 0 50 50 re f Q\n"),
        stream_obj("", "/X1 Do\n"),
        stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10]\n"
                   "   /Resources << /Font << /F1 5 0 R >> >>",
                   "BT /F1 5 Tf (x) Tj ET\n"),
    });
}

std::string corpus_dir()
{
    const char* d = VELLIX_CORPUS_DIR;
    std::error_code ec;
    if (fs::is_directory(d, ec))
        return d;
    return "";
}

std::vector<std::string> corpus_files()
{
    std::vector<std::string> out;
    std::string d = corpus_dir();
    // Iterating over an empty path would throw.
    if (d.empty())
        return out;
    for (const auto& e : fs::directory_iterator(d))
        if (e.path().extension() == ".pdf")
            out.push_back(e.path().string());
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

int run_cmd(const std::string& cmd, std::string* out)
{
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    std::string s;
    char b[4096];
    size_t n;
    // Read to the end even when out is null, so the command cannot block on a full pipe or be cut
    // off by a closed one.
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        s.append(b, n);
    int rc = pclose(p);
    if (out)
        *out = s;
    // -1 stands for a shell ended by a signal, as it does for a failed popen.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool have_tool(const char* name)
{
    return run_cmd(std::string("command -v ") + name + " >/dev/null") == 0;
}

}  // namespace vt

namespace vt {

std::string make_pdf_objs(const std::vector<std::pair<int64_t, std::string>>& objects,
                          const std::string& trailer_keys)
{
    std::string out = "%PDF-1.7\n";
    for (const auto& o : objects)
        out += std::to_string(o.first) + " 0 obj\n" + o.second + "\nendobj\n";
    size_t xref = out.size();
    // The table lists only the free entry 0, so it gives no offset for the objects above. /Size
    // appears only if trailer_keys holds it.
    out += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< " + trailer_keys + " >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string objstm_body(const std::vector<std::pair<int64_t, std::string>>& objects, bool flate)
{
    std::string header, texts;
    for (const auto& o : objects) {
        // Offsets count from the first text: (4, "12") and (7, "/A") give the header "4 0 7 2 ",
        // /First 8 and the texts "12/A". Nothing separates the texts, so a caller adds a space
        // where two would run together.
        header += std::to_string(o.first) + " " + std::to_string(texts.size()) + " ";
        texts += o.second;
    }
    std::string data = header + texts;
    std::string dict = "/Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
                       std::to_string(header.size());
    if (flate) {
        // /First and the offsets describe the uncompressed data, so the header is measured before
        // this.
        data = deflate_bytes(data);
        dict += " /Filter /FlateDecode";
    }
    return stream_obj(dict, data);
}

bool private_mounts()
{
    static int state = 0;  // 0 not tried, 1 done, -1 refused
    // A new namespace's copied mounts can still propagate to the old one; making "/" private
    // recursively stops that. Either outcome is kept, so a refusal is not retried.
    if (state == 0)
        state = unshare(CLONE_NEWNS) == 0 &&
                        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                    ? 1
                    : -1;
    return state == 1;
}

bool mounts::add(const char* src, const std::string& at, const char* type, unsigned long flags,
                 const char* opts)
{
    if (mount(src, at.c_str(), type, flags, opts) != 0)
        return false;
    // A remount changes an existing mount; recording it would detach that point twice.
    if (!(flags & MS_REMOUNT))
        points.push_back(at);
    return true;
}

mounts::~mounts()
{
    // Later mounts may lie on or inside earlier ones, so they go first. MNT_DETACH works even
    // while files there are open.
    for (size_t i = points.size(); i-- > 0;)
        umount2(points[i].c_str(), MNT_DETACH);
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // Only a non-empty tail counts: "a\n" is one line, "a\n\n" is "a" and "", and empty text has
    // none.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

}  // namespace vt
