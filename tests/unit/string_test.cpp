// The bounded formatter: conversions, flags, widths, length modifiers and
// truncation.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "util.h"

namespace {

// No format attribute here: the table holds deliberately odd formats.
std::string fmt(const char *f, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, fw_strlen(buf)) << f;
    return buf;
}

// Passes buffer and size through unchanged, so truncation, size zero and a null buffer can be
// tested.
int fmt_n(char *buf, size_t size, const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    return n;
}

// Each format may consume just one int, since a single value is passed.
struct int_case {
    const char *format;
    int value;
    const char *expect;
};

// Several results differ from standard C. The hh modifier is unsigned even with d, so -1 gives
// 255. The 0x prefix comes before the padding and counts in the width. A minus is no flag: the
// percent sign is dropped and the rest copied, and %lu behaves alike. For %hd, 70000 - 65536 =
// 4464, and 0x18000 keeps 0x8000, which is -32768.
const int_case int_cases[] = {
    {"%d", 0, "0"},
    {"%d", 123, "123"},
    {"%i", -7, "-7"},
    {"%d", (int)0x80000000, "-2147483648"},
    {"%5d", -42, "  -42"},
    {"%05d", -42, "-0042"},
    {"%3d", 12345, "12345"},
    {"%10d", 1, "         1"},
    {"%u", -42, "4294967254"},
    {"%o", 8, "10"},
    {"%o", -1, "37777777777"},
    {"%#o", 8, "010"},
    {"%#o", 0, "00"},
    {"%x", 0, "0"},
    {"%x", 0xDEAD, "dead"},
    {"%X", 0xDEAD, "DEAD"},
    {"%08x", 0xDEAD, "0000dead"},
    {"%p", 0x1234abcd, "1234abcd"},
    {"%#x", 255, "0xff"},
    {"%#X", 255, "0xFF"},
    {"%#x", 0, "0x0"},
    {"%#8x", 255, "0x    ff"},
    {"%#08x", 255, "0x0000ff"},
    {"%hd", 70000, "4464"},
    {"%hd", 0x18000, "-32768"},
    {"%hu", -1, "65535"},
    {"%hx", 0x12345678, "5678"},
    {"%hhd", -1, "255"},
    {"%hhu", 0x1234, "52"},
    {"%hhx", 0xABC, "bc"},
    {"%c", 0x141, "A"},
    {"%5c", 'z', "z"},
    {"%-5d", 42, "-5d"},
    {"%lu", 42, "lu"},
    {"[%d%%]", 50, "[50%]"},
    {"a%db", 7, "a7b"},
};

TEST(Formatter, IntegerConversions) {
    for (const auto &c : int_cases) EXPECT_EQ(fmt(c.format, c.value), c.expect) << c.format;
}

// Text is padded on the right, with spaces even under the zero flag, and a width never shortens
// it.
TEST(Formatter, Strings) {
    EXPECT_EQ(fmt("%5s|", "ab"), "ab   |");
    EXPECT_EQ(fmt("%3s", "abcdef"), "abcdef");
    EXPECT_EQ(fmt("%05s", "ab"), "ab   ");
    EXPECT_EQ(fmt("%s-%s", "", "x"), "-x");
    EXPECT_EQ(fmt("%s", (const char *)nullptr), "(null)");
    EXPECT_EQ(fmt("plain text"), "plain text");
}

TEST(Formatter, StarWidth) {
    EXPECT_EQ(fmt("%*d", 6, 42), "    42");
    EXPECT_EQ(fmt("%0*d", 4, 7), "0007");
    EXPECT_EQ(fmt("%*d", 0, 42), "42");
    // A negative width counts as no width; it does not select left alignment.
    EXPECT_EQ(fmt("%*d", -5, 42), "42");
    EXPECT_EQ(fmt("%*s|", 4, "a"), "a   |");
}

TEST(Formatter, FlagsAndWidthResetAtEachPercent) {
    // The last two arguments are equal: with h only the low 16 bits of 0x10001 remain, and the
    // next %d must print the full value again.
    EXPECT_EQ(fmt("%08x %x %hd %d", 1, 2, 0x10001, 0x10001), "00000001 2 1 65537");
}

TEST(Formatter, FormatEndingInsideSpecification) {
    // Output ends at the terminator, and the unfinished specification adds nothing.
    EXPECT_EQ(fmt("ab%"), "ab");
    EXPECT_EQ(fmt("ab%08"), "ab");
}

TEST(Formatter, TruncationStoresNulAndReturnsFullLength) {
    char buf[8];
    memset(buf, 'Q', sizeof buf);
    EXPECT_EQ(fmt_n(buf, 8, "%d", 1234567890), 10);
    EXPECT_STREQ(buf, "1234567");

    char big[16];
    memset(big, 'Q', sizeof big);
    // The number takes ten characters, prefix, six spaces and two digits; with the bar and "tail"
    // that makes 15. Size 6 leaves room for five characters and the NUL.
    EXPECT_EQ(fmt_n(big, 6, "%#10x|%s", 0xab, "tail"), 15);
    EXPECT_STREQ(big, "0x   ");
    EXPECT_EQ(big[6], 'Q');  // nothing past size
}

TEST(Formatter, ExactFit) {
    char buf[4];
    EXPECT_EQ(fmt_n(buf, 4, "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    // One byte less costs the last character, because the NUL has to fit within the size.
    EXPECT_EQ(fmt_n(buf, 3, "abc"), 3);
    EXPECT_STREQ(buf, "ab");
}

TEST(Formatter, SizeZeroAndOne) {
    char buf[4] = {'x', 'y', 'z', 'w'};
    // With size zero not even a NUL is stored, so a null buffer is allowed. With size one only the
    // NUL is stored. The full length is returned either way.
    EXPECT_EQ(fmt_n(buf, 0, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(fmt_n(nullptr, 0, "%s", "hello"), 5);
    EXPECT_EQ(fmt_n(buf, 1, "%d", 12345), 5);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'y');
}

TEST(Formatter, SnprintfVariadic) {
    char buf[32];
    EXPECT_EQ(snprintf(buf, sizeof buf, "v%s %u/%u", "1.9", 3u, 4u), 8);
    EXPECT_STREQ(buf, "v1.9 3/4");
}

}  // namespace
