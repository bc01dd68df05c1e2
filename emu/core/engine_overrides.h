// Switches for the engine functions replaced in engine_overrides.cpp.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace emu::engine {

// Inside a memory callback of an access the engine's translated code makes:
// the address of the instruction making it (the engine's PC is restored to
// it).  False elsewhere, or with an engine version the helpers do not know.
// `memo`: a word kept with the answer for the caller (~0 when new), as long
// as the translated code making the access stays the same.
bool access_pc(uc_engine *uc, uint32_t &pc, uint32_t *&memo);

// While on, the engine keeps translated code when asked to drop a range of
// it (its end-of-run sweep over the exit addresses).  Without effect on an
// engine version other than the one the replacements were written for.
void keep_exit_translations(bool on);
bool exit_translations_kept();

// Turns the switch off for a scope: memory writes through the engine from
// inside a run must still drop the code they overwrite.
class InvalidatingWrites {
public:
    InvalidatingWrites() : was_(exit_translations_kept()) { keep_exit_translations(false); }
    ~InvalidatingWrites() { keep_exit_translations(was_); }
    InvalidatingWrites(const InvalidatingWrites &) = delete;
    InvalidatingWrites &operator=(const InvalidatingWrites &) = delete;

private:
    bool was_;
};

}  // namespace emu::engine
