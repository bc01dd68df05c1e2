// The far end of a serial cable: a terminal at a fixed rate and framing
// (8 data bits, no parity, 1 stop bit).  Its receiver reads the line it is
// connected to, nothing else: a falling edge while idle starts a frame, each
// bit is sampled in its middle, and a frame whose stop bit is low is a
// framing error, delivered as a NUL byte as a POSIX terminal does.  Its
// transmitter drives the other line, high while idle.
//
// HostConsole is the host's side of that terminal: where the bytes it reads
// go and where the keys typed for the board come from.
#pragma once
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/sim.h"

namespace emu {

class SerialTerminal {
public:
    // line_in: the pin the terminal listens to (the chip's TX); line_out: the
    // pin it drives (the chip's RX), or -1.
    SerialTerminal(Scheduler &sched, Pins &pins, int line_in, int line_out, uint32_t baud = 115200);
    ~SerialTerminal();

    std::function<void(uint8_t)> on_byte;  // a received byte (NUL for a framing error)
    void send(const std::string &bytes);   // queued, sent back to back
    unsigned framing_errors() const { return framing_errors_; }
    void settle();  // drops what is still queued; the line back to idle

private:
    Cycles bit_point(uint64_t halves) const;  // half bits from a frame's start
    void edge(bool level);
    void sample();
    bool level_at(Cycles t) const;
    void send_next();
    void tx_step();

    Scheduler &sched_;
    Pins &pins_;
    int in_, out_ = -1, driver_ = -1;
    uint32_t baud_;
    // Receiver.
    bool busy_ = false;
    Cycles start_ = 0;
    EdgeRecord edges_;
    Scheduler::Id rx_ev_ = 0;
    unsigned framing_errors_ = 0;
    // Transmitter.
    std::string queue_;
    size_t pos_ = 0;
    Cycles tx_start_ = 0;
    unsigned tx_bit_ = 0;
    uint16_t tx_frame_ = 0;  // start, 8 data, stop as bits 0..9
    Scheduler::Id tx_ev_ = 0;
};

// Listens on 127.0.0.1 for "tcp:PORT" (0: a free port); returns the socket
// or -1 with err set.  port gets the port listened on.
int listen_local(const std::string &spec, int &port, std::string &err);

class HostConsole {
public:
    enum class Kind { Stdio, Pty, Tcp, Device, File };
    ~HostConsole();

    // "stdio", "pty", "tcp:PORT", a character device (a serial port is set to
    // 115200 8N1 raw) or a file written with the raw bytes.  Returns "" or a
    // message; a path under /dev that does not exist is refused, so nothing
    // is ever created there.
    std::string open(const std::string &spec);
    Kind kind() const { return kind_; }
    // Someone types at it as the board runs: paced to wall time by default.
    bool interactive() const { return kind_ == Kind::Pty || kind_ == Kind::Tcp || (kind_ == Kind::Device && tty_); }
    // The line that tells the user where to connect ("" if none).
    std::string where() const;
    int port() const { return port_; }
    // tcp: holds the run until a client connects; false if stop was set first.
    bool wait_for_client(const volatile std::sig_atomic_t &stop);

    void put(uint8_t c);
    void start_line();         // stdio: a report line starts on a line of its own
    void flush();              // what put() queued, as far as the far end takes it now
    std::string take_input();  // bytes typed since the last call
    void close();

private:
    void accept_client();
    void drop_client();

    Kind kind_ = Kind::Stdio;
    FILE *file_ = nullptr;
    int fd_ = -1;         // pty master, device or TCP client
    int listen_fd_ = -1;  // tcp
    int port_ = -1;
    bool tty_ = false;
    bool at_line_start_ = true;
    std::string name_, out_;
};

}  // namespace emu
