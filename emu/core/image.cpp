/*
 * Turns the bytes of an ELF file into flash segments and two symbol maps, then answers address and
 * name queries from them. Loading reads the file and passes it to the parser, which checks each
 * table against the file size before copying from it, and ends by requiring a plausible vector
 * table in the collected segments. The queries use only the stored copies, so the file's bytes
 * need not outlive parsing.
 */
#include "core/image.h"

#include <elf.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include "core/cpu.h"
#include "core/files.h"

namespace emu {

namespace {

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

std::string Image::load(const std::string &path, uint32_t flash_size) {
    std::string bytes;
    if (std::string e = read_file(path, "image", bytes); !e.empty()) return e;
    return parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), path, flash_size);
}

std::string Image::parse(const uint8_t *d, size_t size, const std::string &path, uint32_t flash_size) {
    *this = Image{};
    // The checks run in a lambda so that each early return reaches one exit below, which empties a
    // half-filled image and puts the path before the message.
    std::string e = [&]() -> std::string {
        if (size < sizeof(Elf32_Ehdr) || std::memcmp(d, ELFMAG, SELFMAG) != 0) return "not an ELF file";
        Elf32_Ehdr eh;
        std::memcpy(&eh, d, sizeof eh);
        if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
            return "not a 32-bit little-endian ARM ELF file";
        // Subtracting from `size` instead of adding `off + len` keeps a huge offset or length from
        // wrapping round and passing.
        auto in = [&](size_t off, size_t len) { return off <= size && len <= size - off; };
        if (eh.e_phnum && eh.e_phentsize != sizeof(Elf32_Phdr)) return "program headers of an unknown size";
        if (!in(eh.e_phoff, size_t(eh.e_phnum) * sizeof(Elf32_Phdr))) return "truncated program headers";
        for (size_t i = 0; i < eh.e_phnum; i++) {
            Elf32_Phdr ph;
            // Headers are copied out because their offsets come from the file and need not be
            // aligned for the struct.
            std::memcpy(&ph, d + eh.e_phoff + i * sizeof ph, sizeof ph);
            // A segment without file bytes, such as zero-initialised data, has nothing to place in
            // flash.
            if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
            if (!in(ph.p_offset, ph.p_filesz)) return "truncated segment";
            // The physical address counts, since initialised data is stored in flash though it
            // runs from RAM. The size test must precede the subtraction, which would otherwise
            // wrap. With 64 KB of flash, a segment of 0x100 bytes may start no higher than offset
            // 0xFF00.
            if (ph.p_paddr < Cpu::FLASH_BASE || ph.p_filesz > flash_size ||
                ph.p_paddr - Cpu::FLASH_BASE > flash_size - ph.p_filesz)
                return "segment at " + hex32(ph.p_paddr) + " (" + std::to_string(ph.p_filesz) + " bytes) lies outside the " +
                       std::to_string(flash_size / 1024) + " KB flash";
            segments.push_back({ph.p_paddr, std::vector<uint8_t>(d + ph.p_offset, d + ph.p_offset + ph.p_filesz)});
        }
        // Symbols are a help (statistics, names in reports): a section table
        // that does not fit is ignored, but a name must end inside its table.
        if (eh.e_shnum && eh.e_shentsize == sizeof(Elf32_Shdr) && in(eh.e_shoff, size_t(eh.e_shnum) * sizeof(Elf32_Shdr)))
            for (size_t i = 0; i < eh.e_shnum; i++) {
                Elf32_Shdr sh;
                std::memcpy(&sh, d + eh.e_shoff + i * sizeof sh, sizeof sh);
                if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum) continue;
                Elf32_Shdr strh;
                std::memcpy(&strh, d + eh.e_shoff + sh.sh_link * sizeof strh, sizeof strh);
                if (!in(sh.sh_offset, sh.sh_size) || !in(strh.sh_offset, strh.sh_size)) continue;
                const char *strtab = reinterpret_cast<const char *>(d + strh.sh_offset);
                for (size_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
                    Elf32_Sym s;
                    std::memcpy(&s, d + sh.sh_offset + off, sizeof s);
                    if (s.st_name >= strh.sh_size) continue;
                    const char *nm = strtab + s.st_name;
                    // The search is bounded by what remains of the string table, so a missing
                    // terminator is found without reading past it.
                    const void *nul = std::memchr(nm, 0, strh.sh_size - s.st_name);
                    if (!nul) return "a symbol name runs past the end of its string table";
                    if (!*nm || ELF32_ST_TYPE(s.st_info) == STT_SECTION || ELF32_ST_TYPE(s.st_info) == STT_FILE) continue;
                    std::string name(nm, static_cast<const char *>(nul));
                    // A repeated name keeps its last value here, while `functions` keeps every
                    // name at an address. Bit 0, the Thumb mark, stays in this map but is cleared
                    // in the other: a function symbol of 0x08000101 is filed under 0x08000100.
                    symbols[name] = s.st_value;
                    if (ELF32_ST_TYPE(s.st_info) == STT_FUNC) functions.emplace(s.st_value & ~1u, name);
                }
            }
        // The vector table at the start of flash: an initial SP in RAM and a
        // Thumb reset entry in flash.
        uint32_t sp = 0, entry = 0;
        bool found = false;
        for (const Segment &s : segments)
            if (s.addr == Cpu::FLASH_BASE && s.bytes.size() >= 8) {
                std::memcpy(&sp, s.bytes.data(), 4);
                std::memcpy(&entry, s.bytes.data() + 4, 4);
                found = true;
            }
        // SP may equal the end of RAM because a push decrements it before storing. The entry must
        // have bit 0 set, as this core runs only Thumb code.
        if (!found || sp < Cpu::SRAM_BASE || sp > Cpu::SRAM_BASE + Cpu::SRAM_SIZE || !(entry & 1) ||
            entry < Cpu::FLASH_BASE || entry >= Cpu::FLASH_BASE + flash_size)
            return "no vector table at 0x08000000";
        return "";
    }();
    if (e.empty()) return "";
    *this = Image{};
    return path + ": " + e;
}

// Accepts a plain symbol or "name+offset", the offset in decimal, 0x hex or leading-zero octal:
// "main+0x10" gives the value of main plus 16. Trailing junk or an unknown name returns false and
// leaves `addr` untouched.
bool Image::lookup(const std::string &name, uint32_t &addr) const {
    std::string base = name;
    uint32_t add = 0;
    if (size_t plus = name.find('+'); plus != std::string::npos) {
        base = name.substr(0, plus);
        char *end;
        add = uint32_t(std::strtoul(name.c_str() + plus + 1, &end, 0));
        if (*end) return false;
    }
    auto it = symbols.find(base);
    if (it == symbols.end()) return false;
    addr = it->second + add;
    return true;
}

// Vector slots are weak aliases of handlers: prefer the handler's own name
// over slot names such as IRQ_14 or EXC_usage_fault.
std::string Image::function_at(uint32_t addr) const {
    static const std::regex slot("IRQ_[0-9]+|EXC_(reset|nmi|hard_fault|memory_management_fault|bus_fault|usage_fault|"
                                 "[0-9]+|sv_call|pend_sv|systick)");
    auto [lo, hi] = functions.equal_range(addr & ~1u);
    std::string best;
    for (auto it = lo; it != hi; ++it) {
        bool is_slot = std::regex_match(it->second, slot);
        // A real name replaces a slot name, and among real names the alphabetically first wins, so
        // the answer does not depend on symbol order. IRQ_14, tim_isr and adc_isr at one address
        // give adc_isr.
        if (best.empty() || (!is_slot && std::regex_match(best, slot)) || (!is_slot && it->second < best && !std::regex_match(best, slot)))
            best = it->second;
    }
    // With no function starting exactly here, the address itself serves as the name, in eight hex
    // digits.
    if (best.empty()) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", addr & ~1u);
        best = buf;
    }
    return best;
}

const Image::Segment *Image::segment_in(uint32_t lo, uint32_t hi) const {
    // The end is computed in 64 bits so that a segment reaching the top of the address space does
    // not wrap to a small number.
    for (const Segment &s : segments)
        if (s.addr < hi && uint64_t(s.addr) + s.bytes.size() > lo) return &s;
    return nullptr;
}

}  // namespace emu
