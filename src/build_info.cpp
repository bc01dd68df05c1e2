// Firmware version, shown in the banner and the menu and reported to the host.
#include "config.h"

extern const char fw_ver[] = "1.9";
