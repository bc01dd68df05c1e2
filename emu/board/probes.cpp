/*
 * Gathers firmware statistics from outside the running program. Stack depth comes from a pattern
 * laid down after RAM is cleared and searched later; it must be read before a power cycle wipes
 * RAM. Interrupt times come from core and video callbacks that share the per-line fields.
 */
#include "board/probes.h"

#include <algorithm>
#include <cstring>

#include "stm32f103/chip.h"

namespace emu {

namespace {
constexpr uint32_t STACK_FILL = 0xA5A5A5A5;  // what the stacks hold at power-on
constexpr int CSYNC_IRQ = Chip::EXTI9_5;     // the csync edge on PA8 (EXTI line 8)
}  // namespace

Probes::Probes(const Image &image, Cpu &cpu) : image_(image), cpu_(cpu) {
    const char *names[4] = {"_irq_stackbottom", "_irq_stacktop", "_thread_stackbottom", "_thread_stacktop"};
    for (int i = 0; i < 4; i++) image.lookup(names[i], stack_bounds_[i]);
}

void Probes::power_off() { scan_stacks(); }

void Probes::fill_stacks() {
    for (int t = 0; t < 2; t++) {
        uint32_t lo = stack_bounds_[2 * t], hi = stack_bounds_[2 * t + 1];
        // The copy writes host memory directly, so bounds outside SRAM must be skipped.
        if (lo >= Cpu::SRAM_BASE && hi <= Cpu::SRAM_BASE + Cpu::SRAM_SIZE && lo < hi)
            for (uint32_t a = lo; a < hi; a += 4) std::memcpy(cpu_.ram() + (a - Cpu::SRAM_BASE), &STACK_FILL, 4);
    }
}

void Probes::scan_stacks() {
    for (int t = 0; t < 2; t++) {
        uint32_t lo = stack_bounds_[2 * t], hi = stack_bounds_[2 * t + 1];
        if (!lo || hi <= lo || lo < Cpu::SRAM_BASE || hi > Cpu::SRAM_BASE + Cpu::SRAM_SIZE) continue;
        uint32_t a = lo;
        // Skip the lowest word (the firmware's canary) and the untouched fill.
        for (a = lo + 4; a < hi; a += 4) {
            uint32_t v;
            std::memcpy(&v, cpu_.ram() + (a - Cpu::SRAM_BASE), 4);
            if (v != STACK_FILL) break;
        }
        // The stack grows down: with hi 0x20000400 and the first changed word at 0x20000300, the
        // depth is 0x100 bytes. The maximum outlives refills.
        high_water_[t] = std::max(high_water_[t], hi - a);
    }
}

uint32_t Probes::stack_high_water(bool thread) {
    scan_stacks();
    int t = thread ? 1 : 0;
    uint32_t hw = high_water_[t];
    uint32_t top = stack_bounds_[2 * t + 1];
    uint32_t sp = cpu_.min_sp(thread);
    // The lowest SP also counts stack reserved but never written, which the fill cannot show.
    if (top && sp != ~0u && sp < top && sp >= stack_bounds_[2 * t]) hw = std::max(hw, top - sp);
    return hw;
}

void Probes::watch_csync(VideoSource &video, Grabber &grabber) {
    cpu_.on_exc_return = [this](int exc, Cycles start, Cycles own) {
        // A handler that began before this line started is not charged to it.
        if (exc == 16 + CSYNC_IRQ && start >= line_start_) line_csync_max_ = std::max(line_csync_max_, own);
    };
    video.listen_line([this, &grabber](const VideoSource::Line &l) {
        // Called as a new line begins, so this judges the line just ended, before its maximum is
        // reset.
        if (grabber.stream_lines() != seen_window_lines_) {
            seen_window_lines_ = grabber.stream_lines();
            csync_window_max_ = std::max(csync_window_max_, line_csync_max_);
        }
        line_csync_max_ = 0, line_start_ = l.start;
        if (grabber.frames() != seen_frames_) {
            seen_frames_ = grabber.frames();
            int n = grabber.last_frame_window_lines();
            // A frame without a window ends the run: 10, 12, 0, 8 leaves a streak of 1 with both
            // extremes 8.
            if (n == 0) streak_ = 0;
            else if (streak_++ == 0) streak_min_ = streak_max_ = n;
            else streak_min_ = std::min(streak_min_, n), streak_max_ = std::max(streak_max_, n);
        }
    });
}

std::vector<Probes::Interrupt> Probes::interrupts() {
    std::vector<Interrupt> out;
    for (const auto &[exc, st] : cpu_.exc_stats()) {
        uint32_t vec = 0;
        cpu_.read32(cpu_.scb().vtor() + 4 * uint32_t(exc), vec);
        out.push_back({exc - 16, image_.function_at(vec), st});
    }
    return out;
}

}  // namespace emu
