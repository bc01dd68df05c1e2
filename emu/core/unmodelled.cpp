/*
 * Builds the messages for unmodelled blocks and modes and limits their repeats at two levels: a
 * flag in each Unmodelled block, and in notice_once a set of the texts already printed.
 */
#include "core/unmodelled.h"

#include <cstdio>
#include <set>

#include "core/trace.h"

namespace emu {

std::function<uint32_t()> notice_pc;

void notice_once(const std::string &what) {
    // Traced before the duplicate check, so repeats that stderr drops still reach the trace.
    if (trace::on & trace::UNMODELLED)
        trace::line(trace::board_time ? trace::board_time() : 0, notice_pc ? notice_pc() : 0, "unmodelled", "%s", what.c_str());
    static std::set<std::string> said;
    if (!said.insert(what).second) return;
    std::fprintf(stderr, "emu: %s (first at pc 0x%08x)\n", what.c_str(), notice_pc ? unsigned(notice_pc()) : 0u);
}

void Unmodelled::touched(uint32_t offset) {
    // Later accesses to the block stop here, before any text is built, so they are not traced
    // either.
    if (said_) return;
    said_ = true;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s at 0x%08x has no model: reads 0, writes ignored; touched at 0x%08x", name_,
                  unsigned(base_), unsigned(base_ + offset));
    notice_once(buf);
}

uint32_t Unmodelled::read(uint32_t offset, unsigned) {
    touched(offset);
    return 0;
}

void Unmodelled::write(uint32_t offset, uint32_t, unsigned) { touched(offset); }

}  // namespace emu
