// SDL2 loaded at run time: osd-emu only needs the library when a window is
// asked for, so every other run works on a machine without it.  The
// prototypes come from the SDL2 headers; the functions from dlopen.
#pragma once
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <string>

namespace emu {

#define EMU_SDL_FUNCTIONS(X)                                                                                  \
    X(Init) X(Quit) X(GetError) X(SetHint) X(CreateWindow) X(DestroyWindow) X(GetWindowID) X(SetWindowSize) \
    X(SetWindowTitle) X(CreateRenderer) X(DestroyRenderer) X(RenderSetLogicalSize) X(CreateTexture)         \
    X(DestroyTexture) X(UpdateTexture) X(RenderClear) X(RenderCopy) X(RenderPresent) X(PollEvent)           \
    X(PushEvent) X(GetScancodeFromName) X(GetScancodeName)

struct Sdl {
#define EMU_SDL_POINTER(name) decltype(&::SDL_##name) name = nullptr;
    EMU_SDL_FUNCTIONS(EMU_SDL_POINTER)
#undef EMU_SDL_POINTER
    void *handle = nullptr;
};

// Opens libSDL2 and fills in every function; "" or why it could not.
std::string load_sdl(Sdl &sdl);

}  // namespace emu
