/*
 * Opens the SDL2 shared library on demand and looks up each listed function by name to fill an Sdl
 * table.
 */
#include "frontend/sdl_loader.h"

#include <dlfcn.h>

namespace emu {

std::string load_sdl(Sdl &sdl) {
    if (sdl.handle) return "";
    void *h = nullptr;
    for (const char *name : {"libSDL2-2.0.so.0", "libSDL2.so"})
        if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!h) return std::string("cannot load SDL2 (libSDL2-2.0.so.0): ") + dlerror();
    std::string missing;
#define EMU_SDL_LOOKUP(name)                                                          \
    sdl.name = reinterpret_cast<decltype(sdl.name)>(dlsym(h, "SDL_" #name));         \
    if (!sdl.name && missing.empty()) missing = "SDL_" #name;
    EMU_SDL_FUNCTIONS(EMU_SDL_LOOKUP)
#undef EMU_SDL_LOOKUP
    if (!missing.empty()) {
        dlclose(h);
        return "the SDL2 library lacks " + missing;
    }
    // Set last: a non-null handle means the table is complete, which the early return above and
    // ~Viewer rely on.
    sdl.handle = h;
    return "";
}

}  // namespace emu
