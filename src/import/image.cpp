// Image stamps: PNG files decoded by libpng and written as Flate images with
// PNG predictors; JPEG files checked by libjpeg and passed through as DCT data.
#include "import/image.h"

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "decode/decode.h"

namespace vellix
{

void image_free(image_stamp* im)
{
    for (pdf_record& r : im->rec) {
        buf_free(&r.dict);
        buf_free(&r.data);
    }
    buf_free(&im->icc.dict);
    buf_free(&im->icc.data);
    *im = image_stamp{};
}

// Starts an image dictionary: its type and size in pixels.
static void dict_head(buf* d, int32_t w, int32_t h)
{
    buf_str(d, "<< /Type /XObject /Subtype /Image /Width ");
    buf_int(d, w);
    buf_str(d, " /Height ");
    buf_int(d, h);
}

// Ends an image dictionary with the stream's length.
static void dict_tail(buf* d, uint64_t length)
{
    buf_str(d, " /Length ");
    buf_int(d, static_cast<int64_t>(length));
    buf_str(d, " >>");
}

// ---- PNG ----

// The bytes libpng reads from, and the text of the first error it reports.
struct png_src {
    const uint8_t* data; // the file; not owned
    int64_t n;           // bytes at data
    int64_t pos;         // next byte to hand out
    char err[160];       // libpng's message, or ours for a file cut short
};

// libpng's error handler: keeps the message and leaves libpng for the
// setjmp in png_decode.
static void png_on_error(png_structp png, png_const_charp text)
{
    png_src* s = static_cast<png_src*>(png_get_error_ptr(png));
    snprintf(s->err, sizeof s->err, "%s", text ? text : "error");
    png_longjmp(png, 1);
}

// libpng's warnings (a bad ancillary chunk, a wrong sRGB profile) are not failures.
static void png_on_warning(png_structp, png_const_charp) {}

// Hands libpng the next `want` bytes of the file; a file cut short is an error.
static void png_on_read(png_structp png, png_bytep out, png_size_t want)
{
    png_src* s = static_cast<png_src*>(png_get_io_ptr(png));
    if (static_cast<uint64_t>(s->n - s->pos) < want)
        png_error(png, "the file ends inside the image");
    memcpy(out, s->data + s->pos, want);
    s->pos += static_cast<int64_t>(want);
}

// The Paeth predictor of the PNG format.
static uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Row cur filtered with PNG filter f (1 Sub, 2 Up, 3 Average, 4 Paeth, else
// None) against the row up above it into o, each rb bytes; bpp is the bytes
// of one pixel.  Returns the sum of absolute values of o's bytes taken as
// signed.  The loop of each filter is its own, so that the compiler can
// vectorise the simple ones.
static uint64_t png_filter_row(int f, const uint8_t* cur, const uint8_t* up, int64_t rb,
                               int64_t bpp, uint8_t* o)
{
    const int64_t lead = bpp < rb ? bpp : rb;  // the bytes with no pixel to their left
    switch (f) {
    case 1:
        for (int64_t i = 0; i < lead; ++i)
            o[i] = cur[i];
        for (int64_t i = lead; i < rb; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - cur[i - bpp]);
        break;
    case 2:
        for (int64_t i = 0; i < rb; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - up[i]);
        break;
    case 3:
        for (int64_t i = 0; i < lead; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - (up[i] >> 1));
        for (int64_t i = lead; i < rb; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - ((cur[i - bpp] + up[i]) >> 1));
        break;
    case 4:
        for (int64_t i = 0; i < lead; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - paeth(0, up[i], 0));
        for (int64_t i = lead; i < rb; ++i)
            o[i] = static_cast<uint8_t>(cur[i] - paeth(cur[i - bpp], up[i], up[i - bpp]));
        break;
    default:
        for (int64_t i = 0; i < rb; ++i)
            o[i] = cur[i];
        break;
    }
    uint64_t sum = 0;
    for (int64_t i = 0; i < rb; ++i)
        sum += o[i] < 128 ? o[i] : 256 - o[i];
    return sum;
}

// Appends the rows (h of them, each rb bytes, rows[i] the i-th; prev of row 0
// is zeros) filtered as PNG does, each row with the filter of the smallest sum
// of absolute values of its bytes taken as signed, to out; bpp is the bytes of
// one pixel, at least 1.  tmp holds 5 * rb bytes.  Returns 0, -1 when out failed.
static int png_filter_rows(const uint8_t* const* rows, int64_t h, int64_t rb, int64_t bpp,
                           const uint8_t* zero, uint8_t* tmp, buf* out)
{
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* cur = rows[y];
        const uint8_t* up = y > 0 ? rows[y - 1] : zero;
        uint64_t best_sum = UINT64_MAX;
        int best = 0;
        for (int f = 0; f < 5; ++f) {
            const uint64_t sum = png_filter_row(f, cur, up, rb, bpp, tmp + f * rb);
            if (sum < best_sum) {
                best_sum = sum;
                best = f;
            }
        }
        buf_byte(out, static_cast<uint8_t>(best));
        buf_bytes(out, tmp + best * rb, static_cast<uint64_t>(rb));
    }
    return out->failed ? -1 : 0;
}

// Sample planes split out of libpng's rows, before they are filtered.
struct png_planes {
    uint8_t* color;   // h rows of color_rb bytes; owned
    uint8_t* alpha;   // h rows of alpha_rb bytes, or null; owned
    int64_t color_rb; // bytes of one colour row
    int64_t alpha_rb; // bytes of one alpha row
    // releases both planes
    ~png_planes()
    {
        free(color);
        free(alpha);
    }
};

// Appends to data the Flate stream, with PNG predictors, of the h rows of rb
// bytes at plane (w pixels a row of colors components, bits each), and to
// parms the dictionary's /Filter and /DecodeParms for it.  Returns 0, -1 when
// memory ran out.
static int png_encode_plane(const uint8_t* plane, int64_t w, int64_t h, int64_t rb, int colors,
                            int bits, buf* data, buf* parms)
{
    const int64_t bpp = (colors * bits + 7) / 8;
    uint8_t** rows = static_cast<uint8_t**>(malloc(static_cast<size_t>(h) * sizeof(uint8_t*)));
    uint8_t* zero = static_cast<uint8_t*>(calloc(static_cast<size_t>(rb) * 6, 1));
    int rc = -1;
    if (rows && zero) {
        for (int64_t y = 0; y < h; ++y)
            rows[y] = const_cast<uint8_t*>(plane + y * rb);
        buf filtered{};
        if (png_filter_rows(rows, h, rb, bpp, zero, zero + rb, &filtered) == 0 &&
            deflate_append(filtered.data, static_cast<int64_t>(filtered.len), 6, data) == 0)
            rc = 0;
        buf_free(&filtered);
    }
    free(rows);
    free(zero);
    buf_str(parms, " /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors ");
    buf_int(parms, colors);
    buf_str(parms, " /BitsPerComponent ");
    buf_int(parms, bits);
    buf_str(parms, " /Columns ");
    buf_int(parms, w);
    buf_str(parms, " >>");
    return rc == 0 && !data->failed && !parms->failed ? 0 : -1;
}

// What libpng decoded: the image's rows after the transforms asked for.
struct png_pixels {
    png_bytep* rows;        // h row pointers into block; owned
    uint8_t* block;         // the pixels; owned
    uint32_t w, h;          // size in pixels
    int bits;               // bits per channel after the transforms
    int channels;           // channels after the transforms (grey 1, GA 2, RGB 3, RGBA 4)
    int color_type;         // the file's colour type
    int64_t rowbytes;       // bytes of one row
    png_color palette[256]; // the palette, for a palette image
    int npalette;           // entries in palette
    uint8_t trans[256];     // alpha of each palette entry (255 past the tRNS chunk)
    int ntrans;             // entries the tRNS chunk gave a palette image
    double dpi_x, dpi_y;    // the pHYs resolution; 0 when none
    int64_t pixels_over;    // w * h when the image is over max_image_pixels, else 0
    uint8_t* icc;           // the iCCP chunk's profile, when it suits the colour type; owned
    uint32_t icc_len;       // its bytes
    // releases the rows, the pixels and the profile
    ~png_pixels()
    {
        free(rows);
        free(block);
        free(icc);
    }
};

// Decodes the PNG file of s into px.  Returns 0; -1 with s->err set when
// libpng fails, -2 when memory runs out, -3 when the image is too large (px
// has its size then).  Kept free of objects with destructors, since libpng
// leaves it by longjmp.
static int png_decode(png_src* s, png_pixels* px)
{
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_on_error, png_on_warning);
    if (!png)
        return -2;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return -2;
    }
    // volatile: read again after a longjmp back into this frame
    volatile int rc = -1;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return rc;
    }
    png_set_read_fn(png, s, png_on_read);
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, ctype = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &ctype, &interlace, nullptr, nullptr);
    px->w = w;
    px->h = h;
    px->color_type = ctype;
    if (static_cast<uint64_t>(w) * h > static_cast<uint64_t>(max_image_pixels)) {
        px->pixels_over = static_cast<int64_t>(w) * h;
        png_destroy_read_struct(&png, &info, nullptr);
        return -3;
    }
    const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    for (int i = 0; i < 256; ++i)
        px->trans[i] = 255;
    if (ctype == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int npal = 0;
        if (png_get_PLTE(png, info, &pal, &npal) && npal > 0 && npal <= 256) {
            memcpy(px->palette, pal, static_cast<size_t>(npal) * sizeof(png_color));
            px->npalette = npal;
        }
        png_bytep t = nullptr;
        int nt = 0;
        if (has_trns && png_get_tRNS(png, info, &t, &nt, nullptr) && t) {
            nt = nt < 256 ? nt : 256;
            memcpy(px->trans, t, static_cast<size_t>(nt));
            px->ntrans = nt;
        }
    } else if (has_trns) {
        // a transparent colour becomes an alpha channel of the same depth
        if (ctype == PNG_COLOR_TYPE_GRAY && depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        png_set_tRNS_to_alpha(png);
    }
    if (interlace != PNG_INTERLACE_NONE)
        png_set_interlace_handling(png);
    // an ICC profile (iCCP) is kept when its colour space is the image's:
    // "GRAY" for grey, "RGB " for colour and palette images.  gAMA, cHRM and
    // sRGB are left aside, as img2pdf leaves them: a reader takes DeviceRGB
    // for sRGB already, and a gamma alone would need a colour space of its own
    png_charp icc_name = nullptr;
    png_bytep profile = nullptr;
    png_uint_32 proflen = 0;
    int icc_kind = 0;
    if (png_get_iCCP(png, info, &icc_name, &icc_kind, &profile, &proflen) && profile &&
        proflen >= 128) {
        const bool grey = (ctype & PNG_COLOR_MASK_COLOR) == 0;
        if (memcmp(profile + 16, grey ? "GRAY" : "RGB ", 4) == 0) {
            px->icc = static_cast<uint8_t*>(malloc(proflen));
            if (px->icc) {
                memcpy(px->icc, profile, proflen);
                px->icc_len = proflen;
            }
        }
    }
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER) {
        px->dpi_x = rx * 0.0254;
        px->dpi_y = ry * 0.0254;
    }
    png_read_update_info(png, info);
    px->bits = png_get_bit_depth(png, info);
    px->channels = png_get_channels(png, info);
    px->rowbytes = static_cast<int64_t>(png_get_rowbytes(png, info));
    rc = -2;
    px->block = static_cast<uint8_t*>(malloc(static_cast<size_t>(px->rowbytes) * h));
    px->rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * h));
    if (!px->block || !px->rows) {
        png_destroy_read_struct(&png, &info, nullptr);
        return -2;
    }
    for (png_uint_32 y = 0; y < h; ++y)
        px->rows[y] = px->block + static_cast<int64_t>(y) * px->rowbytes;
    rc = -1;
    png_read_image(png, px->rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

// Splits px into the colour samples and, when some pixel is not opaque, the
// alpha samples (an alpha channel or a palette's tRNS alphas).  Returns 0, -1
// when memory runs out.
static int png_split(const png_pixels* px, int colors, png_planes* pl)
{
    const int64_t w = px->w, h = px->h;
    const int bs = px->bits / 8; // bytes of a sample, 8 and 16 bits only when there is alpha
    const bool alpha_channel = px->channels == 2 || px->channels == 4;
    const bool palette = px->color_type == PNG_COLOR_TYPE_PALETTE;
    if (!alpha_channel) {
        pl->color_rb = px->rowbytes;
        pl->color = static_cast<uint8_t*>(malloc(static_cast<size_t>(px->rowbytes * h)));
        if (!pl->color)
            return -1;
        for (int64_t y = 0; y < h; ++y)
            memcpy(pl->color + y * px->rowbytes, px->rows[y], static_cast<size_t>(px->rowbytes));
        if (!palette || px->ntrans == 0)
            return 0;
        // the palette's alphas, one byte a pixel
        bool opaque = true;
        for (int i = 0; i < px->ntrans; ++i)
            opaque = opaque && px->trans[i] == 255;
        if (opaque)
            return 0;
        pl->alpha_rb = w;
        pl->alpha = static_cast<uint8_t*>(malloc(static_cast<size_t>(w * h)));
        if (!pl->alpha)
            return -1;
        const int per = 8 / px->bits;
        const int mask = (1 << px->bits) - 1;
        for (int64_t y = 0; y < h; ++y) {
            const uint8_t* row = px->rows[y];
            for (int64_t x = 0; x < w; ++x) {
                const int shift = 8 - px->bits * (1 + static_cast<int>(x % per));
                const int index = (row[x / per] >> shift) & mask;
                pl->alpha[y * w + x] = px->trans[index];
            }
        }
        return 0;
    }
    pl->color_rb = w * colors * bs;
    pl->alpha_rb = w * bs;
    pl->color = static_cast<uint8_t*>(malloc(static_cast<size_t>(pl->color_rb * h)));
    pl->alpha = static_cast<uint8_t*>(malloc(static_cast<size_t>(pl->alpha_rb * h)));
    if (!pl->color || !pl->alpha)
        return -1;
    bool opaque = true;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* p = px->rows[y];
        uint8_t* c = pl->color + y * pl->color_rb;
        uint8_t* a = pl->alpha + y * pl->alpha_rb;
        for (int64_t x = 0; x < w; ++x) {
            memcpy(c, p, static_cast<size_t>(colors * bs));
            c += colors * bs;
            p += colors * bs;
            for (int k = 0; k < bs; ++k)
                opaque = opaque && p[k] == 255;
            memcpy(a, p, static_cast<size_t>(bs));
            a += bs;
            p += bs;
        }
    }
    if (opaque) {
        free(pl->alpha);
        pl->alpha = nullptr;
    }
    return 0;
}

// image_from_bytes for a PNG file.
static int load_png(const uint8_t* data, int64_t n, const char* name, int64_t first_num,
                    image_stamp* out, char* msg, int64_t cap)
{
    png_src s{data, n, 0, {}};
    png_pixels px{};
    const int d = png_decode(&s, &px);
    if (d == -1) {
        msg_format(msg, cap, "%s is a broken PNG image: %s", name, s.err);
        return image_broken;
    }
    if (d == -3) {
        msg_format(msg, cap, "%s is too large an image: %u x %u pixels", name, px.w, px.h);
        return image_broken;
    }
    const int colors = px.color_type == PNG_COLOR_TYPE_PALETTE ? 1 : px.channels >= 3 ? 3 : 1;
    png_planes pl{};
    image_stamp im{};
    if (d == 0 && png_split(&px, colors, &pl) == 0) {
        buf* dict = &im.rec[0].dict;
        dict_head(dict, static_cast<int32_t>(px.w), static_cast<int32_t>(px.h));
        // the colours as the ICC profile describes them: [/ICCBased N 0 R]
        char space[64];
        if (px.icc)
            snprintf(space, sizeof space, "[/ICCBased %lld 0 R]",
                     static_cast<long long>(first_num + 2));
        else
            snprintf(space, sizeof space, "%s",
                     colors == 3 || px.color_type == PNG_COLOR_TYPE_PALETTE ? "/DeviceRGB"
                                                                            : "/DeviceGray");
        if (px.color_type == PNG_COLOR_TYPE_PALETTE) {
            // [/Indexed /DeviceRGB hival <rrggbb...>]; a palette missing from the
            // file (a broken one: libpng refuses it first) would be one black entry
            const int np = px.npalette > 0 ? px.npalette : 1;
            buf_str(dict, " /ColorSpace [/Indexed ");
            buf_str(dict, space);
            buf_byte(dict, ' ');
            buf_int(dict, np - 1);
            buf_str(dict, " <");
            static const char hex[] = "0123456789abcdef";
            for (int i = 0; i < np; ++i) {
                const uint8_t c[3] = {px.palette[i].red, px.palette[i].green, px.palette[i].blue};
                for (uint8_t v : c) {
                    buf_byte(dict, static_cast<uint8_t>(hex[v >> 4]));
                    buf_byte(dict, static_cast<uint8_t>(hex[v & 15]));
                }
            }
            buf_str(dict, ">]");
        } else {
            buf_str(dict, " /ColorSpace ");
            buf_str(dict, space);
        }
        buf_str(dict, " /BitsPerComponent ");
        buf_int(dict, px.bits);
        if (pl.alpha) {
            buf_str(dict, " /SMask ");
            buf_int(dict, first_num + 1);
            buf_str(dict, " 0 R");
        }
        int rc = png_encode_plane(pl.color, px.w, px.h, pl.color_rb, colors, px.bits,
                                  &im.rec[0].data, dict);
        dict_tail(dict, im.rec[0].data.len);
        im.count = 1;
        if (rc == 0 && pl.alpha) {
            // the palette's alphas are bytes; an alpha channel keeps its depth
            const int abits = px.color_type == PNG_COLOR_TYPE_PALETTE ? 8 : px.bits;
            buf* md = &im.rec[1].dict;
            dict_head(md, static_cast<int32_t>(px.w), static_cast<int32_t>(px.h));
            buf_str(md, " /ColorSpace /DeviceGray /BitsPerComponent ");
            buf_int(md, abits);
            rc = png_encode_plane(pl.alpha, px.w, px.h, pl.alpha_rb, 1, abits, &im.rec[1].data, md);
            dict_tail(md, im.rec[1].data.len);
            im.count = 2;
        }
        if (rc == 0 && px.icc) {
            buf* id = &im.icc.dict;
            buf_str(id, px.color_type == PNG_COLOR_TYPE_PALETTE || colors == 3
                            ? "<< /N 3 /Alternate /DeviceRGB"
                            : "<< /N 1 /Alternate /DeviceGray");
            buf_str(id, " /Filter /FlateDecode");
            rc = deflate_append(px.icc, px.icc_len, 6, &im.icc.data);
            dict_tail(id, im.icc.data.len);
        }
        if (rc == 0 && !im.rec[0].dict.failed && !im.rec[1].dict.failed && !im.icc.dict.failed &&
            !im.icc.data.failed) {
            im.kind = image_png;
            im.first_num = first_num;
            im.px_w = static_cast<int32_t>(px.w);
            im.px_h = static_cast<int32_t>(px.h);
            im.w = px.w;
            im.h = px.h;
            im.dpi_x = px.dpi_x;
            im.dpi_y = px.dpi_y;
            im.components = px.color_type == PNG_COLOR_TYPE_PALETTE ? 1 : colors;
            im.bits = px.bits;
            *out = im;
            return image_ok;
        }
    }
    image_free(&im);
    msg_format(msg, cap, "%s: out of memory", name);
    return image_no_memory;
}

// ---- JPEG ----

// libjpeg's error manager, left by longjmp, with the text of the error and
// whether the data ended before the image did.
struct jpeg_fail {
    jpeg_error_mgr mgr;         // first, so that libjpeg's pointer is ours
    jmp_buf back;               // where error_exit returns to
    char text[JMSG_LENGTH_MAX]; // the message of the failure
    int32_t cut;                // 1 when libjpeg warned that the data ended early
};

// libjpeg's error_exit: keeps the message and leaves libjpeg for the setjmp
// in jpeg_check (libjpeg's own would end the process).
static void jpeg_on_error(j_common_ptr c)
{
    jpeg_fail* f = reinterpret_cast<jpeg_fail*>(c->err);
    (*c->err->format_message)(c, f->text);
    longjmp(f->back, 1);
}

// libjpeg's emit_message: prints nothing, notes the data ending early.
static void jpeg_on_message(j_common_ptr c, int level)
{
    // level -1 is a warning about the data; the one that matters is the
    // data ending early, which libjpeg papers over with grey
    if (level == -1 && c->err->msg_code == JWRN_JPEG_EOF)
        reinterpret_cast<jpeg_fail*>(c->err)->cut = 1;
}

// What the header of a JPEG file says.
struct jpeg_facts {
    uint32_t w, h;    // size in pixels
    int components;   // 1, 3 or 4
    int adobe;        // 1: an Adobe APP14 marker
    int precision;    // bits per sample
    int density_unit; // JFIF: 0 none, 1 dots an inch, 2 dots a centimetre
    double dx, dy;    // JFIF density
    int orientation;  // the EXIF orientation, 1 to 8; 1 without one
};

// The orientation tag (0x0112) of the first image directory of the EXIF
// data at p[0, n) (an APP1 segment's data: "Exif\0\0", then a TIFF header,
// "II*\0" or "MM\0*", and its directories); 1 when there is none or it is
// not 1 to 8.  Reads nothing at or past p + n.
static int exif_orientation(const uint8_t* p, int64_t n)
{
    static const uint8_t exif[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (n < 14 || memcmp(p, exif, 6) != 0)
        return 1;
    const uint8_t* t = p + 6;  // offsets count from the TIFF header
    const int64_t tn = n - 6;
    const bool big = t[0] == 'M' && t[1] == 'M';
    if (!big && !(t[0] == 'I' && t[1] == 'I'))
        return 1;
    auto u16 = [&](int64_t at) -> uint32_t {
        return big ? (uint32_t(t[at]) << 8) | t[at + 1] : (uint32_t(t[at + 1]) << 8) | t[at];
    };
    auto u32 = [&](int64_t at) -> uint32_t {
        return big ? (u16(at) << 16) | u16(at + 2) : (u16(at + 2) << 16) | u16(at);
    };
    if (u16(2) != 42)
        return 1;
    const int64_t ifd = u32(4);
    if (ifd < 8 || ifd + 2 > tn)
        return 1;
    const int64_t count = u16(ifd);
    for (int64_t k = 0; k < count; ++k) {
        // 12-byte entries: tag, type, count, value (a SHORT sits in its first 2 bytes)
        const int64_t e = ifd + 2 + 12 * k;
        if (e + 12 > tn)
            return 1;
        if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) == 1) {
            const uint32_t v = u16(e + 8);
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
    }
    return 1;
}

// Reads the header of the JPEG data and decodes the whole image once to find
// damage.  Returns 0; -1 with f->text set when libjpeg fails; -2 when the data
// ends inside the image.  Kept free of objects with destructors, since libjpeg
// leaves it by longjmp.
static int jpeg_check(const uint8_t* data, int64_t n, jpeg_fail* f, jpeg_facts* facts)
{
    jpeg_decompress_struct cinfo;
    memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&f->mgr);
    f->mgr.error_exit = jpeg_on_error;
    f->mgr.emit_message = jpeg_on_message;
    // volatile: read again after a longjmp back into this frame
    JSAMPARRAY volatile row = nullptr;
    if (setjmp(f->back)) {
        jpeg_destroy_decompress(&cinfo);
        free(row);
        return -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(n));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);  // APP1: EXIF
    jpeg_read_header(&cinfo, TRUE);
    facts->orientation = 1;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        // the first APP1 segment that is EXIF (XMP is one too)
        if (m->marker == JPEG_APP0 + 1 && m->data && m->data_length >= 6 &&
            memcmp(m->data, "Exif\0", 6) == 0) {
            facts->orientation = exif_orientation(m->data, m->data_length);
            break;
        }
    }
    facts->w = cinfo.image_width;
    facts->h = cinfo.image_height;
    facts->components = cinfo.num_components;
    facts->adobe = cinfo.saw_Adobe_marker ? 1 : 0;
    facts->precision = cinfo.data_precision;
    facts->density_unit = cinfo.saw_JFIF_marker ? cinfo.density_unit : 0;
    facts->dx = cinfo.X_density;
    facts->dy = cinfo.Y_density;
    if (static_cast<uint64_t>(facts->w) * facts->h > static_cast<uint64_t>(max_image_pixels) ||
        (facts->components != 1 && facts->components != 3 && facts->components != 4) ||
        facts->precision != 8) {
        jpeg_destroy_decompress(&cinfo);
        return 0; // the caller refuses these from the facts
    }
    // decode without colour conversion: only damage is looked for
    cinfo.out_color_space = cinfo.jpeg_color_space;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&cinfo);
    const size_t stride = static_cast<size_t>(cinfo.output_width) * cinfo.output_components;
    row = static_cast<JSAMPARRAY>(malloc(sizeof(JSAMPROW) + stride));
    if (!row) {
        jpeg_destroy_decompress(&cinfo);
        return -3;
    }
    row[0] = reinterpret_cast<JSAMPROW>(row + 1);
    while (cinfo.output_scanline < cinfo.output_height && !f->cut)
        jpeg_read_scanlines(&cinfo, row, 1);
    if (!f->cut)
        jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    return f->cut ? -2 : 0;
}

// image_from_bytes for a JPEG file.
static int load_jpeg(const uint8_t* data, int64_t n, const char* name, int64_t first_num,
                     image_stamp* out, char* msg, int64_t cap)
{
    // on the heap: jmp_buf and the message make it large for a stack frame
    jpeg_fail* f = static_cast<jpeg_fail*>(calloc(1, sizeof(jpeg_fail)));
    if (!f) {
        msg_format(msg, cap, "%s: out of memory", name);
        return image_no_memory;
    }
    jpeg_facts facts{};
    const int rc = jpeg_check(data, n, f, &facts);
    if (rc == -1 || rc == -2) {
        msg_format(msg, cap, "%s is a broken JPEG image: %s", name,
                   rc == -2 ? "the file ends inside the image" : f->text);
        free(f);
        return image_broken;
    }
    free(f);
    if (rc == -3) {
        msg_format(msg, cap, "%s: out of memory", name);
        return image_no_memory;
    }
    if (static_cast<uint64_t>(facts.w) * facts.h > static_cast<uint64_t>(max_image_pixels)) {
        msg_format(msg, cap, "%s is too large an image: %u x %u pixels", name, facts.w, facts.h);
        return image_broken;
    }
    if (facts.components != 1 && facts.components != 3 && facts.components != 4) {
        msg_format(msg, cap,
                   "%s is a broken JPEG image: %d colour components (1, 3 or 4 can be shown)", name,
                   facts.components);
        return image_broken;
    }
    if (facts.precision != 8) {
        msg_format(msg, cap, "%s is a broken JPEG image: %d-bit samples (PDF readers show 8)", name,
                   facts.precision);
        return image_broken;
    }
    image_stamp im{};
    buf* dict = &im.rec[0].dict;
    dict_head(dict, static_cast<int32_t>(facts.w), static_cast<int32_t>(facts.h));
    buf_str(dict, facts.components == 1   ? " /ColorSpace /DeviceGray"
                  : facts.components == 3 ? " /ColorSpace /DeviceRGB"
                                          : " /ColorSpace /DeviceCMYK");
    buf_str(dict, " /BitsPerComponent 8");
    // Adobe's programs write CMYK (and YCCK) JPEG files inverted, and say so
    // with their APP14 marker
    if (facts.components == 4 && facts.adobe)
        buf_str(dict, " /Decode [1 0 1 0 1 0 1 0]");
    buf_str(dict, " /Filter /DCTDecode");
    buf_bytes(&im.rec[0].data, data, static_cast<uint64_t>(n));
    dict_tail(dict, static_cast<uint64_t>(n));
    if (dict->failed || im.rec[0].data.failed) {
        image_free(&im);
        msg_format(msg, cap, "%s: out of memory", name);
        return image_no_memory;
    }
    im.count = 1;
    im.kind = image_jpeg;
    im.first_num = first_num;
    im.px_w = static_cast<int32_t>(facts.w);
    im.px_h = static_cast<int32_t>(facts.h);
    // turned a quarter (orientations 5 to 8), it is shown h wide and w high
    im.orientation = facts.orientation;
    const bool quarter = facts.orientation >= 5;
    im.w = quarter ? facts.h : facts.w;
    im.h = quarter ? facts.w : facts.h;
    const double per_inch = facts.density_unit == 1 ? 1 : facts.density_unit == 2 ? 2.54 : 0;
    im.dpi_x = (quarter ? facts.dy : facts.dx) * per_inch;
    im.dpi_y = (quarter ? facts.dx : facts.dy) * per_inch;
    im.components = facts.components;
    im.bits = 8;
    *out = im;
    return image_ok;
}

// ---- either ----

void image_orient(const image_stamp* im, double m[6])
{
    // (u, v) in the unit square as the file stores the image, v = 1 its
    // first row, to where it shows: x = a u + c v + e, y = b u + d v + f
    static const double turns[9][6] = {
        {1, 0, 0, 1, 0, 0},   // none given
        {1, 0, 0, 1, 0, 0},   // 1: as stored
        {-1, 0, 0, 1, 1, 0},  // 2: mirrored left to right
        {-1, 0, 0, -1, 1, 1}, // 3: turned half round
        {1, 0, 0, -1, 0, 1},  // 4: mirrored top to bottom
        {0, -1, -1, 0, 1, 1}, // 5: mirrored along the diagonal from the top left
        {0, -1, 1, 0, 0, 1},  // 6: to be turned a quarter clockwise
        {0, 1, 1, 0, 0, 0},   // 7: mirrored along the other diagonal
        {0, 1, -1, 0, 1, 0},  // 8: to be turned a quarter anticlockwise
    };
    const int o = im->orientation >= 1 && im->orientation <= 8 ? im->orientation : 0;
    memcpy(m, turns[o], sizeof turns[o]);
}

int image_from_bytes(const uint8_t* data, int64_t n, const char* name, int64_t first_num,
                     image_stamp* out, char* msg, int64_t cap)
{
    *out = image_stamp{};
    if (cap > 0)
        msg[0] = 0;
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && memcmp(data, png_sig, 8) == 0)
        return load_png(data, n, name, first_num, out, msg, cap);
    if (n >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff)
        return load_jpeg(data, n, name, first_num, out, msg, cap);
    msg_format(msg, cap, "%s is not a PNG or JPEG image", name);
    return image_unknown;
}

int image_load(const char* path, int64_t first_num, image_stamp* out, char* msg, int64_t cap)
{
    *out = image_stamp{};
    FILE* fp = fopen(path, "rb");
    if (!fp) {
        msg_format(msg, cap, "cannot open %s: %s", path, strerror(errno));
        return image_unopened;
    }
    buf b{};
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0)
        buf_bytes(&b, chunk, got);
    const int read_error = ferror(fp);
    const int saved = errno;
    fclose(fp);
    if (read_error) {
        buf_free(&b);
        msg_format(msg, cap, "cannot open %s: %s", path, strerror(saved));
        return image_unopened;
    }
    if (b.failed) {
        msg_format(msg, cap, "%s: out of memory", path);
        return image_no_memory;
    }
    const int rc =
        image_from_bytes(b.data, static_cast<int64_t>(b.len), path, first_num, out, msg, cap);
    buf_free(&b);
    return rc;
}

}  // namespace vellix
