// The 8x8 glyph table of the overlay text.
#pragma once
#include <cstdint>

// Glyphs for character codes 32 to 127: glyph of code c at (c - 32) * 8,
// eight bytes top row first, bit 7 the leftmost pixel.
constexpr unsigned FONT_FIRST = 32;
constexpr unsigned FONT_GLYPHS = 96;
extern const uint8_t font[FONT_GLYPHS * 8];
