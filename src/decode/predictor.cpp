// Undoing the predictors of /DecodeParms: TIFF horizontal differencing (2)
// and the PNG row filters (10..15).
#include <cstring>

#include "decode/decode.h"

namespace vellix {

// Rows longer than this are taken as damage: no stream decodes that far.
constexpr int64_t max_row_bytes = static_cast<int64_t>(max_decoded);

// The top bit of every bpc-bit lane of a byte, for bpc 1, 2 and 4.
static unsigned lane_top_bits(int64_t bpc)
{
    return bpc == 1 ? 0xffu : (bpc == 2 ? 0xaau : 0x88u);
}

// Adds the bpc-bit lanes of a and b, each modulo its own width: the sums of
// the lanes without their top bits cannot carry into the next lane, and the
// top bits are then the XOR of both top bits and that sum's carry into them.
static unsigned lane_add(unsigned a, unsigned b, unsigned top)
{
    return (((a & ~top) + (b & ~top)) ^ ((a ^ b) & top)) & 0xffu;
}

// The TIFF shape of one row: how its pixels sit in its bytes.
struct tiff_shape {
    int64_t ncomp;        // samples per pixel (/Colors)
    int64_t bpc;          // bits per sample: 1, 2, 4, 8 or 16
    int64_t nsamp;        // samples in a full row
    int64_t row;          // bytes in a full row
    uint8_t tab[16][256]; // pixels of 1, 2 or 4 bits: [last pixel before][raw byte] -> decoded byte
};

// Fills s->tab for pixels of p = ncomp * bpc bits, p being 1, 2 or 4: each
// raw byte holds 8 / p whole pixels, and decoding it needs only the last
// pixel of the byte before.
static void tiff_build_table(tiff_shape* s)
{
    const int p = static_cast<int>(s->ncomp * s->bpc);
    const unsigned pmask = (1u << p) - 1;
    const unsigned top = lane_top_bits(s->bpc) & pmask;
    for (unsigned c = 0; c <= pmask; ++c)
        for (unsigned x = 0; x < 256; ++x) {
            unsigned prev = c, y = 0;
            for (int sh = 8 - p; sh >= 0; sh -= p) {
                prev = lane_add((x >> sh) & pmask, prev, top) & pmask;
                y |= prev << sh;
            }
            s->tab[c][x] = static_cast<uint8_t>(y);
        }
}

// TIFF predictor 2 for pixels of p bits, p not dividing a byte (3 samples of
// 2 bits, say): eight pixels fill p whole bytes, which go through a word W of
// 8p bits at a time.  In the word, pixel 0 is the highest; adding the word to
// itself shifted by p, 2p and 4p pixels leaves in each pixel the lane sums of
// itself and all pixels before it in the word, and the last pixel of the
// word before is added to all eight.  Decodes the whole chunks of the first
// w bytes of the row; returns the bytes done.
template <class W>
static int64_t tiff_chunks(const uint8_t* raw, uint8_t* o, int64_t w, int p, unsigned top8)
{
    const W pmask = (W(1) << p) - 1;
    W top = 0, spread = 0;
    for (int b = 0; b < p; ++b)
        top = top << 8 | top8;
    for (int k = 0; k < 8; ++k)
        spread |= W(1) << (k * p);
    auto add = [top](W a, W b) { return ((a & ~top) + (b & ~top)) ^ ((a ^ b) & top); };
    W carry = 0; // the last pixel of the chunk before
    int64_t j = 0;
    for (; j + p <= w; j += p) {
        W x = 0;
        for (int b = 0; b < p; ++b)
            x = x << 8 | raw[j + b];
        x = add(x, x >> p);
        x = add(x, x >> (2 * p));
        x = add(x, x >> (4 * p));
        x = add(x, carry * spread);
        carry = x & pmask;
        for (int b = p - 1; b >= 0; --b) {
            o[j + b] = static_cast<uint8_t>(x);
            x >>= 8;
        }
    }
    return j;
}

// Undoes TIFF predictor 2 on the first w bytes of one row: raw from the
// input, o the output, both at the start of the row; m >= w bytes of the row
// are in the input.  Each sample is the sum, modulo
// its width, of its raw value and the decoded sample `ncomp` to its left; the
// samples left of the row count as 0.  The padding bits after the last
// sample of a row are copied.  A 16-bit sample whose low byte is missing from
// the input is summed as if that byte were 0.
static void tiff_row(const tiff_shape* s, const uint8_t* raw, uint8_t* o, int64_t w, int64_t m)
{
    const int64_t ncomp = s->ncomp, bpc = s->bpc;
    if (bpc == 8) {
        int64_t k = ncomp < w ? ncomp : w;
        std::memcpy(o, raw, static_cast<size_t>(k));
        if (ncomp == 1) {
            // keep the running sum in a register instead of reloading o[j - 1]
            uint8_t acc = o[0];
            for (int64_t j = 1; j < w; ++j) {
                acc = static_cast<uint8_t>(acc + raw[j]);
                o[j] = acc;
            }
        } else {
            for (int64_t j = k; j < w; ++j)
                o[j] = static_cast<uint8_t>(raw[j] + o[j - ncomp]);
        }
        return;
    }
    if (bpc == 16) {
        // Whole samples from the input (m bytes of it), so that a sample cut
        // by w still gets the carry out of its low byte.
        const int64_t left = 2 * ncomp;
        for (int64_t j = 0; j < w; j += 2) {
            uint32_t v = static_cast<uint32_t>(raw[j]) << 8;
            if (j + 1 < m)
                v |= raw[j + 1];
            if (j >= left)
                v += static_cast<uint32_t>(o[j - left]) << 8 | o[j - left + 1];
            o[j] = static_cast<uint8_t>(v >> 8);
            if (j + 1 < w)
                o[j + 1] = static_cast<uint8_t>(v);
        }
        return;
    }
    const int64_t pbits = ncomp * bpc;
    const unsigned top = lane_top_bits(bpc);
    if (pbits % 8 == 0) {
        // Whole pixels of k bytes: the sample to the left sits at the same
        // place k bytes back, so the lanes of whole bytes are added at once.
        const int64_t k = pbits / 8 < w ? pbits / 8 : w;
        std::memcpy(o, raw, static_cast<size_t>(k));
        for (int64_t j = k; j < w; ++j)
            o[j] = static_cast<uint8_t>(lane_add(raw[j], o[j - pbits / 8], top));
        return;
    }
    // Samples never straddle bytes, since bpc divides 8.  The row's last
    // byte may end in padding bits: `used` of its bits are samples.
    const int64_t full = w < s->row ? w : s->row - 1;
    const int used = static_cast<int>(s->nsamp * bpc - (s->row - 1) * 8);
    if (pbits == 1 || pbits == 2 || pbits == 4) {
        const unsigned pmask = (1u << pbits) - 1;
        unsigned c = 0;
        for (int64_t j = 0; j < full; ++j) {
            uint8_t y = s->tab[c][raw[j]];
            o[j] = y;
            c = y & pmask;
        }
        if (full < w) {
            unsigned keep = 0xffu << (8 - used) & 0xffu;
            unsigned x = raw[full];
            o[full] = static_cast<uint8_t>((s->tab[c][x] & keep) | (x & ~keep));
        }
        return;
    }
    // Other pixels: whole chunks of eight pixels while they fit a word, then
    // sample by sample, by bit offset, for what is left.
    int64_t done = 0;
    if (pbits < 8)
        done = tiff_chunks<uint64_t>(raw, o, full, static_cast<int>(pbits), top);
    else if (pbits < 16)
        done = tiff_chunks<unsigned __int128>(raw, o, full, static_cast<int>(pbits), top);
    std::memcpy(o + done, raw + done, static_cast<size_t>(w - done));
    const unsigned mask = (1u << bpc) - 1;
    int64_t nbits = full < w ? full * 8 + used : w * 8;
    for (int64_t b = done > 0 ? done * 8 : pbits; b < nbits; b += bpc) {
        int64_t l = b - pbits;
        int sh = static_cast<int>(8 - bpc - (b & 7));
        int lsh = static_cast<int>(8 - bpc - (l & 7));
        unsigned v = (o[b >> 3] >> sh) + (o[l >> 3] >> lsh);
        uint8_t* q = &o[b >> 3];
        *q = static_cast<uint8_t>((*q & ~(mask << sh)) | ((v & mask) << sh));
    }
}

// The Paeth predictor of PNG: whichever of left (a), above (b) and upper
// left (c) is closest to a + b - c, preferring a, then b.  Written with
// selects rather than branches: on image data the choice is unpredictable.
static inline int paeth(int a, int b, int c)
{
    int pa = b - c, pb = a - c;
    int pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    int r = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : r;
}

// Paeth over a row with a row above, for pixels of BPP bytes: the left and
// upper-left bytes of each of the BPP byte lanes stay in registers, so the
// lanes run side by side instead of waiting on the byte just stored.
template <int BPP>
static void paeth_row(const uint8_t* raw, uint8_t* o, const uint8_t* up, int64_t w)
{
    int a[BPP] = {}, c[BPP] = {};
    const int64_t k = BPP < w ? BPP : w;
    for (int64_t j = 0; j < k; ++j) {
        o[j] = static_cast<uint8_t>(raw[j] + up[j]);
        a[j] = o[j];
        c[j] = up[j];
    }
    int64_t j = k;
    for (; j + BPP <= w; j += BPP)
        for (int q = 0; q < BPP; ++q) {
            int b = up[j + q];
            a[q] = (raw[j + q] + paeth(a[q], b, c[q])) & 0xff;
            o[j + q] = static_cast<uint8_t>(a[q]);
            c[q] = b;
        }
    for (int q = 0; j < w; ++j, ++q)
        o[j] = static_cast<uint8_t>(raw[j] + paeth(a[q], up[j], c[q]));
}

// Undoes PNG filter `type` (0..4) on w bytes of one row: raw from the input,
// o the output, up the row above in the output or null for the first row;
// bpp the bytes per pixel for Sub, Average and Paeth.  The bytes left of the
// row, and the row above the first, count as 0.
static void png_row(int type, const uint8_t* raw, uint8_t* o, const uint8_t* up, int64_t w,
                    int64_t bpp)
{
    const int64_t k = bpp < w ? bpp : w; // bytes with no left neighbour
    switch (type) {
    case 1:
        std::memcpy(o, raw, static_cast<size_t>(k));
        for (int64_t j = k; j < w; ++j)
            o[j] = static_cast<uint8_t>(raw[j] + o[j - bpp]);
        return;
    case 2:
        if (!up) {
            std::memcpy(o, raw, static_cast<size_t>(w));
            return;
        }
        for (int64_t j = 0; j < w; ++j)
            o[j] = static_cast<uint8_t>(raw[j] + up[j]);
        return;
    case 3:
        if (!up) {
            std::memcpy(o, raw, static_cast<size_t>(k));
            for (int64_t j = k; j < w; ++j)
                o[j] = static_cast<uint8_t>(raw[j] + (o[j - bpp] >> 1));
            return;
        }
        for (int64_t j = 0; j < k; ++j)
            o[j] = static_cast<uint8_t>(raw[j] + (up[j] >> 1));
        for (int64_t j = k; j < w; ++j)
            o[j] = static_cast<uint8_t>(raw[j] + ((o[j - bpp] + up[j]) >> 1));
        return;
    case 4:
        // With no row above, Paeth picks the left byte: Sub.  With no left
        // byte it picks the one above.
        if (!up) {
            png_row(1, raw, o, nullptr, w, bpp);
            return;
        }
        switch (bpp) {
        case 1:
            return paeth_row<1>(raw, o, up, w);
        case 2:
            return paeth_row<2>(raw, o, up, w);
        case 3:
            return paeth_row<3>(raw, o, up, w);
        case 4:
            return paeth_row<4>(raw, o, up, w);
        case 6:
            return paeth_row<6>(raw, o, up, w);
        case 8:
            return paeth_row<8>(raw, o, up, w);
        default:
            for (int64_t j = 0; j < k; ++j)
                o[j] = static_cast<uint8_t>(raw[j] + up[j]);
            for (int64_t j = k; j < w; ++j)
                o[j] = static_cast<uint8_t>(raw[j] + paeth(o[j - bpp], up[j], up[j - bpp]));
            return;
        }
    default: // 0, None
        std::memcpy(o, raw, static_cast<size_t>(w));
        return;
    }
}

static int predictor_run(const uint8_t* src, int64_t n, const predictor_parms* p, buf* out,
                         uint64_t max_out)
{
    if (n < 0)
        n = 0;
    const uint64_t end = out->len < max_out ? max_out : out->len;
    const int64_t pred = p->predictor;
    if (pred == 1) {
        uint64_t k = static_cast<uint64_t>(n);
        int rc = dec_ok;
        if (k > end - out->len) {
            k = end - out->len;
            rc = dec_limit;
        }
        if (k == 0)
            return rc;
        buf_bytes(out, src, k);
        return out->failed ? dec_limit : rc;
    }
    if (pred != 2 && (pred < 10 || pred > 15))
        return dec_damaged;
    const int64_t bpc = p->bpc;
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16)
        return dec_damaged;
    const int64_t colors = p->colors, columns = p->columns;
    if (colors < 1 || columns < 1)
        return dec_damaged;
    // Bits per row, guarded: colors * bpc * columns / 8 <= max_row_bytes.
    const int64_t max_bits = max_row_bytes * 8;
    if (colors > max_bits / bpc || columns > max_bits / (colors * bpc))
        return dec_damaged;
    const int64_t pixel_bits = colors * bpc;
    const int64_t row = (pixel_bits * columns + 7) / 8;
    const int64_t bpp = (pixel_bits + 7) / 8;

    // The shape (and its 4 KiB table) only matters for TIFF.
    heap_ptr<tiff_shape> shape;
    if (pred == 2) {
        shape.reset(static_cast<tiff_shape*>(std::malloc(sizeof(tiff_shape))));
        if (!shape)
            return dec_limit;
        tiff_shape* s = shape.get();
        s->ncomp = colors;
        s->bpc = bpc;
        s->nsamp = colors * columns;
        s->row = row;
        if (pixel_bits == 1 || pixel_bits == 2 || pixel_bits == 4)
            tiff_build_table(s);
    }

    // The output is never longer than the input: one reserve for the whole
    // run unless max_out cuts it shorter.
    const uint64_t start = out->len;
    uint64_t want = static_cast<uint64_t>(n);
    if (want > end - start)
        want = end - start;
    if (buf_reserve(out, want) != 0)
        return dec_limit;
    int64_t i = 0;
    while (i < n) {
        int type = 0;
        if (pred != 2) {
            type = src[i++];
            if (type > 4)
                return dec_damaged;
        }
        int64_t m = n - i < row ? n - i : row; // row bytes in the input
        int64_t w = m;                         // row bytes to write
        int rc = dec_ok;
        if (static_cast<uint64_t>(w) > end - out->len) {
            w = static_cast<int64_t>(end - out->len);
            rc = dec_limit;
        }
        if (buf_reserve(out, static_cast<uint64_t>(w)) != 0)
            return dec_limit;
        uint8_t* o = out->data + out->len;
        // the row above is the last one this call wrote, none for the first
        const uint8_t* up = out->len - start >= static_cast<uint64_t>(row) ? o - row : nullptr;
        if (pred == 2)
            tiff_row(shape.get(), src + i, o, w, m);
        else
            png_row(type, src + i, o, up, w, bpp);
        out->len += static_cast<uint64_t>(w);
        out->data[out->len] = 0;
        if (rc != dec_ok)
            return rc;
        i += m;
    }
    return dec_ok;
}

int predictor_decode(const uint8_t* src, int64_t n, const predictor_parms* p, buf* out,
                     uint64_t max_out)
{
    // every way out leaves the NUL after the data, fresh storage included
    int rc = predictor_run(src, n, p, out, max_out);
    if (out->data)
        out->data[out->len] = 0;
    return rc;
}

}  // namespace vellix
