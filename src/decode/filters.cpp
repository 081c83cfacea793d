// A filter chain run stage by stage: each filter, and each predictor after
// Flate or LZW, reads the previous stage's bytes.
#include "decode/decode.h"
#include "support/work.h"

namespace vellix {

// Runs one filter from src[0..n) into out, limited to max_out.
static int run_stage(const filter_spec* f, const uint8_t* src, int64_t n, buf* out,
                     uint64_t max_out);

// Runs one filter from src[0..n) into out, limited to max_out; its input and
// output count as work.
static int run_filter(const filter_spec* f, const uint8_t* src, int64_t n, buf* out,
                      uint64_t max_out)
{
    const uint64_t before = out->len;
    int rc = run_stage(f, src, n, out, max_out);
    work_add(n + static_cast<int64_t>(out->len > before ? out->len - before : 0));
    return rc;
}

static int run_stage(const filter_spec* f, const uint8_t* src, int64_t n, buf* out,
                     uint64_t max_out)
{
    switch (f->kind) {
    case flt_ahx:
        return asciihex_decode(src, n, out, max_out);
    case flt_a85:
        return ascii85_decode(src, n, out, max_out);
    case flt_lzw:
        return lzw_decode(src, n, f->early_change, out, max_out);
    case flt_flate:
        return n < 2 ? dec_damaged : inflate_append(src, static_cast<uint64_t>(n), out, max_out);
    case flt_rl:
        return runlength_decode(src, n, out, max_out);
    default:
        return dec_unsupported;
    }
}

// One of three scratch buffers that is neither a nor b (-1 for none).
static int other_than(int a, int b)
{
    for (int k = 0; k < 3; ++k)
        if (k != a && k != b)
            return k;
    return 0;
}

static int run_chain(const filter_spec* specs, int64_t count, const uint8_t* src, int64_t n,
                     uint64_t max_out, buf* out)
{
    if (count <= 0)
        return dec_none;
    for (int64_t i = 0; i < count; ++i)
        if (specs[i].kind == flt_other)
            return dec_unsupported;

    const uint64_t start = out->len;
    uint64_t limit = max_out;
    if (limit > start && limit - start > max_decoded)
        limit = start + max_decoded;

    // Each stage reads the previous one's bytes and writes a scratch buffer,
    // except the last, which writes out.  A predictor adds a stage of its own.
    buf_owner scratch[3];
    const uint8_t* cur = src;
    int64_t cur_n = n;
    int cur_at = -1;  // the scratch buffer that holds cur; -1 for src
    int rc = dec_ok;
    for (int64_t i = 0; i < count && rc == dec_ok; ++i) {
        const filter_spec* f = &specs[i];
        const bool last = i == count - 1;
        const bool predicted =
            (f->kind == flt_flate || f->kind == flt_lzw) && f->pred.predictor != 1;
        int at = -1;
        buf* dst = out;
        uint64_t lim = limit;
        if (!last || predicted) {
            at = other_than(cur_at, -1);
            dst = &scratch[at].b;
            dst->len = 0;
            lim = max_decoded;
        }
        rc = run_filter(f, cur, cur_n, dst, lim);
        if (rc == dec_ok && predicted) {
            int pat = -1;
            buf* pdst = out;
            uint64_t plim = limit;
            if (!last) {
                pat = other_than(cur_at, at);
                pdst = &scratch[pat].b;
                pdst->len = 0;
                plim = max_decoded;
            }
            rc = predictor_decode(dst->data, static_cast<int64_t>(dst->len), &f->pred, pdst,
                                  plim);
            work_add(static_cast<int64_t>(dst->len + pdst->len));
            at = pat;
            dst = pdst;
        }
        if (at >= 0) {
            cur = dst->data;
            cur_n = static_cast<int64_t>(dst->len);
            cur_at = at;
        }
    }
    if (rc != dec_ok && !out->failed && out->data)
        out->len = start;
    return rc;
}

int decode_filters(const filter_spec* specs, int64_t count, const uint8_t* src, int64_t n,
                   uint64_t limit, buf* out)
{
    int rc = run_chain(specs, count, src, n, limit, out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
