// Switches for the engine functions replaced in engine_overrides.cpp.
#pragma once

namespace emu::engine {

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
