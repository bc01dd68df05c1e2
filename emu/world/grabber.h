// The monitor's view of the board's output: a frame grabber that follows the
// video source's lines and records, for each line, where the display window
// was open and where the pixel pin drove high inside it, exactly in time (runs
// of states relative to the trailing edge of the line's sync).
//
// The board gives it its pins: the display enable and two pixel pins, each
// with the SPI whose stream it may carry.
//
// Window: with the enable pin driven by the chip, the window is open while
// the pin is at its active level (the level it holds while the pixel stream
// runs; before any stream is seen, the level it holds for the shorter part
// of a line).  With the enable pin not driven (tristate mode) the window is
// open while the chip drives the pixel pin.  Pixel pin: the one whose SPI
// sends in the line (the first one until either has), or fixed by
// `set_data_pin`.  What counts is the
// pin's resolved level alone: where the pin carries a waveform (an SPI's data
// output mapped there, the pin an alternate-function output) the level is
// read from that waveform's timeline, and the SPI's bit period and stream
// start are taken only from segments that reached the pin.
//
// Frames are the source's frames (one field when interlaced).  The text
// reader decodes 8x8 cells with the firmware's own glyph table, the pixel
// width taken from the stream's bit period.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sim.h"
#include "world/video_source.h"

namespace emu {

struct Image;
class Spi;

class Grabber {
public:
    enum Px : uint8_t { Blank, Window, Lit, Sync };
    struct Run {
        int64_t t;  // cycles from the line's sync trailing edge; the run lasts until the next
        Px px;
    };
    struct Line {
        int number = -1;
        Cycles start = 0, sync_end = 0, end = 0;
        bool window = false;
        int64_t window_start = 0;  // first open moment, from sync_end
        int64_t stream_start = -1;  // first bit of the pixel stream inside the window, or -1
        double bit_cycles = 0;      // that stream's bit period
        std::vector<Run> runs;
    };
    struct Frame {
        uint64_t number = 0;
        VideoMode mode = VideoMode::None;
        int data_pin = -1;
        std::vector<Line> lines;  // by line number
        int first_line = -1, height = 0;
        int64_t first_pixel = 0;  // cycles from sync_end on the first window line
        double bit_cycles = 0;
        bool complete = false;
        double first_pixel_ns() const { return double(first_pixel) * 1000.0 / 72.0; }
    };
    using FrameFn = std::function<void(const Frame &)>;
    using TextFn = std::function<void(const std::vector<std::string> &)>;
    using DoneFn = std::function<void(const std::string &error)>;

    struct DataPin {
        int pin;
        const Spi *spi;  // the SPI whose data output may reach the pin, or nullptr
    };

    Grabber(Scheduler &sched, Pins &pins, VideoSource &src, int enable_pin, DataPin first, DataPin second);
    ~Grabber();

    void set_data_pin(int pin) { fixed_pin_ = pin; }  // -1: automatic
    // The glyphs of codes 32..127, 8 bytes each, top row first, bit 7 left.
    void set_font(const std::vector<uint8_t> &glyphs) { font_ = glyphs; }
    // Reads the table from the firmware image's `font` symbol; "" or an error.
    static std::string font_from_image(const Image &img, std::vector<uint8_t> &out);

    // Deliver the next complete frame (one that starts after the request).
    // Without a video signal an empty frame is delivered after 100 ms.
    void request_frame(FrameFn fn);
    // The frame read back as text: "window first_line=L lines=H
    // first_pixel_ns=T", then "|row|" per text row, or "none".
    void request_frame_text(TextFn fn);
    // The frame's window lines as pixels: the same head line, then
    // "|#..#|" per window line ('#' lit), or "none".
    void request_frame_pixels(TextFn fn);
    void request_png(const std::string &path, DoneFn fn);

    static std::vector<std::string> read_text(const Frame &f, const std::vector<uint8_t> &font);
    static std::vector<std::string> read_pixels(const Frame &f);
    // Each window line as pixels at the stream's bit period (lit or not).
    static std::vector<std::vector<bool>> pixel_rows(const Frame &f);
    static std::string write_png(const Frame &f, const std::string &path);

    // Every finished frame in brief: its window lines and where the window
    // began (line number, and the first pixel as in Frame; -1: no window).
    struct Summary {
        uint64_t number = 0;
        Cycles start = 0;  // its first line's start
        int window_lines = 0, first_line = -1;
        int64_t first_pixel = 0;
    };
    std::function<void(const Summary &)> on_frame;
    // Called at the end of every line with the window's steps on it: from
    // each time (the first one the line's start) on, open or closed.
    std::function<void(const std::vector<std::pair<Cycles, uint8_t>> &steps)> on_window;

    // Counters.
    uint64_t frames() const { return frames_; }
    uint64_t frames_with_window() const { return frames_window_; }
    uint64_t window_lines() const { return window_lines_; }
    // Window lines with the pixel stream inside the window: the lines the
    // firmware's pixel pipeline ran on, not a pin merely driven or switched.
    uint64_t stream_lines() const { return stream_lines_; }
    int last_frame_window_lines() const { return last_window_lines_; }
    int min_window_lines() const { return min_window_lines_; }  // over frames with a window
    int max_window_lines() const { return max_window_lines_; }

private:
    struct Ev {
        Cycles t;
        bool level, driven;
        const Waveform *wave;  // the level follows this waveform, or nullptr
    };
    struct PinLog {
        int pin;
        Ev at_start{};  // at the line start
        std::vector<Ev> ev;
    };
    Ev pin_state(int pin) const;
    void on_line(const VideoSource::Line &l);
    void finish_line(Cycles end);
    void finish_frame();
    void deliver(Frame &f);
    const Spi *spi_for(int pin) const;

    Scheduler &sched_;
    Pins &pins_;
    VideoSource &src_;
    const DataPin data_[2];
    PinLog log_[3];  // the enable pin, the two pixel pins
    int fixed_pin_ = -1, last_pin_;
    int enable_level_ = -1;  // learned active level of the enable pin
    std::vector<uint8_t> font_;

    VideoSource::Line cur_{};
    bool have_line_ = false;
    uint64_t frame_no_ = 0;
    int frame_window_lines_ = 0;
    Summary summary_;
    Frame capture_;
    bool capturing_ = false;
    struct Wait {
        uint64_t after;  // wants a frame numbered above this
        FrameFn fn;
        Scheduler::Id timeout;
    };
    std::vector<Wait> waiting_;

    uint64_t frames_ = 0, frames_window_ = 0, window_lines_ = 0, stream_lines_ = 0;
    int last_window_lines_ = 0, min_window_lines_ = 0, max_window_lines_ = 0;

    // Working storage of finish_line, kept from line to line.
    struct Scratch;
    std::unique_ptr<Scratch> scratch_;
};

}  // namespace emu
