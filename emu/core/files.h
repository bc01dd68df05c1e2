// Reading the files a user names on the command line (the image, a script,
// the LCD text): whole, with one-line errors, and a directory or an endless
// device refused instead of read.
#pragma once
#include <cstddef>
#include <string>

namespace emu {

constexpr size_t MAX_INPUT_FILE = 64u << 20;

// The whole file (or "-" for stdin) into `out`; "" or "PATH: cannot read the
// WHAT (reason)".  Regular files, pipes and character devices are read;
// anything longer than `max` bytes is refused.
std::string read_file(const std::string &path, const std::string &what, std::string &out,
                      size_t max = MAX_INPUT_FILE);

// strerror(errno) in lower case, as the messages put it.
std::string errno_text(int err);

}  // namespace emu
