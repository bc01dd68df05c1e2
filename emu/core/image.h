// A firmware image: the loadable segments and the symbols of an ELF file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace emu {

struct Image {
    struct Segment {
        uint32_t addr;
        std::vector<uint8_t> bytes;
    };
    std::vector<Segment> segments;
    std::map<std::string, uint32_t> symbols;
    std::multimap<uint32_t, std::string> functions;  // address (bit 0 clear) -> names
    // Returns "" or a one-line message naming the file; the segments must
    // fit a flash of that size.
    std::string load(const std::string &path, uint32_t flash_size = 64 * 1024);
    // The same from the file's bytes; `name` names it in the message.  On a
    // message the image is left empty.
    std::string parse(const uint8_t *elf, size_t size, const std::string &name, uint32_t flash_size = 64 * 1024);
    bool lookup(const std::string &name, uint32_t &addr) const;
    std::string function_at(uint32_t addr) const;  // the most telling name
    // The first segment with bytes in [lo, hi), or null.
    const Segment *segment_in(uint32_t lo, uint32_t hi) const;
};

}  // namespace emu
