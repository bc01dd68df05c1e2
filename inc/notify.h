// Notifications: short messages shown over everything else, the menu
// included, for 2 s or until taken down.
#pragma once
#include <cstddef>

#include "config.h"
#include "time.h"

// The notification screen and the time it was put up.  Read by the frame
// composer; written through the functions below.
extern struct display notify;
extern time_t notify_time;

// Shows fmt, formatted with arg, as a one-line notification in row 0 (at
// most 39 characters); the other rows and heights are left as they are.
void notify_show(const char *fmt, const char *arg);
// Shows lines (each ended by a NUL, the list by an empty line) one per row,
// reading no more than size bytes: at most 4 rows of 39 characters.
void notify_show_lines(const char *lines, size_t size);
// Takes the notification down.
void notify_dismiss();
// Switches the notification off once it is more than 2 s old.  Run by the
// frame composition and on every main-loop pass, so a notification expires
// even while there are no frames.
void notify_expire();
