// PNG files in and out: a picture comes back as it was written, and files
// that are not pictures, or pictures too big to hold, are refused with one
// line instead of taking the emulator down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "world/picture.h"

using namespace emu;

namespace {

uint32_t crc32(const std::string &s) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320 : c >> 1;
    }
    return ~c;
}

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

std::string chunk(const std::string &type, const std::string &data) {
    return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
}

// A PNG that declares the size in its header; its image data is a stub.
std::string png_declaring(uint32_t w, uint32_t h) {
    std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00", 4)) +
           chunk("IEND", "");
}

struct PictureTest : ::testing::Test {
    std::string path(const std::string &name) { return ::testing::TempDir() + "picture_test_" + std::to_string(getpid()) + name; }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

TEST_F(PictureTest, WrittenPictureReadsBack) {
    Picture p(5, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 5; x++) p.row(y)[x] = uint32_t(x * 0x330000 + y * 0x005500 + 0x11);
    std::string f = path("ok.png");
    ASSERT_EQ(save_png(p, f), "");
    Picture q;
    ASSERT_EQ(load_png(f, q), "");
    EXPECT_EQ(q.width, 5);
    EXPECT_EQ(q.height, 3);
    EXPECT_EQ(q.px, p.px);
    std::remove(f.c_str());
}

// Each refused with one line naming the file, the picture left as it was.
TEST_F(PictureTest, BadFilesRefusedWithOneLine) {
    const std::string good = png_declaring(2, 2);
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"huge", png_declaring(1000000, 1000000), "exceeds user limit in IHDR)"},
        {"wide", png_declaring(MAX_PICTURE_SIDE + 1, 1), "exceeds user limit in IHDR)"},
        {"too_many_pixels", png_declaring(MAX_PICTURE_SIDE, MAX_PICTURE_SIDE),
         "16384 x 16384 pixels, more than the 16777216 a picture may have"},
        {"zero_width", png_declaring(0, 10), "broken PNG file"},
        {"cut", good.substr(0, 20), "broken PNG file"},
        {"no_image_data", good, "broken PNG file"},
        {"text", "not a picture at all", "not a PNG file"},
        {"empty", "", "not a PNG file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = write(c.name, c.bytes);
        Picture p(1, 1, 0x123456);
        std::string e = load_png(f, p);
        EXPECT_EQ(e.rfind(f + ": ", 0), 0u) << e;
        EXPECT_NE(e.find(c.message), std::string::npos) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
        EXPECT_EQ(p.width, 1);
        EXPECT_EQ(p.px[0], 0x123456u);
        std::remove(f.c_str());
    }
    Picture p;
    EXPECT_EQ(load_png(path("missing.png"), p), path("missing.png") + ": cannot read the picture (no such file or directory)");
}

// A picture that cannot be written says so in one line: no folder, or a
// device that takes nothing.
TEST_F(PictureTest, UnwritablePlacesRefusedWithOneLine) {
    Picture p(64, 64, 0x808080);
    EXPECT_EQ(save_png(p, "/nonexistent/x.png"), "/nonexistent/x.png: cannot write the picture (no such file or directory)");
    if (access("/dev/full", W_OK) == 0) {
        std::string e = save_png(p, "/dev/full");
        EXPECT_EQ(e.rfind("/dev/full: cannot write the picture (", 0), 0u) << e;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }
}

}  // namespace
