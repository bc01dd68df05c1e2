// Pictures for the live view: 0xRRGGBB pixels, the built-in test card, PNG
// files in and out, and a small block font for the view's own text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;  // row by row, 0xRRGGBB
    Picture() = default;
    Picture(int w, int h, uint32_t fill = 0) : width(w), height(h), px(size_t(w) * size_t(h), fill) {}
    uint32_t *row(int y) { return px.data() + size_t(y) * size_t(width); }
    const uint32_t *row(int y) const { return px.data() + size_t(y) * size_t(width); }
    void fill(int x0, int y0, int x1, int y1, uint32_t c);  // [x0, x1) x [y0, y1), clipped
};

// Colour bars under a grid: thin lines every 16 pixels, bright ones every 64,
// a border and a centre cross.  No pixel is pure black or pure white, so the
// overlay's own black and white always stand out.
Picture test_card(int width, int height);

// The largest picture load_png reads: a side and the pixels in all.
constexpr uint32_t MAX_PICTURE_SIDE = 16384, MAX_PICTURE_PIXELS = 4096u * 4096u;
// Reads an 8-bit or 16-bit PNG of any colour type; "" or a one-line message.
std::string load_png(const std::string &path, Picture &out);
std::string save_png(const Picture &p, const std::string &path);  // "" or a one-line message
// The picture stretched to the size (nearest pixel).
Picture scaled(const Picture &p, int width, int height);

// Text in a 3x5 block font (upper case, digits, a few signs; other
// characters draw as blanks), each font pixel `scale` pixels wide; returns
// the x after the text.  Glyphs advance by 4 font pixels.
int draw_text(Picture &p, int x, int y, int scale, const std::string &text, uint32_t colour);
inline int text_width(const std::string &text, int scale) { return int(text.size()) * 4 * scale; }

}  // namespace emu
