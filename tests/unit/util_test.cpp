// Memory and string routines, character tests, strtol and the CRC-16.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "util.h"

namespace {

TEST(Memory, SetCopyMove) {
    unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Only the low byte of the fill value counts, so 0x1AB stores 0xAB; the neighbours 1 and 5
    // must stay.
    EXPECT_EQ(memset(b + 1, 0x1AB, 3), b + 1);
    const unsigned char set[8] = {1, 0xAB, 0xAB, 0xAB, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(b, set, 8));

    unsigned char d[8] = {};
    EXPECT_EQ(memcpy(d, set, 0), d);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(memcpy(d, set, 8), d);
    EXPECT_EQ(0, std::memcmp(d, set, 8));
}

TEST(Memory, MoveOverlapsBothWays) {
    char a[] = "abcdefgh";
    EXPECT_EQ(memmove(a + 2, a, 5), a + 2);  // dest above src: copies backwards
    EXPECT_STREQ(a, "ababcdeh");
    char b[] = "abcdefgh";
    // With dest below src the copy must run forwards: "cdefg" lands on the first five bytes and
    // the old tail "fgh" remains.
    EXPECT_EQ(memmove(b, b + 2, 5), b);
    EXPECT_STREQ(b, "cdefgfgh");
}

TEST(Strings, LengthCopyCompare) {
    EXPECT_EQ(strlen(""), 0u);
    EXPECT_EQ(strlen("abc"), 3u);
    EXPECT_EQ(strnlen("abcdef", 4), 4u);
    EXPECT_EQ(strnlen("ab", 4), 2u);

    char buf[8];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(strcpy(buf, "hi"), buf);
    // Four bytes are compared to show that the terminator is written and the 'x' after it is
    // untouched.
    EXPECT_EQ(0, std::memcmp(buf, "hi\0x", 4));

    EXPECT_EQ(strcmp("abc", "abc"), 0);
    EXPECT_LT(strcmp("abc", "abd"), 0);
    EXPECT_GT(strcmp("abc", "ab"), 0);
    // The exact difference is expected, 254; signed characters would give -1 - 1 = -2.
    EXPECT_EQ(strcmp("a\xff", "a\x01"), 0xff - 0x01);  // unsigned compare
    EXPECT_EQ(strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(strncmp("abcX", "abcY", 4), 'X' - 'Y');
    EXPECT_EQ(strncmp("x", "y", 0), 0);
}

TEST(Strings, Strrchr) {
    const char *s = "a/b/c";
    EXPECT_EQ(strrchr(s, '/'), s + 3);
    EXPECT_EQ(strrchr(s, 'a'), s);
    EXPECT_EQ(strrchr(s, 'z'), nullptr);
    // Searching for the terminator yields null here, whereas standard C returns a pointer to it.
    EXPECT_EQ(strrchr(s, 0), nullptr);
}

TEST(CharTests, TolowerIsspace) {
    for (int c = -1; c < 256; c++) {
        EXPECT_EQ(tolower(c), (c >= 'A' && c <= 'Z') ? c + 32 : c) << c;
        EXPECT_EQ(isspace(c), (c == ' ' || (c >= 9 && c <= 13)) ? 1 : 0) << c;
    }
}

struct strtol_case {
    const char *s;
    int base;
    long value;
    int end;  // offset of endptr
};

// Base 0 takes a leading 0 as octal but knows no 0x prefix: "0x1f" stops at the x with value 0,
// and "019" stops at the 9 with value 1. Results are 32 bits wide and sign-extended, so 4294967295
// reads as -1 even where long has 64 bits.
const strtol_case strtol_cases[] = {
    {"  -12ab", 10, -12, 5},
    {"  -12ab", 16, -0x12AB, 7},
    {"0x1f", 16, 31, 4},
    {"0X1F", 16, 31, 4},
    {"0x1f", 0, 0, 1},
    {"0x1f", 10, 0, 1},
    {"017", 0, 15, 3},
    {"019", 0, 1, 2},
    {"17", 8, 15, 2},
    {"+42x", 10, 42, 3},
    {"\t\n 7", 10, 7, 4},
    {"zz", 36, 35 * 36 + 35, 2},
    {"1.9", 10, 1, 1},
    {"9", 0, 9, 1},
    // no digits: endptr after white space, sign and prefix
    {"  -x", 10, 0, 3},
    {"", 10, 0, 0},
    {"0x", 16, 0, 2},
    // 32-bit arithmetic that wraps
    {"4294967295", 10, -1, 10},
    {"4294967296", 10, 0, 10},
    {"2147483648", 10, -2147483647L - 1, 10},
    {"-1", 10, -1, 2},
};

TEST(Strtol, Cases) {
    for (const auto &c : strtol_cases) {
        char *end = nullptr;
        EXPECT_EQ(strtol(c.s, &end, c.base), c.value) << '"' << c.s << "\" base " << c.base;
        EXPECT_EQ(end - c.s, c.end) << '"' << c.s << "\" base " << c.base;
    }
    EXPECT_EQ(strtol("123", nullptr, 10), 123);
}

TEST(Crc16, CheckValues) {
    const char *s = "123456789";
    // The seed is the caller's choice and no final XOR is applied, so an empty buffer returns the
    // seed unchanged.
    EXPECT_EQ(crc16_ccitt(s, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(crc16_ccitt(s, 9, 0), 0x31C3);
    EXPECT_EQ(crc16_ccitt(s, 0, 0x1234), 0x1234);
}

TEST(Crc16, ContinuesAcrossBuffers) {
    const char *s = "123456789";
    // The CRC of the first four bytes seeds the last five, and the result must equal the one-pass
    // value.
    EXPECT_EQ(crc16_ccitt(s + 4, 5, crc16_ccitt(s, 4, 0xFFFF)), 0x29B1);
}

TEST(Crc16, MatchesBitwiseDefinition) {
    unsigned char buf[256];
    // As 37 is odd, i * 37 + 11 modulo 256 takes each byte value exactly once.
    for (int i = 0; i < 256; i++) buf[i] = (unsigned char)(i * 37 + 11);
    uint16_t ref = 0xFFFF;
    for (unsigned char b : buf) {
        ref ^= (uint16_t)(b << 8);
        // Most significant bit first: a 1 shifted out of bit 15 subtracts the polynomial 0x1021,
        // so 0x8000 becomes 0x1021 and 0x4000 becomes 0x8000.
        for (int k = 0; k < 8; k++) ref = (uint16_t)((ref & 0x8000) ? (ref << 1) ^ 0x1021 : ref << 1);
    }
    EXPECT_EQ(crc16_ccitt(buf, sizeof buf, 0xFFFF), ref);
}

}  // namespace
