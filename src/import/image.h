// Image stamps: a PNG or JPEG file made into the PDF objects that draw it,
// for a writer to number and write, once for every page that shows it.
#ifndef VELLIX_IMPORT_IMAGE_H
#define VELLIX_IMPORT_IMAGE_H

#include <cstdint>

#include "support/buf.h"

namespace vellix
{

// The most pixels an image may have (width times height): 8192 x 8192, whose
// decoded samples take at most 512 MiB (16-bit RGBA).
constexpr int64_t max_image_pixels = int64_t{1} << 26;

// One stream object for the writer: it writes "N 0 obj\n", dict, "\nstream\n",
// the bytes of data, "\nendstream\nendobj\n".  The dictionary already holds
// the stream's /Length.  Valid when zeroed.
struct pdf_record {
    buf dict; // the dictionary, "<< ... >>"
    buf data; // the stream's bytes
};

// What the file was.
enum image_kind : int32_t {
    image_none = 0, // nothing loaded
    image_png = 1,
    image_jpeg = 2,
};

// The result of image_load.
enum image_status : int32_t {
    image_ok = 0,
    image_unopened = 1, // the file could not be read
    image_unknown = 2,  // neither a PNG nor a JPEG file
    image_broken = 3,   // a PNG or JPEG file that cannot be used (damaged, truncated, too large)
    image_no_memory = 4,
};

// An image made into PDF objects.  rec[0] is the Image XObject, object
// first_num; rec[1], when count is 2, is its soft mask (its alpha channel or
// tRNS transparency as a DeviceGray image), object first_num + 1, which rec[0]
// names as "/SMask first_num+1 0 R".  The image draws into the unit square, so
// a page shows it with "q a b c d e f cm /Name Do Q".  Valid when zeroed.
struct image_stamp {
    pdf_record rec[2];  // the objects, in number order; owned
    int32_t count;      // records in use: 1, or 2 with a soft mask
    pdf_record icc;     // a PNG's ICC profile (iCCP), object first_num + 2, which rec[0]'s
                        // colour space names as [/ICCBased first_num+2 0 R]; its dict
                        // empty when there is none; owned
    int32_t kind;       // an image_kind
    int64_t first_num;  // the number rec[0] was written for
    int32_t px_w;       // width in pixels
    int32_t px_h;       // height in pixels
    double w;           // natural width in points: one point a pixel (72 dpi), whatever
                        // resolution the file states, since many files state none or a
                        // program's default (72, 96, 300); dpi_x and dpi_y give it to a
                        // caller that prefers it
    double h;           // natural height in points
                        // (w and h as the image is shown: a JPEG whose EXIF orientation
                        // turns it a quarter is shown px_h wide and px_w high)
    int32_t orientation; // the JPEG's EXIF orientation, 1 to 8 (0 or 1: as stored); the
                        // image object keeps the stored pixels, image_orient turns them
    double dpi_x;       // the horizontal resolution the file states; 0 when it states none
    double dpi_y;       // the vertical resolution the file states; 0 when it states none
    int32_t components; // colour components of rec[0]: 1 (grey or palette), 3 (RGB) or 4 (CMYK)
    int32_t bits;       // bits per component of rec[0]: 1, 2, 4, 8 or 16
};

// The object numbers an image takes from its first_num: the image, its soft
// mask, its ICC profile (each may go unused).
constexpr int64_t image_object_numbers = 3;

// Reads the image file at path and makes its objects for the numbers
// first_num, first_num + 1 and first_num + 2 (first_num >= 1).  PNG: every colour type and
// bit depth, interlaced or not; samples are kept at their depth (16 bits stay
// 16), a palette becomes an /Indexed colour space, an alpha channel or a tRNS
// chunk a soft mask (none when every pixel is opaque); the data is Flate
// compressed with PNG predictors; an iCCP profile whose colour space is the
// image's becomes an /ICCBased colour space (gAMA, cHRM, sRGB are ignored).
// JPEG: the file's bytes unchanged as
// /DCTDecode data, after the whole image was decoded once to find damage;
// grey, RGB (YCbCr) and CMYK (YCCK); an Adobe APP14 marker on a 4-component
// image means inverted CMYK, written as /Decode [1 0 1 0 1 0 1 0].
// Returns an image_status; on failure out is left zeroed and msg (cap bytes,
// always NUL-terminated when cap > 0) says why, naming the file by path:
//   "cannot open PATH: REASON"
//   "PATH is not a PNG or JPEG image"
//   "PATH is a broken PNG image: REASON" (likewise JPEG)
//   "PATH is too large an image: W x H pixels"
//   "PATH: out of memory"
int image_load(const char* path, int64_t first_num, image_stamp* out, char* msg, int64_t cap);

// As image_load, from the n bytes at data (read only; the caller keeps them),
// with name standing for the file in messages.
int image_from_bytes(const uint8_t* data, int64_t n, const char* name, int64_t first_num,
                     image_stamp* out, char* msg, int64_t cap);

// The matrix [a b c d e f] that shows im upright: it maps the unit square as
// the image object draws its stored pixels onto the unit square as viewers
// show the photo (its EXIF orientation), to be applied before the matrix
// that places the image's natural size w x h.  The identity but for a JPEG
// with an orientation other than 1.
void image_orient(const image_stamp* im, double m[6]);

// Releases what the image owns and zeroes it.  Safe on a zeroed record.
void image_free(image_stamp* im);

}  // namespace vellix

#endif
