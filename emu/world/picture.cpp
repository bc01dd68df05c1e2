/*
 * Draws into and converts pictures held as rows of 0xRRGGBB words. Picture::fill is the clipped
 * rectangle from which test_card builds its grid and draw_text its letters, so both may run past
 * the borders. load_png and save_png hand libpng the same two callbacks, which leave the reason in
 * a std::string of the caller and jump back to its setjmp; both return an empty string on success.
 * scaled picks source pixels by index and does no blending.
 */
#include "world/picture.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "core/files.h"

namespace emu {

void Picture::fill(int x0, int y0, int x1, int y1, uint32_t c) {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, width), y1 = std::min(y1, height);
    // A rectangle wholly to the right of the picture has x0 above x1 after clipping: 20 to 30 on a
    // width of 16 becomes 20 to 16. The max turns that into an empty range; without it std::fill
    // would start beyond its own end.
    for (int y = y0; y < y1; y++) std::fill(row(y) + x0, row(y) + std::max(x0, x1), c);
}

Picture test_card(int width, int height) {
    // 75% colour bars; the last one dark grey instead of black.
    static constexpr uint32_t bars[8] = {0xBFBFBF, 0xBFBF00, 0x00BFBF, 0x00BF00,
                                         0xBF00BF, 0xBF0000, 0x0000BF, 0x303030};
    Picture p(width, height);
    for (int x = 0; x < width; x++) {
        // A width of 640 gives bars of 80 pixels: x = 79 makes 632 / 640 = 0, and x = 80 makes 1.
        uint32_t c = bars[std::min(7, x * 8 / std::max(1, width))];
        for (int y = 0; y < height; y++) p.row(y)[x] = c;
    }
    const uint32_t minor = 0x606060, major = 0xE0E0E0;
    // Horizontal lines two rows thick, so both fields of an interlaced picture show them.
    for (int y = 0; y < height; y += 16) p.fill(0, y, width, y + 2, y % 64 ? minor : major);
    // Drawn after the horizontal lines, so the vertical line's colour wins at a crossing; the
    // border and the cross that follow go over both.
    for (int x = 0; x < width; x += 16) p.fill(x, 0, x + 1, height, x % 64 ? minor : major);
    p.fill(0, 0, width, 2, major), p.fill(0, height - 2, width, height, major);
    p.fill(0, 0, 2, height, major), p.fill(width - 2, 0, width, height, major);
    p.fill(width / 2 - 1, height / 2 - 24, width / 2 + 1, height / 2 + 24, major);
    p.fill(width / 2 - 24, height / 2 - 1, width / 2 + 24, height / 2 + 1, major);
    return p;
}

namespace {

// libpng's errors end in a longjmp; the message, and the warning before it
// that often says why, are kept for one line of ours.
void png_fail(png_structp png, png_const_charp msg) {
    if (auto *why = static_cast<std::string *>(png_get_error_ptr(png)))
        *why = std::string(msg ? msg : "error") + (why->empty() ? "" : ": " + *why);
    // libpng does not allow an error handler to return. The string temporaries above are already
    // gone here, so the jump skips no destructor.
    png_longjmp(png, 1);
}
void png_quiet(png_structp png, png_const_charp msg) {
    // Assigned, not appended, so an error message carries only the last warning before it.
    if (auto *why = static_cast<std::string *>(png_get_error_ptr(png))) *why = msg ? msg : "";
}

}  // namespace

std::string load_png(const std::string &path, Picture &out) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return path + ": cannot read the picture (" + errno_text(errno) + ")";
    png_byte sig[8];
    if (std::fread(sig, 1, 8, fp) != 8 || png_sig_cmp(sig, 0, 8)) {
        std::fclose(fp);
        return path + ": not a PNG file";
    }
    std::string why;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &why, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // These vectors and why are declared ahead of setjmp because longjmp runs no destructors; this
    // way the ordinary return destroys them.
    std::vector<png_byte> data;
    std::vector<png_bytep> rows;
    // setjmp gives 0 when first called and non-zero when png_fail jumps back, so this block cleans
    // up both after a failed creation and after an error in the libpng calls below. The null tests
    // come first because png_jmpbuf needs a valid png.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return path + ": broken PNG file" + (why.empty() ? "" : " (" + why + ")");
    }
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    // A side over the limit makes png_read_info fail, so it is reported as a broken file with
    // libpng's reason.
    png_set_user_limits(png, MAX_PICTURE_SIDE, MAX_PICTURE_SIDE);
    png_read_info(png, info);
    uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // Both sides can be within their limit and the product still too large: 16384 x 1025 is
    // 16,793,600 pixels against 16,777,216 allowed.
    if (uint64_t(w) * h > MAX_PICTURE_PIXELS) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return path + ": " + std::to_string(w) + " x " + std::to_string(h) + " pixels, more than the " +
               std::to_string(MAX_PICTURE_PIXELS) + " a picture may have";
    }
    // Everything to 8-bit RGB.
    png_set_expand(png);
    png_set_strip_16(png);
    // Alpha is dropped, not blended: a transparent pixel shows the colour stored under it.
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_packing(png);
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row size counts the conversions above only after png_read_update_info. The test below
    // makes sure of the three bytes per pixel that the copy loop reads.
    size_t stride = png_get_rowbytes(png, info);
    if (w == 0 || h == 0 || stride < size_t(w) * 3) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return path + ": empty picture";
    }
    // Sized once before the row pointers are taken, since a later resize could move the block from
    // under them.
    data.resize(stride * h);
    for (uint32_t y = 0; y < h; y++) rows.push_back(data.data() + stride * y);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    // out is first touched here, so a failed load leaves the caller's picture as it was.
    out = Picture(int(w), int(h));
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const png_byte *s = rows[y] + 3 * size_t(x);
            out.row(int(y))[x] = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
        }
    return "";
}

std::string save_png(const Picture &p, const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) return path + ": cannot write the picture (" + errno_text(errno) + ")";
    std::string why;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &why, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // The max keeps a negative width from becoming a huge size. A picture with no pixels gets as
    // far as png_set_IHDR, which refuses it through png_fail.
    std::vector<png_byte> row(size_t(std::max(p.width, 0)) * 3);
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        // errno means something only if the stream itself failed, and it is read before fclose can
        // change it. Otherwise libpng's own reason is used.
        int err = std::ferror(fp) ? errno : 0;
        std::fclose(fp);
        return path + ": cannot write the picture (" + (err ? errno_text(err) : why.empty() ? "PNG encoding failed" : why) + ")";
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, uint32_t(p.width), uint32_t(p.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++) {
            uint32_t c = p.row(y)[x];
            row[3 * size_t(x)] = png_byte(c >> 16), row[3 * size_t(x) + 1] = png_byte(c >> 8), row[3 * size_t(x) + 2] = png_byte(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may meet a full disk only now, so the flush is part of the result. The first
    // error is the one reported: fclose replaces err only if all went well before it.
    bool ok = std::fflush(fp) == 0 && !std::ferror(fp);
    int err = errno;
    if (std::fclose(fp) != 0 && ok) ok = false, err = errno;
    return ok ? "" : path + ": cannot write the picture (" + errno_text(err) + ")";
}

Picture scaled(const Picture &p, int width, int height) {
    Picture out(width, height);
    if (p.width <= 0 || p.height <= 0) return out;
    std::vector<int> xs(size_t(std::max(width, 0)));
    // The source column for each output column, worked out once for all rows. From 4 to 8 pixels
    // it is 0 0 1 1 2 2 3 3, from 8 to 4 it is 0 2 4 6. The 64-bit product cannot overflow.
    for (int x = 0; x < width; x++) xs[size_t(x)] = int(int64_t(x) * p.width / width);
    for (int y = 0; y < height; y++) {
        const uint32_t *s = p.row(int(int64_t(y) * p.height / height));
        for (int x = 0; x < width; x++) out.row(y)[x] = s[xs[size_t(x)]];
    }
    return out;
}

namespace {

// 3x5 glyphs, five rows of three bits (bit 2 left), top row first.
struct Glyph {
    char c;
    uint8_t rows[5];
};
constexpr Glyph FONT[] = {
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {3, 4, 4, 4, 3}}, {'D', {6, 5, 5, 5, 6}},
    {'E', {7, 4, 6, 4, 7}}, {'F', {7, 4, 6, 4, 4}}, {'G', {3, 4, 5, 5, 3}}, {'H', {5, 5, 7, 5, 5}},
    {'I', {7, 2, 2, 2, 7}}, {'J', {1, 1, 1, 5, 2}}, {'K', {5, 5, 6, 5, 5}}, {'L', {4, 4, 4, 4, 7}},
    {'M', {5, 7, 7, 5, 5}}, {'N', {6, 5, 5, 5, 5}}, {'O', {2, 5, 5, 5, 2}}, {'P', {6, 5, 6, 4, 4}},
    {'Q', {2, 5, 5, 6, 3}}, {'R', {6, 5, 6, 5, 5}}, {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}},
    {'U', {5, 5, 5, 5, 7}}, {'V', {5, 5, 5, 5, 2}}, {'W', {5, 5, 7, 7, 5}}, {'X', {5, 5, 2, 5, 5}},
    {'Y', {5, 5, 2, 2, 2}}, {'Z', {7, 1, 2, 4, 7}}, {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}},
    {'2', {6, 1, 2, 4, 7}}, {'3', {6, 1, 2, 1, 6}}, {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 6, 1, 6}},
    {'6', {3, 4, 7, 5, 7}}, {'7', {7, 1, 2, 2, 2}}, {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 6}},
    {'.', {0, 0, 0, 0, 2}}, {'=', {0, 7, 0, 7, 0}}, {'-', {0, 0, 7, 0, 0}}, {':', {0, 2, 0, 2, 0}},
    {'/', {1, 1, 2, 4, 4}}, {'?', {6, 1, 2, 0, 2}}, {'(', {1, 2, 2, 2, 1}}, {')', {4, 2, 2, 2, 4}},
};

const Glyph *glyph(char c) {
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7F.
    c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph &g : FONT)
        if (g.c == c) return &g;
    return nullptr;
}

}  // namespace

int draw_text(Picture &p, int x, int y, int scale, const std::string &text, uint32_t colour) {
    for (char c : text) {
        if (const Glyph *g = glyph(c))
            for (int r = 0; r < 5; r++)
                for (int b = 0; b < 3; b++)
                    if (g->rows[r] >> (2 - b) & 1)
                        p.fill(x + b * scale, y + r * scale, x + (b + 1) * scale, y + (r + 1) * scale, colour);
        // Outside the glyph test, so an unknown character still takes its cell and the result
        // agrees with text_width: two characters at scale 2 from x = 10 return 26.
        x += 4 * scale;
    }
    return x;
}

}  // namespace emu
