// Fuzz target: the emulator's ELF loader.
//
// The first byte picks the input's form: the ELF file itself, or changes to
// a small well-formed image (one that loads: a vector table segment, a
// second segment, a symbol table and its names) given as (offset, value)
// byte patches and a cut of the file's length, which reach the headers'
// every field.  A refused image gets one line naming the file and leaves the
// image empty; an accepted one holds exactly the file's loadable segments,
// inside the flash, with the vector table the loader promises, and symbol
// names that are whole strings of the file.
#define FUZZ_TARGET "elf_fuzz"
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu_fuzz.h"
#include "core/image.h"

namespace {

constexpr uint32_t FLASH = 0x08000000, FLASH_SIZE = 0x10000, RAM = 0x20000000, RAM_SIZE = 0x5000;

template <class T> void put(std::string &f, size_t at, const T &v) {
    if (f.size() < at + sizeof v) f.resize(at + sizeof v);
    std::memcpy(f.data() + at, &v, sizeof v);
}

// Header, two program headers, the segments, the symbols, four section
// headers (null, symtab, strtab, and a stray one) and, last in the file, the
// names.
std::string template_elf() {
    std::string f;
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32, eh.e_ident[EI_DATA] = ELFDATA2LSB, eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC, eh.e_machine = EM_ARM, eh.e_version = EV_CURRENT, eh.e_entry = FLASH + 0x41;
    eh.e_phoff = sizeof eh, eh.e_phentsize = sizeof(Elf32_Phdr), eh.e_phnum = 2;
    eh.e_ehsize = sizeof eh, eh.e_shentsize = sizeof(Elf32_Shdr), eh.e_shnum = 4;
    const uint32_t seg0 = 0x80, seg1 = 0xC0, syms = 0xE0, shdrs = 0x130, names = 0x1D0;
    eh.e_shoff = shdrs;
    f.resize(names);
    put(f, 0, eh);
    Elf32_Phdr p0{PT_LOAD, seg0, FLASH, FLASH, 0x40, 0x40, PF_R | PF_X, 4};
    Elf32_Phdr p1{PT_LOAD, seg1, RAM, FLASH + 0x40, 0x20, 0x20, PF_R | PF_W, 4};
    put(f, eh.e_phoff, p0);
    put(f, eh.e_phoff + sizeof p0, p1);
    for (uint32_t i = 8; i < 0x60; i++) f[seg0 + i] = char(i);
    put(f, seg0, RAM + RAM_SIZE);    // initial SP
    put(f, seg0 + 4, FLASH + 0x41);  // reset entry (Thumb)
    const char strtab[] = "\0main\0font\0IRQ_14\0handler";
    const Elf32_Sym symbols[] = {
        {},
        {1, FLASH + 0x41, 0, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1},
        {6, FLASH + 0x10, 8, ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT), 0, 1},
        {11, FLASH + 0x51, 0, ELF32_ST_INFO(STB_WEAK, STT_FUNC), 0, 1},
        {18, FLASH + 0x51, 0, ELF32_ST_INFO(STB_GLOBAL, STT_FUNC), 0, 1},
    };
    for (size_t i = 0; i < sizeof symbols / sizeof symbols[0]; i++) put(f, syms + i * sizeof(Elf32_Sym), symbols[i]);
    Elf32_Shdr sh[4]{};
    sh[1] = {0, SHT_SYMTAB, 0, 0, syms, uint32_t(sizeof symbols), 2, 1, 4, sizeof(Elf32_Sym)};
    sh[2] = {0, SHT_STRTAB, 0, 0, names, uint32_t(sizeof strtab), 0, 0, 1, 0};
    sh[3] = {0, SHT_PROGBITS, SHF_ALLOC, FLASH, seg0, 0x40, 0, 0, 4, 0};
    for (int i = 0; i < 4; i++) put(f, shdrs + size_t(i) * sizeof(Elf32_Shdr), sh[i]);
    f.append(strtab, sizeof strtab);
    return f;
}

template <class T> bool get(const std::string &f, size_t at, T &v) {
    if (at > f.size() || sizeof v > f.size() - at) return false;
    std::memcpy(&v, f.data() + at, sizeof v);
    return true;
}

// What an accepted image must hold, read from the file here on its own.
void check_accepted(const std::string &f, const emu::Image &img) {
    Elf32_Ehdr eh;
    EMU_CHECK(get(f, 0, eh), "");
    size_t n = 0;
    for (size_t i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        EMU_CHECK(get(f, eh.e_phoff + i * sizeof ph, ph), "");
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        EMU_CHECK(n < img.segments.size(), "a loadable segment is missing");
        const emu::Image::Segment &s = img.segments[n++];
        EMU_CHECK(s.addr == ph.p_paddr, "");
        EMU_CHECK(s.bytes.size() == ph.p_filesz, "");
        EMU_CHECK(std::memcmp(s.bytes.data(), f.data() + ph.p_offset, ph.p_filesz) == 0, "segment bytes differ");
        EMU_CHECK(s.addr >= FLASH && uint64_t(s.addr) + s.bytes.size() <= uint64_t(FLASH) + FLASH_SIZE, "outside flash");
    }
    EMU_CHECK(n == img.segments.size(), "a segment the file does not have");
    bool vectors = false;
    for (const auto &s : img.segments)
        if (s.addr == FLASH && s.bytes.size() >= 8) {
            uint32_t sp, entry;
            std::memcpy(&sp, s.bytes.data(), 4);
            std::memcpy(&entry, s.bytes.data() + 4, 4);
            vectors = sp >= RAM && sp <= RAM + RAM_SIZE && (entry & 1) && entry >= FLASH && entry < FLASH + FLASH_SIZE;
        }
    EMU_CHECK(vectors, "accepted without a vector table");
    for (const auto &[name, value] : img.symbols) {
        EMU_CHECK(!name.empty() && name.find('\0') == std::string::npos, name);
        EMU_CHECK(f.find(name + '\0') != std::string::npos, "a name that is not a string of the file: " + name);
        uint32_t v = 0;  // (a '+' in a name means an offset to lookup)
        EMU_CHECK(name.find('+') != std::string::npos || (img.lookup(name, v) && v == value), name);
    }
    for (const auto &[addr, name] : img.functions) {
        EMU_CHECK((addr & 1) == 0 && img.symbols.count(name), name);
        EMU_CHECK(!img.function_at(addr).empty(), name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string f;
    if (data[0] & 1) {
        f.assign(reinterpret_cast<const char *>(data + 1), size - 1);
    } else {
        static const std::string base = template_elf();
        f = base;
        size_t i = 1;
        if (size >= 3 && (data[0] & 2)) {  // a cut
            f.resize(std::min<size_t>(f.size(), size_t(data[1]) | size_t(data[2]) << 8));
            i = 3;
        }
        for (; i + 3 <= size; i += 3) {
            size_t at = size_t(data[i]) | size_t(data[i + 1]) << 8;
            if (at < f.size()) f[at] = char(data[i + 2]);
        }
    }
    // Exactly the file's bytes on the heap: a read past its end is caught.
    const std::vector<uint8_t> file(f.begin(), f.end());
    const std::string name = "fuzz.elf";
    emu::Image img;
    std::string e = img.parse(file.data(), file.size(), name);
    if (e.empty()) {
        check_accepted(f, img);
    } else {
        EMU_CHECK(one_line_about(e, name), e);
        EMU_CHECK(img.segments.empty() && img.symbols.empty() && img.functions.empty(), "a refused image kept data");
    }
    // The same file gives the same answer.
    emu::Image again;
    EMU_CHECK(again.parse(file.data(), file.size(), name) == e, "");
    EMU_CHECK(again.symbols == img.symbols && again.segments.size() == img.segments.size(), "");
    return 0;
}
