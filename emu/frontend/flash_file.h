// The flash file of --flash: the whole 64 KB flash array kept from run to
// run.  It is the user's data (the board's settings live in its last two
// pages), so it is checked before the run and replaced only whole: the save
// writes a new file beside it and renames that over the old one.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

// The pages the board keeps its settings in: the image must leave them to
// the flash file.
constexpr uint32_t SETTINGS_PAGES = 0x0800F800, SETTINGS_PAGES_END = 0x08010000;

struct FlashFile {
    std::string path;    // as the user gave it
    std::string target;  // the file itself (links followed): the save replaces it
    bool existed = false;
    mode_t mode = 0;     // of the existing file, kept by the save
    uid_t uid = 0;
    gid_t gid = 0;
};

// Opens the flash file for a run and reads it into data[0, size).  A missing
// file starts erased (0xFF), in a folder that must exist and take a new
// file.  An existing one must be a regular file of exactly `size` bytes
// that can be read and written.  "" or a one-line message; the file is
// never changed here.
std::string open_flash_file(const std::string &path, FlashFile &f, uint8_t *data, size_t size);

// Writes data[0, size) to a new file in the same folder and renames it over
// the flash file.  On a failure the old file is left as it was; "" or a
// one-line message.
std::string save_flash_file(const FlashFile &f, const uint8_t *data, size_t size);

}  // namespace emu
