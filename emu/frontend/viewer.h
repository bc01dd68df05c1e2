// The live view (--view): a window showing the monitor's picture, the
// board's output keyed into a background picture the way the board's mixer
// keys it into the computer's picture, with a status line under it; the PC
// keyboard as the Amiga keyboard, the mouse wheel as the rotary encoder and
// the left or middle button as the select button.
//
// The picture is built from the frame grabber's record of each line (the
// window and the lit pixels in time), mapped to the active area of the video
// mode: 15 kHz lines are shown twice, as a monitor's line pair, VGA lines
// once, each mode at 4:3.  Inside the window the board's pixels replace the
// background (white lit, black unlit); elsewhere the background shows.
//
// SDL2 is loaded only when the window opens.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "world/grabber.h"
#include "world/picture.h"
#include "world/video_source.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace emu {

class Board;
struct Sdl;

class Viewer {
public:
    struct Options {
        std::string background;  // PNG file, or "" for the test card
        std::string screenshot;  // written by F12 and at the end of the run
    };
    // Where a mode's active picture lies: from `start_ns` after the trailing
    // edge of the line sync for `active_ns`, lines first_line.. of a frame,
    // each shown `rows_per_line` times, `width` pixels wide.
    struct Geometry {
        double start_ns, active_ns;
        int first_line, lines, rows_per_line, width;
        int height() const { return lines * rows_per_line; }
    };
    static constexpr int STATUS_ROWS = 24;
    static Geometry geometry(VideoMode m);  // `none` gives the PAL size

    // Opens the window; nullptr and a one-line message when there is no
    // display, no SDL2 or no window.
    static std::unique_ptr<Viewer> open(Board &board, const Options &opt, std::string &err);
    ~Viewer();

    // Starts showing frames: every frame when the run is paced to wall time,
    // at most 60 a second of wall time when it runs flat out.
    void start(bool realtime);
    // Handles the window's events; false once the window was closed.
    bool poll();
    void console_byte(uint8_t c);  // the board's console output, for the sync reports
    void finish();                 // the end of the run: the screenshot, if asked for
    uint64_t frames_shown() const { return shown_; }

    // The picture of a frame as the window shows it, status line included.
    void compose(const Grabber::Frame &f, Picture &out);

private:
    Viewer(Board &board, const Options &opt);
    void request();
    void show(const Grabber::Frame &f);
    void present();
    void handle(const SDL_Event &e);
    void release_keys();
    std::string status_text();
    void screenshot(const std::string &path);               // reported through the board
    std::string write_screenshot(const std::string &path);  // "wrote PATH", or why not
    const Picture &background(int width, int height);

    Board &board_;
    Options opt_;
    std::unique_ptr<Sdl> sdl_;
    SDL_Window *window_ = nullptr;
    SDL_Renderer *renderer_ = nullptr;
    SDL_Texture *texture_ = nullptr;
    int tex_w_ = 0, tex_h_ = 0;
    Picture source_bg_, bg_, picture_;
    bool have_picture_ = false, realtime_ = false, pending_ = false, closed_ = false;
    std::chrono::steady_clock::time_point last_present_{}, speed_wall_{};
    double speed_virtual_ms_ = 0, speed_ = -1;  // -1 until measured
    std::set<uint8_t> held_;   // Amiga keys pressed from the window
    int buttons_ = 0;          // mouse buttons holding select
    bool sync_lost_ = false;
    std::string console_line_;
    uint32_t held_addr_ = 0;   // the firmware's hold-mode flag, for the status line
    bool have_held_ = false;
    std::pair<uint64_t, bool> first_field_[2] = {};  // by frame number's parity: number, first field
    int shots_ = 0;
    uint64_t shown_ = 0;

    friend void add_view_actions(Viewer *v);
};

// Script actions that feed the window events as SDL delivers them (view-key,
// view-wheel, view-button) and take its picture (view-screenshot); without a
// window they fail to parse.
void add_view_actions(Viewer *v);

}  // namespace emu
