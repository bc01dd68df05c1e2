/*
 * Shows the emulated video output in an SDL window and turns PC keys, wheel and mouse buttons into
 * input for the board's Amiga keyboard and encoder. The grabber hands over a frame, compose()
 * paints it with a status line into a Picture, and present() uploads that to the window. Paced
 * runs ask for the next frame from within the callback; other runs ask from poll(), at most about
 * 60 times a second. The key, wheel and button actions push SDL events, so they pass through
 * poll() and handle() like real input.
 */
#include "frontend/viewer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "world/amiga_keyboard.h"
#include "board/board.h"
#include "world/encoder.h"
#include "frontend/script.h"
#include "frontend/sdl_loader.h"

namespace emu {

namespace {

constexpr uint32_t WHITE = 0xFFFFFF, BLACK = 0x000000, STATUS_BG = 0x202020, STATUS_FG = 0xD0D0D0;

// PC keys to Amiga raw key codes, by position on the keyboard.
struct KeyMap {
    SDL_Scancode sc;
    uint8_t amiga;
};
constexpr KeyMap KEYS[] = {
    {SDL_SCANCODE_GRAVE, 0x00}, {SDL_SCANCODE_1, 0x01}, {SDL_SCANCODE_2, 0x02}, {SDL_SCANCODE_3, 0x03},
    {SDL_SCANCODE_4, 0x04}, {SDL_SCANCODE_5, 0x05}, {SDL_SCANCODE_6, 0x06}, {SDL_SCANCODE_7, 0x07},
    {SDL_SCANCODE_8, 0x08}, {SDL_SCANCODE_9, 0x09}, {SDL_SCANCODE_0, 0x0A}, {SDL_SCANCODE_MINUS, 0x0B},
    {SDL_SCANCODE_EQUALS, 0x0C}, {SDL_SCANCODE_BACKSLASH, 0x0D}, {SDL_SCANCODE_KP_0, 0x0F},
    {SDL_SCANCODE_Q, 0x10}, {SDL_SCANCODE_W, 0x11}, {SDL_SCANCODE_E, 0x12}, {SDL_SCANCODE_R, 0x13},
    {SDL_SCANCODE_T, 0x14}, {SDL_SCANCODE_Y, 0x15}, {SDL_SCANCODE_U, 0x16}, {SDL_SCANCODE_I, 0x17},
    {SDL_SCANCODE_O, 0x18}, {SDL_SCANCODE_P, 0x19}, {SDL_SCANCODE_LEFTBRACKET, 0x1A},
    {SDL_SCANCODE_RIGHTBRACKET, 0x1B}, {SDL_SCANCODE_KP_1, 0x1D}, {SDL_SCANCODE_KP_2, 0x1E},
    {SDL_SCANCODE_KP_3, 0x1F}, {SDL_SCANCODE_A, 0x20}, {SDL_SCANCODE_S, 0x21}, {SDL_SCANCODE_D, 0x22},
    {SDL_SCANCODE_F, 0x23}, {SDL_SCANCODE_G, 0x24}, {SDL_SCANCODE_H, 0x25}, {SDL_SCANCODE_J, 0x26},
    {SDL_SCANCODE_K, 0x27}, {SDL_SCANCODE_L, 0x28}, {SDL_SCANCODE_SEMICOLON, 0x29},
    {SDL_SCANCODE_APOSTROPHE, 0x2A}, {SDL_SCANCODE_KP_4, 0x2D}, {SDL_SCANCODE_KP_5, 0x2E},
    {SDL_SCANCODE_KP_6, 0x2F}, {SDL_SCANCODE_NONUSBACKSLASH, 0x30}, {SDL_SCANCODE_Z, 0x31},
    {SDL_SCANCODE_X, 0x32}, {SDL_SCANCODE_C, 0x33}, {SDL_SCANCODE_V, 0x34}, {SDL_SCANCODE_B, 0x35},
    {SDL_SCANCODE_N, 0x36}, {SDL_SCANCODE_M, 0x37}, {SDL_SCANCODE_COMMA, 0x38}, {SDL_SCANCODE_PERIOD, 0x39},
    {SDL_SCANCODE_SLASH, 0x3A}, {SDL_SCANCODE_KP_PERIOD, 0x3C}, {SDL_SCANCODE_KP_7, 0x3D},
    {SDL_SCANCODE_KP_8, 0x3E}, {SDL_SCANCODE_KP_9, 0x3F}, {SDL_SCANCODE_SPACE, 0x40},
    {SDL_SCANCODE_BACKSPACE, 0x41}, {SDL_SCANCODE_TAB, 0x42}, {SDL_SCANCODE_KP_ENTER, 0x43},
    {SDL_SCANCODE_RETURN, 0x44}, {SDL_SCANCODE_ESCAPE, 0x45}, {SDL_SCANCODE_DELETE, 0x46},
    {SDL_SCANCODE_KP_MINUS, 0x4A}, {SDL_SCANCODE_UP, 0x4C}, {SDL_SCANCODE_DOWN, 0x4D},
    {SDL_SCANCODE_RIGHT, 0x4E}, {SDL_SCANCODE_LEFT, 0x4F}, {SDL_SCANCODE_F1, 0x50}, {SDL_SCANCODE_F2, 0x51},
    {SDL_SCANCODE_F3, 0x52}, {SDL_SCANCODE_F4, 0x53}, {SDL_SCANCODE_F5, 0x54}, {SDL_SCANCODE_F6, 0x55},
    {SDL_SCANCODE_F7, 0x56}, {SDL_SCANCODE_F8, 0x57}, {SDL_SCANCODE_F9, 0x58}, {SDL_SCANCODE_F10, 0x59},
    {SDL_SCANCODE_KP_DIVIDE, 0x5C}, {SDL_SCANCODE_KP_MULTIPLY, 0x5D}, {SDL_SCANCODE_KP_PLUS, 0x5E},
    {SDL_SCANCODE_INSERT, 0x5F}, {SDL_SCANCODE_F11, 0x5F},  // Help
    {SDL_SCANCODE_LSHIFT, 0x60}, {SDL_SCANCODE_RSHIFT, 0x61}, {SDL_SCANCODE_CAPSLOCK, 0x62},
    {SDL_SCANCODE_LCTRL, 0x63}, {SDL_SCANCODE_RCTRL, 0x63}, {SDL_SCANCODE_LALT, 0x64},
    {SDL_SCANCODE_RALT, 0x65}, {SDL_SCANCODE_LGUI, 0x66}, {SDL_SCANCODE_RGUI, 0x67},
};
constexpr SDL_Scancode SCREENSHOT_KEY = SDL_SCANCODE_F12;

// Returns -1 for a key without an Amiga counterpart, which handle() then ignores.
int amiga_code(SDL_Scancode sc) {
    for (const KeyMap &k : KEYS)
        if (k.sc == sc) return k.amiga;
    return -1;
}

// A display to open a window on: an X server or a Wayland socket.
bool have_display() {
    const char *x = std::getenv("DISPLAY");
    if (x && *x) return true;
    const char *w = std::getenv("WAYLAND_DISPLAY");
    if (!w || !*w) return false;
    std::string path = w;
    // A relative name is a socket in the runtime directory: "wayland-0" with
    // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/wayland-0.
    if (path[0] != '/') {
        const char *run = std::getenv("XDG_RUNTIME_DIR");
        if (!run) return false;
        path = std::string(run) + "/" + w;
    }
    return access(path.c_str(), F_OK) == 0;
}

char pin_state(Board &b, int pin) { return b.pins.floating(pin) ? 'Z' : b.pins.level(pin) ? '1' : '0'; }

}  // namespace

Viewer::Geometry Viewer::geometry(VideoMode m) {
    switch (m) {
    case VideoMode::Ntsc:
    case VideoMode::NtscP:
    case VideoMode::Ntsc263: return {4700, 52600, 22, 240, 2, 640};
    case VideoMode::Vga: return {48 * 1000.0 / 25.175, 640 * 1000.0 / 25.175, 35, 480, 1, 640};
    case VideoMode::ScanPal: return {2850, 26000, 48, 576, 1, 768};  // each PAL line twice
    default: return {5700, 52000, 24, 288, 2, 768};
    }
}

Viewer::Viewer(Board &board, const Options &opt) : board_(board), opt_(opt), sdl_(std::make_unique<Sdl>()) {}

// Checks what can fail without a window first: the display, the background file, then the library.
// Each failure fills err and returns null, and ~Viewer cleans up whatever the half-built viewer
// already has.
std::unique_ptr<Viewer> Viewer::open(Board &board, const Options &opt, std::string &err) {
    if (!have_display()) {
        err = "--view needs a display, and neither DISPLAY nor a Wayland socket (WAYLAND_DISPLAY) is there";
        return nullptr;
    }
    std::unique_ptr<Viewer> v(new Viewer(board, opt));
    if (!opt.background.empty()) {
        if (std::string e = load_png(opt.background, v->source_bg_); !e.empty()) {
            err = "--view-background " + e;
            return nullptr;
        }
    }
    Sdl &s = *v->sdl_;
    if (std::string e = load_sdl(s); !e.empty()) {
        err = "--view: " + e;
        return nullptr;
    }
    // The emulator keeps its own SIGINT/SIGTERM handling.
    s.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    s.SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    // With vsync on, RenderPresent could block until the monitor's next refresh and hold up its
    // caller.
    s.SetHint(SDL_HINT_RENDER_VSYNC, "0");
    // The display that was found, not SDL's off-screen fallback (unless asked
    // for by name in SDL_VIDEODRIVER).
    if (!std::getenv("SDL_VIDEODRIVER")) {
        const char *x = std::getenv("DISPLAY");
        s.SetHint(SDL_HINT_VIDEODRIVER, x && *x ? "x11" : "wayland");
    }
    if (s.Init(SDL_INIT_VIDEO) != 0) {
        const char *x = std::getenv("DISPLAY");
        err = std::string("--view: cannot open the display ") + (x && *x ? x : std::getenv("WAYLAND_DISPLAY")) + ": " +
              s.GetError();
        return nullptr;
    }
    Geometry g = geometry(board.video().mode());
    v->window_ = s.CreateWindow("osd-emu", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, g.width,
                                g.height() + STATUS_ROWS, SDL_WINDOW_RESIZABLE);
    if (v->window_) v->renderer_ = s.CreateRenderer(v->window_, -1, 0);
    if (!v->renderer_) {
        err = std::string("--view: cannot open a window: ") + s.GetError();
        return nullptr;
    }
    // Which field each frame of an interlaced signal is, for its rows.
    Viewer *raw = v.get();
    // The listener keeps this raw pointer, so the viewer has to outlive the last frame the board
    // runs.
    board.video().listen_frame([raw](uint64_t frame, Cycles) {
        // Two slots, chosen by the lowest bit of the number, so the previous frame's entry
        // survives while the next frame starts; the stored number lets compose() reject a stale
        // one.
        raw->first_field_[frame & 1] = {frame, !raw->board_.video().field_odd()};
    });
    uint32_t addr;
    if (board.image().lookup("keyboard_held", addr)) v->held_addr_ = addr, v->have_held_ = true;
    v->speed_wall_ = std::chrono::steady_clock::now();
    return v;
}

Viewer::~Viewer() {
    // A null handle means the function pointers were not all loaded, so none may be called. Below,
    // the texture goes before its renderer, since destroying a renderer frees its textures too.
    if (!sdl_ || !sdl_->handle) return;
    if (texture_) sdl_->DestroyTexture(texture_);
    if (renderer_) sdl_->DestroyRenderer(renderer_);
    if (window_) sdl_->DestroyWindow(window_);
    sdl_->Quit();
}

void Viewer::start(bool realtime) {
    realtime_ = realtime;
    request();
}

// At most one request is outstanding, whether it comes from start(), poll() or the callback
// itself.
void Viewer::request() {
    if (pending_) return;
    pending_ = true;
    board_.grabber().request_frame([this](const Grabber::Frame &f) {
        // Cleared first, or the request() below would return at once and a paced run would stop
        // after one frame.
        pending_ = false;
        show(f);
        // Paced runs show every frame: ask for the next one before it starts.
        if (realtime_) request();
    });
}

// Scales once per size and keeps the result until a picture of another size is asked for. A source
// width of 0 means no background file was loaded, and a test card is used instead.
const Picture &Viewer::background(int width, int height) {
    if (bg_.width != width || bg_.height != height)
        bg_ = source_bg_.width ? scaled(source_bg_, width, height) : test_card(width, height);
    return bg_;
}

// Builds the whole picture for one frame: the background, then the black and white pixels of the
// window over it, then the status line below. Without a usable signal it shows a message at PAL
// size.
void Viewer::compose(const Grabber::Frame &f, Picture &out) {
    const bool signal = f.complete && f.mode != VideoMode::None && !f.lines.empty();
    const Geometry g = geometry(signal ? f.mode : VideoMode::Pal);
    const int h = g.height();
    if (out.width != g.width || out.height != h + STATUS_ROWS) out = Picture(g.width, h + STATUS_ROWS);
    if (!signal) {
        out.fill(0, 0, g.width, h, BLACK);
        const std::string msg = "NO SIGNAL";
        draw_text(out, (g.width - text_width(msg, 8)) / 2, h / 2 - 20, 8, msg, STATUS_FG);
    } else {
        const Picture &bg = background(g.width, h);
        // Run times are cycles after the end of sync. For PAL, the picture starts at 5700 * 0.072
        // = 410.4 cycles and a cycle is 768 / 3744 = 0.205 pixels, so a run at cycle 2282 begins
        // at x = 384, the middle.
        const double x_per_cycle = 1000.0 / 72.0 * g.width / g.active_ns;
        const double x0_cycles = g.start_ns * 72.0 / 1000.0;
        auto x_of = [&](int64_t t) { return int(std::lround((double(t) - x0_cycles) * x_per_cycle)); };
        // The first field of an interlaced pair starts half a line later
        // after the vertical sync: its lines sit one row lower.
        const auto &field = first_field_[f.number & 1];
        const bool interlaced = f.mode == VideoMode::Pal || f.mode == VideoMode::Ntsc;
        const int shift = interlaced && field.first == f.number && field.second ? 1 : 0;
        // With a shift the loop starts at row 1, so row 0 would keep pixels of an earlier picture.
        if (shift) std::copy(bg.row(0), bg.row(0) + g.width, out.row(0));
        for (int i = 0; i < g.lines; i++) {
            const int y = i * g.rows_per_line + shift;
            std::copy(bg.row(y), bg.row(y) + g.width, out.row(y));
            const size_t n = size_t(g.first_line + i);
            // A line the frame lacks, or one without a window, shows the background alone.
            if (n < f.lines.size() && f.lines[n].window) {
                const Grabber::Line &l = f.lines[n];
                const int64_t end = int64_t(l.end) - int64_t(l.sync_end);
                for (size_t k = 0; k < l.runs.size(); k++) {
                    const Grabber::Px px = l.runs[k].px;
                    if (px != Grabber::Window && px != Grabber::Lit) continue;
                    // A run lasts until the next one begins, the last one until the end of the
                    // line. Runs of other kinds are skipped above and leave the background
                    // visible.
                    const int64_t t1 = k + 1 < l.runs.size() ? l.runs[k + 1].t : end;
                    out.fill(x_of(l.runs[k].t), y, x_of(t1), y + 1, px == Grabber::Lit ? WHITE : BLACK);
                }
            }
            for (int r = 1; r < g.rows_per_line && y + r < h; r++)
                std::copy(out.row(y), out.row(y) + g.width, out.row(y + r));
        }
    }
    out.fill(0, h, g.width, h + STATUS_ROWS, STATUS_BG);
    const std::string text = status_text();
    const int scale = g.width >= 768 ? 3 : 2;  // 640 wide: the whole line in smaller letters
    draw_text(out, 6, h + (STATUS_ROWS - 5 * scale) / 2, scale, text, STATUS_FG);
}

std::string Viewer::status_text() {
    std::string mode = video_mode_name(board_.video().mode());
    for (char &c : mode) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string hold = "?";
    if (have_held_) {
        // Read for display only, as a debugger would.
        uint32_t w = 0;
        // Reads the aligned word and picks the byte: for an address ending in 2, the shift is 16.
        // A failed read leaves the question mark.
        if (board_.cpu().read32(held_addr_ & ~3u, w)) hold = (w >> (8 * (held_addr_ & 3)) & 0xFF) ? "ON" : "OFF";
    }
    char speed[16] = "-";
    if (speed_ >= 0) std::snprintf(speed, sizeof speed, "%.2f", speed_);
    std::string user;  // the user output pins
    for (const char *signal : {"USER0", "USER1", "USER2"}) {
        int p = board_.spec().pin(signal);
        user += (user.empty() ? "" : " ") + pin_name(p) + "=" + pin_state(board_, p);
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s  SYNC %s  %s  HOLD %s  SPEED %s", mode.c_str(), sync_lost_ ? "LOST" : "FOUND",
                  user.c_str(), hold.c_str(), speed);
    return buf;
}

void Viewer::show(const Grabber::Frame &f) {
    compose(f, picture_);
    have_picture_ = true;
    shown_++;
    present();
}

// Uploads picture_ and draws it. The texture is rebuilt only when it is missing or the picture's
// size has changed, as on a new video mode; the window then takes that size as well.
void Viewer::present() {
    Sdl &s = *sdl_;
    if (!texture_ || tex_w_ != picture_.width || tex_h_ != picture_.height) {
        if (texture_) s.DestroyTexture(texture_);
        texture_ = s.CreateTexture(renderer_, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, picture_.width,
                                   picture_.height);
        tex_w_ = picture_.width, tex_h_ = picture_.height;
        s.SetWindowSize(window_, tex_w_, tex_h_);
        // Lets SDL scale the picture to whatever size the user gives the window, keeping its
        // proportions; RenderClear paints the bars left over.
        s.RenderSetLogicalSize(renderer_, tex_w_, tex_h_);
    }
    // Set even when there is no texture, so that poll() keeps its pace instead of asking again at
    // once.
    last_present_ = std::chrono::steady_clock::now();
    if (!texture_) return;
    s.UpdateTexture(texture_, nullptr, picture_.px.data(), picture_.width * 4);
    s.RenderClear(renderer_);
    s.RenderCopy(renderer_, texture_, nullptr, nullptr);
    s.RenderPresent(renderer_);
}

bool Viewer::poll() {
    SDL_Event e;
    while (!closed_ && sdl_->PollEvent(&e)) handle(e);
    auto now = std::chrono::steady_clock::now();
    double wall = std::chrono::duration<double>(now - speed_wall_).count();
    if (wall >= 0.5) {
        double v = to_ms(board_.sched.now());
        // Board time over wall time since the last reading: 400 ms of board time in 0.5 s gives
        // 0.80.
        speed_ = (v - speed_virtual_ms_) / (wall * 1000.0);
        speed_virtual_ms_ = v, speed_wall_ = now;
    }
    // Without pacing, requests follow wall time, not board time, so a fast run leaves frames out.
    if (!realtime_ && !pending_ && now - last_present_ >= std::chrono::microseconds(16667)) request();
    return !closed_;
}

void Viewer::handle(const SDL_Event &e) {
    switch (e.type) {
    case SDL_QUIT: closed_ = true; break;
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) closed_ = true;
        else if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) release_keys();
        else if (e.window.event == SDL_WINDOWEVENT_EXPOSED && have_picture_) present();
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const bool down = e.type == SDL_KEYDOWN;
        // Taken before the key table is searched, so neither press nor release reaches the board.
        if (e.key.keysym.scancode == SCREENSHOT_KEY) {
            if (down && !e.key.repeat) {
                char name[32];
                std::snprintf(name, sizeof name, "osd-view-%d.png", ++shots_);
                // With a configured path each press writes to the same file; otherwise the number
                // in the name goes up.
                screenshot(opt_.screenshot.empty() ? name : opt_.screenshot);
            }
            break;
        }
        int code = amiga_code(e.key.keysym.scancode);
        if (code < 0 || (down && e.key.repeat)) break;
        if (down) held_.insert(uint8_t(code)), board_.keyboard().key_down(uint8_t(code));
        else held_.erase(uint8_t(code)), board_.keyboard().key_up(uint8_t(code));
        break;
    }
    case SDL_MOUSEWHEEL: {
        // A flipped wheel reports its steps with the sign reversed; undoing that keeps positive as
        // away from the user.
        int y = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        if (y) board_.encoder().turn(y > 0, std::min(std::abs(y), 1000));
        break;
    }
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT || e.button.button == SDL_BUTTON_MIDDLE) {
            const int bit = e.button.button == SDL_BUTTON_LEFT ? 1 : 2;
            const int before = buttons_;
            buttons_ = e.type == SDL_MOUSEBUTTONDOWN ? buttons_ | bit : buttons_ & ~bit;
            // Both buttons work one switch, which changes only between none and some held: left
            // down selects, middle down and left up do nothing, middle up releases.
            if (!before != !buttons_) board_.encoder().select(buttons_ != 0);
        }
        break;
    default: break;
    }
}

// Keys held when the window loses the keyboard would never see their release.
void Viewer::release_keys() {
    for (uint8_t c : held_) board_.keyboard().key_up(c);
    held_.clear();
}

// The board reports "Sync lost" and "Sync found" on lines of their own.
void Viewer::console_byte(uint8_t c) {
    // Dropping '\r' lets lines ending in CR LF match too. Characters past 64 are dropped, so a
    // long line takes bounded space and cannot match.
    if (c != '\n') {
        if (c != '\r' && console_line_.size() < 64) console_line_ += char(c);
        return;
    }
    if (console_line_ == "Sync lost") sync_lost_ = true;
    else if (console_line_ == "Sync found") sync_lost_ = false;
    console_line_.clear();
}

// Callers compare the result with "wrote " + path to tell success from failure, so a change of
// this wording has to be made there too.
std::string Viewer::write_screenshot(const std::string &path) {
    std::string err = have_picture_ ? save_png(picture_, path) : "no picture shown yet";
    return err.empty() ? "wrote " + path : err;
}

void Viewer::screenshot(const std::string &path) {
    char at[32];
    std::snprintf(at, sizeof at, "@%.3f view-screenshot: ", to_ms(board_.sched.now()));
    std::string result = write_screenshot(path);
    if (board_.report) board_.report(at + result);
    if (result != "wrote " + path && board_.failure) board_.failure("view-screenshot: " + result);
}

void Viewer::finish() {
    if (!opt_.screenshot.empty()) screenshot(opt_.screenshot);
}

// Registers the actions even for a null v, so a script that uses them without a window is refused
// at load with a clear message. The lambdas keep v, so the viewer has to live as long as the
// table's actions are used.
void add_view_actions(Viewer *v) {
    auto &table = Script::actions();
    auto needs_view = [v](const char *what) { return v ? std::string() : std::string(what) + " needs --view"; };
    table["view-key"] = [v, needs_view](const std::vector<std::string> &a, Board &, Action &out) {
        if (auto e = needs_view("view-key"); !e.empty()) return e;
        if (a.empty() || a.size() > 2 || (a.size() == 2 && a[1] != "down" && a[1] != "up"))
            return std::string("usage: view-key NAME [down|up] (an SDL key name, e.g. F1, Left, \"Left Ctrl\")");
        SDL_Scancode sc = v->sdl_->GetScancodeFromName(a[0].c_str());
        if (sc == SDL_SCANCODE_UNKNOWN) return "unknown key name " + a[0];
        auto push = [v, sc](bool down) {
            // Zeroed, so repeat is 0 and handle() does not take the press for auto-repeat.
            SDL_Event e{};
            e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
            e.key.windowID = v->sdl_->GetWindowID(v->window_);
            e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
            e.key.keysym.scancode = sc;
            v->sdl_->PushEvent(&e);
        };
        // 0 taps the key, 1 presses it and 2 releases it.
        int mode = a.size() == 1 ? 0 : a[1] == "down" ? 1 : 2;
        out.run = [push, mode](Board &b, const Reply &) {
            if (mode != 2) push(true);
            // The release comes 100 ms of board time later, as an event of its own.
            if (mode == 0) b.sched.after(from_ms(100), [push] { push(false); });
            if (mode == 2) push(false);
        };
        return std::string();
    };
    table["view-wheel"] = [v, needs_view](const std::vector<std::string> &a, Board &, Action &out) {
        if (auto e = needs_view("view-wheel"); !e.empty()) return e;
        char *end = nullptr;
        long n = a.size() == 1 ? std::strtol(a[0].c_str(), &end, 10) : 0;
        // end is null unless there is exactly one word, so the size test has to come first. "3x"
        // fails at *end, and an empty word gives n == 0.
        if (a.size() != 1 || *end || n == 0 || n < -1000 || n > 1000)
            return std::string("usage: view-wheel N (wheel steps, -1000..1000 but not 0; up is positive)");
        out.run = [v, n](Board &, const Reply &) {
            SDL_Event e{};
            e.type = SDL_MOUSEWHEEL;
            e.wheel.windowID = v->sdl_->GetWindowID(v->window_);
            e.wheel.y = int(n);
            e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
            v->sdl_->PushEvent(&e);
        };
        return std::string();
    };
    table["view-button"] = [v, needs_view](const std::vector<std::string> &a, Board &, Action &out) {
        if (auto e = needs_view("view-button"); !e.empty()) return e;
        static const std::map<std::string, uint8_t> names = {
            {"left", SDL_BUTTON_LEFT}, {"middle", SDL_BUTTON_MIDDLE}, {"right", SDL_BUTTON_RIGHT}};
        if (a.size() != 2 || !names.count(a[0]) || (a[1] != "press" && a[1] != "release"))
            return std::string("usage: view-button left|middle|right press|release");
        uint8_t button = names.at(a[0]);
        bool press = a[1] == "press";
        out.run = [v, button, press](Board &, const Reply &) {
            SDL_Event e{};
            e.type = press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
            e.button.windowID = v->sdl_->GetWindowID(v->window_);
            e.button.button = button;
            e.button.state = press ? SDL_PRESSED : SDL_RELEASED;
            e.button.clicks = 1;
            v->sdl_->PushEvent(&e);
        };
        return std::string();
    };
    table["view-screenshot"] = [v, needs_view](const std::vector<std::string> &a, Board &, Action &out) {
        if (auto e = needs_view("view-screenshot"); !e.empty()) return e;
        if (a.size() != 1) return std::string("usage: view-screenshot FILE");
        std::string path = a[0];
        // The next complete frame, as the window shows it.
        out.run = [v, path](Board &b, const Reply &reply) {
            b.awaiting++;
            // The callback runs when the frame arrives, after the action has been started, so path
            // and reply are captured by value.
            b.grabber().request_frame([v, path, &b, reply](const Grabber::Frame &f) {
                b.awaiting--;
                // Makes this frame the current picture, which write_screenshot() then saves.
                v->show(f);
                std::string result = v->write_screenshot(path);
                reply("view-screenshot: " + result);
                if (result != "wrote " + path && b.failure) b.failure("view-screenshot: " + result);
            });
        };
        return std::string();
    };
}

}  // namespace emu
