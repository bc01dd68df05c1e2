// What the emulator reads off the running firmware for its statistics,
// found by the image's symbols: the deepest use of the handler and thread
// stacks (the fill between _irq_stackbottom/_irq_stacktop and
// _thread_stackbottom/_thread_stacktop, and the lowest SP the core saw),
// IRQ_csync's time on the lines that carried the overlay's window, and each
// interrupt's handler by name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/cpu.h"
#include "world/grabber.h"
#include "world/video_source.h"

namespace emu {

class Probes {
public:
    Probes(const Image &image, Cpu &cpu);

    // Power: before it goes, the stacks' marks are read; after RAM is
    // cleared, the stacks are filled again.
    void power_off();
    void fill_stacks();
    // Deepest use of the stack between the two symbols, in bytes (0 if unknown).
    uint32_t stack_high_water(bool thread);

    // Per-line figures: IRQ_csync on lines the grabber saw the pixel stream
    // in the window on (a pin switched at start-up is no window line), and
    // the run of frames with a window.
    void watch_csync(VideoSource &video, Grabber &grabber);
    Cycles csync_window_max() const { return csync_window_max_; }
    uint64_t window_streak() const { return streak_; }
    int streak_lines_min() const { return streak_min_; }
    int streak_lines_max() const { return streak_max_; }

    // Each interrupt taken so far (by number, from -15 for the core's
    // exceptions): the handler the vector table names, and its times.
    struct Interrupt {
        int irq;
        std::string handler;
        Cpu::ExcStat stat;
    };
    std::vector<Interrupt> interrupts();

private:
    void scan_stacks();

    const Image &image_;
    Cpu &cpu_;
    uint32_t stack_bounds_[4] = {};  // irq bottom, irq top, thread bottom, thread top
    uint32_t high_water_[2] = {};
    Cycles line_start_ = 0, line_csync_max_ = 0, csync_window_max_ = 0;
    uint64_t seen_window_lines_ = 0, seen_frames_ = 0, streak_ = 0;
    int streak_min_ = 0, streak_max_ = 0;
};

}  // namespace emu
