// The monitor: script actions given while the board runs, one a line and
// without a time ("type \" \"", "jumper A0-A1 on", "frame-text"), from stdin
// or from one TCP client at a time on 127.0.0.1.  A line runs at the board
// time of the step it arrives in; its reports come back as in a script,
// "@<ms> action: result", and a line that does not parse gets one
// "error: ..." line.  "help" lists the actions, "quit" ends the run.
#pragma once
#include <functional>
#include <string>

#include "frontend/script.h"

namespace emu {

class Monitor {
public:
    explicit Monitor(Board &board);
    ~Monitor();

    // "stdio" or "tcp:PORT" (0: a free port); "" or a message.
    std::string open(const std::string &spec);
    bool on_stdin() const { return listen_fd_ < 0; }
    int port() const { return port_; }
    // How lines for stdout are written (so that they start on a line of
    // their own beside the console); default: puts.
    std::function<void(const std::string &)> to_stdout;

    void poll();  // runs every complete line that arrived
    bool quit() const { return quit_; }

private:
    void line(const std::string &text);
    void send(const std::string &line);
    void accept_client();
    void drop_client();

    Board &board_;
    Reply reply_;
    int in_fd_ = -1, listen_fd_ = -1, port_ = -1;
    bool quit_ = false;
    std::string pending_;
};

}  // namespace emu
