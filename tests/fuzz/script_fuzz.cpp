// Fuzz target: the emulator's script parser (the words of a line, the time,
// every action's arguments), on a board built once.
//
// A refused script gets one line, "FILE:LINE: message", naming a line the
// text has; an accepted one holds one action per line
// that has words, in order, each at the time its line gives, with a
// closure to run.
#define FUZZ_TARGET "script_fuzz"
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "emu_fuzz.h"
#include "frontend/script.h"

namespace {

emu::Board &board() {
    static emu::Image image = [] {
        emu::Image img;
        img.symbols = {{"keymap", 0x20000100}, {"i2c_display", 0x20000200}, {"main", 0x08000101}};
        img.segments.push_back({0x08000000, std::vector<uint8_t>(64, 0)});
        return img;
    }();
    static emu::Board b(image, emu::Board::Options{});
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string file = "fuzz.txt";
    emu::Script s;
    std::string e = s.load(text, file, board());

    // The lines as the parser numbers them.
    std::vector<std::string> lines;
    for (size_t pos = 0;;) {
        size_t nl = text.find('\n', pos);
        lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    if (!e.empty()) {
        EMU_CHECK(e.find('\n') == std::string::npos && e.compare(0, file.size() + 1, file + ":") == 0, e);
        long line = std::strtol(e.c_str() + file.size() + 1, nullptr, 10);
        EMU_CHECK(line >= 1 && size_t(line) <= lines.size(), e);
        EMU_CHECK(e.find(": ", file.size() + 1) != std::string::npos, e);
        return 0;
    }
    size_t n = 0;
    emu::Cycles last = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::vector<std::string> words;
        std::string err;
        EMU_CHECK(emu::Script::split(lines[i], words, err), "accepted a line split refuses");
        if (words.empty()) continue;
        EMU_CHECK(n < s.list().size(), "a line without its action");
        const emu::Action &a = s.list()[n++];
        EMU_CHECK(a.line == int(i + 1), std::to_string(a.line));
        EMU_CHECK(words.size() >= 2 && a.name == words[1], a.name);
        EMU_CHECK(emu::Script::actions().count(a.name) && a.run, a.name);
        double ms = std::strtod(words[0].c_str(), nullptr);
        EMU_CHECK(std::isfinite(ms) && ms >= 0 && a.at == emu::Cycles(ms * 72000.0 + 0.5), words[0]);
        EMU_CHECK(a.at >= last, "time goes backwards");
        last = a.at;
    }
    EMU_CHECK(n == s.list().size(), "an action without its line");
    EMU_CHECK(s.ends() == (n > 0) && (!n || s.end_time() == last), "");
    return 0;
}
