// Firmware version, shown in the banner and the menu and reported to the host.
#include "config.h"
#include "osd_version.h"

extern const char fw_ver[] = OSD_VERSION;
