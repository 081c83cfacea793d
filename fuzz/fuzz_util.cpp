/*
 * Backs the fuzz targets with checks that end the process on the first broken promise. A loaded
 * document is checked from its tables down to each object and then to each page, which is looked
 * up again by number. Output streams are checked in two passes: their object numbers are gathered
 * from the page dictionaries, then each one is inflated. The file helpers stand apart and report
 * failure through their return value instead of aborting.
 */
#include "fuzz_util.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vfz
{

void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

// Sums the bytes so that the reads cannot be optimised away.
static volatile uint64_t g_sink;

static void touch(const uint8_t* p, int64_t n)
{
    // A length of zero reads nothing, so an empty stream may start right at the end of the file.
    uint64_t s = 0;
    for (int64_t i = 0; i < n; ++i)
        s += p[i];
    g_sink = g_sink + s;
}

void check_loaded(const vellix::doc* d)
{
    using namespace vellix;
    FUZZ_CHECK(d->data && d->len > 0);
    FUZZ_CHECK(d->objs.count > 0 && d->objs.count <= d->objs.cap);
    FUZZ_CHECK(d->pages.count > 0 && d->pages.count <= d->pages.cap);
    FUZZ_CHECK(d->max_num >= 1 && d->max_num <= max_obj_num);
    // Recomputed from the entries, since max_num has to be the highest number actually present and
    // not just an upper bound.
    int64_t seen_max = 0;
    for (int32_t k = 0; k < d->objs.count; ++k) {
        const obj_entry* e = &d->objs.items[k];
        FUZZ_CHECK(e->num >= 1 && e->num <= max_obj_num);
        if (e->num > seen_max)
            seen_max = e->num;
        // one definition per number: the index finds this very entry
        FUZZ_CHECK(doc_find(d, e->num) == e);
        // An object from an object stream has its text in a separate block, so its file positions
        // must hold -1.
        if (e->in_objstm) {
            FUZZ_CHECK(e->objstm_data != nullptr);
            FUZZ_CHECK(e->objstm_len >= 1 && e->objstm_len <= 0x100000);
            FUZZ_CHECK(e->start == -1 && e->endobj_pos == -1 && !e->is_stream);
            touch(e->objstm_data, e->objstm_len);
        } else {
            FUZZ_CHECK(e->start >= 0 && e->start < d->len);
            // The 6 is the length of "endobj": in a 100-byte file the keyword can start at 94 at
            // the latest.
            FUZZ_CHECK(e->endobj_pos > e->start && e->endobj_pos + 6 <= d->len);
            if (e->dict_start >= 0)
                FUZZ_CHECK(e->dict_start > e->start && e->dict_start < d->len);
            // The positions must run in file order: dictionary, stream keyword, data, endobj. Only
            // data_start and data_end may be equal, for an empty stream.
            if (e->is_stream) {
                FUZZ_CHECK(e->dict_start >= 0);
                FUZZ_CHECK(e->stream_kw > e->dict_start);
                FUZZ_CHECK(e->data_start > e->stream_kw);
                FUZZ_CHECK(e->data_start <= e->data_end && e->data_end <= d->len);
                FUZZ_CHECK(e->endobj_pos > e->data_end);
                touch(d->data + e->data_start, e->data_end - e->data_start);
            }
        }
        obj_type(d, e);
        double x, y, w, h;
        // The outputs are looked at only when a box was found. An infinite width would pass w > 0,
        // hence the separate finiteness tests.
        if (obj_box(d, e, &x, &y, &w, &h))
            FUZZ_CHECK(w > 0 && h > 0 && std::isfinite(x) && std::isfinite(y) && std::isfinite(w) &&
                       std::isfinite(h));
        int64_t r = obj_rotate_own(d, e);
        FUZZ_CHECK(r >= -1);
        if (!e->in_objstm && e->dict_start >= 0) {
            // Starts at -1 so that a text returned without its length fails the check; the
            // shortest dictionary, "<<>>", has 4 bytes.
            int64_t n = -1;
            char* t = dict_text_at(d->data, d->len, e->dict_start, &n);
            if (t) {
                FUZZ_CHECK(n >= 4 && t[n] == 0 && std::memcmp(t, "<<", 2) == 0);
                std::free(t);
            }
        }
    }
    FUZZ_CHECK(seen_max == d->max_num);
    for (int32_t i = 0; i < d->pages.count; ++i) {
        const page_entry* p = &d->pages.items[i];
        const obj_entry* e = doc_find(d, p->num);
        FUZZ_CHECK(e != nullptr);
        FUZZ_CHECK(obj_type(d, e) == 1);
        FUZZ_CHECK(p->inherited_rotate >= 0 && p->inherited_rotate < 360);
        FUZZ_CHECK(p->box_w > 0 && p->box_h > 0);
        FUZZ_CHECK(std::isfinite(p->box_x) && std::isfinite(p->box_y) && std::isfinite(p->box_w) &&
                   std::isfinite(p->box_h));
        FUZZ_CHECK(p->parent_num == -1 || doc_find(d, p->parent_num) != nullptr);
    }
}

bool write_file(const std::string& path, const uint8_t* data, size_t n)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose comes first so that the file is closed even after a short write; buffered bytes may
    // also fail only at this point.
    return std::fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path)
{
    std::string s;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char b[65536];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    std::fclose(f);
    return s;
}

void check_flate_streams(const vellix::doc* d, bool document)
{
    // the streams we wrote: a new document's pages' content streams and the
    // forms they draw (/Bg and /Fg); in document mode the first and the last
    // stream of a stamped page's /Contents array (the save before the page's
    // own streams, the restore and stamp after them); what was copied from
    // the inputs is as they had it
    std::vector<int64_t> ours;
    for (int32_t i = 0; i < d->pages.count; ++i) {
        const vellix::obj_entry* p = vellix::doc_find(d, d->pages.items[i].num);
        FUZZ_CHECK(p != nullptr);
        vellix::span w = vellix::obj_dict(d, p, vellix::dict_window);
        for (const char* key : {"Contents", "Bg", "Fg"}) {
            if (document && key[0] != 'C')
                continue;
            int64_t k = vellix::find_name(w.t, w.end, w.pos, w.end, key);
            if (k < 0)
                continue;
            // Steps over the slash and the name: for "/Contents 12 0 R" with k at 0, q becomes 10
            // and the number read is 12.
            int64_t q = vellix::skip_ws(w.t, k + 1 + static_cast<int64_t>(std::strlen(key)), w.end);
            if (!document) {
                ours.push_back(vellix::parse_int_at(w.t, w.end, &q));
                continue;
            }
            if (q >= w.end || w.t[q] != '[')
                continue;  // a page left as it was
            // "[N 0 R ... M 0 R]": N and M
            std::vector<int64_t> items;
            // "[7 0 R 4 0 R 9 0 R]" gives 7, 4 and 9, of which 7 and 9 are kept.
            for (q = vellix::skip_ws(w.t, q + 1, w.end); q < w.end && w.t[q] != ']';) {
                const int64_t num = vellix::parse_int_at(w.t, w.end, &q);
                FUZZ_CHECK(num > 0);
                items.push_back(num);
                q = vellix::skip_ws(w.t, q, w.end);
                vellix::parse_int_at(w.t, w.end, &q);  // the generation
                q = vellix::skip_ws(w.t, q, w.end);
                FUZZ_CHECK(q < w.end && w.t[q] == 'R');
                q = vellix::skip_ws(w.t, q + 1, w.end);
            }
            FUZZ_CHECK(items.size() >= 2);
            ours.push_back(items.front());
            ours.push_back(items.back());
        }
    }
    std::vector<uint8_t> dec;
    for (int64_t num : ours) {
        const vellix::obj_entry* e = vellix::doc_find(d, num);
        FUZZ_CHECK(e && e->is_stream && e->dict_start >= 0 && e->data_end >= e->data_start);
        FUZZ_CHECK(vellix::find_name(d->data, d->len, e->dict_start, e->stream_kw, "FlateDecode") >= 0);
        // The decoded size isn't known beforehand, so the buffer grows fourfold: 100000 bytes fail
        // at 65536 and fit at 262144. Any error other than a full buffer fails at once, as does
        // output that doesn't fit in 1 GiB. n is set anew each round because uncompress overwrites
        // it.
        for (uLongf cap = 1 << 16;; cap *= 4) {
            dec.resize(cap);
            uLongf n = cap;
            int rc = uncompress(dec.data(), &n, d->data + e->data_start,
                                static_cast<uLong>(e->data_end - e->data_start));
            if (rc == Z_OK)
                break;
            FUZZ_CHECK(rc == Z_BUF_ERROR && cap < (1u << 30));
        }
    }
}

} // namespace vfz
