/*
 * Decodes and sends serial frames in simulated time, and moves console bytes to and from the host.
 * SerialTerminal records the edges of a frame, reads all its bits back in one event at the middle
 * of the stop bit, and sends by waking only where the level changes. HostConsole queues output for
 * a descriptor in put() and writes it in flush(), while take_input() reads what has arrived;
 * stdout and plain files go through stdio instead. The two classes share no state.
 */
#include "world/serial_terminal.h"

#include "core/local_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace emu {

namespace {
constexpr unsigned FRAME_BITS = 10;  // start, 8 data, stop
}

SerialTerminal::SerialTerminal(Scheduler &sched, Pins &pins, int line_in, int line_out, uint32_t baud)
    : sched_(sched), pins_(pins), in_(line_in), out_(line_out), baud_(baud) {
    if (in_ >= 0) pins_.listen(in_, [this](bool level) { edge(level); });
    // The line goes high before anything is sent, because a low level would look like a start bit
    // to the receiver.
    if (out_ >= 0) {
        driver_ = pins_.attach(out_);
        pins_.drive(driver_, Drive::High);
    }
}

SerialTerminal::~SerialTerminal() {
    // The waiting events capture this, so they must not outlive the terminal.
    sched_.cancel(rx_ev_);
    sched_.cancel(tx_ev_);
}

// Adding baud_ rounds to the nearest cycle. With a CPU_HZ of 72,000,000 and 115200 baud a bit is
// 625 cycles, and one half gives 312.5, rounded to 313. Counting from the frame's start keeps
// rounding errors from adding up over the bits.
Cycles SerialTerminal::bit_point(uint64_t halves) const { return Cycles((halves * CPU_HZ + baud_) / (2 * baud_)); }

// A falling edge on an idle line starts a frame; the edges after it are kept
// until the middle of its stop bit.
void SerialTerminal::edge(bool level) {
    if (busy_) {
        edges_.add(sched_.now(), level);
        return;
    }
    if (level) return;
    busy_ = true;
    start_ = sched_.now();
    edges_.clear();
    // The middle of the start bit: still low, or it was noise and the
    // receiver looks for the next falling edge at once.
    rx_ev_ = sched_.at(start_ + bit_point(1), [this] {
        rx_ev_ = 0;
        if (level_at(sched_.now())) {
            busy_ = false;
            return;
        }
        // Nineteen halves, or 9.5 bits, after the falling edge: the middle of the stop bit, 5938
        // cycles at 625 cycles a bit.
        rx_ev_ = sched_.at(start_ + bit_point(2 * (FRAME_BITS - 1) + 1), [this] { sample(); });
    });
}

bool SerialTerminal::level_at(Cycles t) const { return edges_.level_at(t); }

void SerialTerminal::sample() {
    rx_ev_ = 0;
    // Idle again from the middle of the stop bit, so a sender that is slightly fast can start its
    // next frame before the stop bit has fully passed.
    busy_ = false;
    auto bit = [&](unsigned k) { return level_at(start_ + bit_point(2 * k + 1)); };
    uint8_t byte = 0;
    // Least significant bit first: 0x41 arrives as 1 0 0 0 0 0 1 0. Bit k has its middle at 2k + 1
    // halves, as bit 0 is the start bit.
    for (unsigned k = 1; k <= 8; k++) byte = uint8_t(byte | unsigned(bit(k)) << (k - 1));
    bool stop = bit(FRAME_BITS - 1);
    edges_.clear();
    // A line held low gives one NUL, not a stream of them: the next frame needs a new falling
    // edge, so the line must rise first.
    if (!stop) framing_errors_++, byte = 0;
    if (on_byte) on_byte(byte);
}

void SerialTerminal::send(const std::string &bytes) {
    if (out_ < 0) return;
    queue_ += bytes;
    // While a frame is going out its last event calls send_next, which finds the added bytes by
    // itself.
    if (!tx_ev_) send_next();
}

void SerialTerminal::send_next() {
    tx_ev_ = 0;
    if (pos_ >= queue_.size()) {
        queue_.clear(), pos_ = 0;
        return;
    }
    // 0x41 becomes 0x282: the start bit is the 0 shifted in at bit 0, the stop bit is the 1 at bit
    // 9. The uint8_t cast keeps bytes above 0x7F from spreading their sign into the stop bit.
    tx_frame_ = uint16_t(uint16_t(uint8_t(queue_[pos_++])) << 1 | 1u << 9);
    tx_start_ = sched_.now();
    tx_bit_ = 0;
    tx_step();
}

// Drives the current bit and waits for the next change of level.
void SerialTerminal::tx_step() {
    tx_ev_ = 0;
    if (tx_bit_ >= FRAME_BITS) {
        send_next();
        return;
    }
    bool level = (tx_frame_ >> tx_bit_) & 1;
    pins_.drive(driver_, level ? Drive::High : Drive::Low);
    // Equal bits in a row need no event between them. Frame 0x282 is driven at bits 0, 1, 2, 7, 8
    // and 9, and the event at bit 10 ends the stop bit and fetches the next byte.
    unsigned next = tx_bit_ + 1;
    while (next < FRAME_BITS && bool((tx_frame_ >> next) & 1) == level) next++;
    tx_bit_ = next;
    tx_ev_ = sched_.at(tx_start_ + bit_point(2 * next), [this] { tx_step(); });
}

void SerialTerminal::settle() {
    sched_.cancel(tx_ev_);
    queue_.clear(), pos_ = 0;
    if (driver_ >= 0) pins_.drive(driver_, Drive::High);
}

}  // namespace emu

// The host's side.

namespace emu {

namespace {
constexpr size_t MAX_QUEUED = 1 << 20;  // output kept while the far end is slow

std::string errno_text() { return std::strerror(errno); }
}  // namespace

int listen_local(const std::string &spec, int &port, std::string &err) {
    // Drops "tcp:", so spec must be at least that long; substr throws on a shorter one.
    std::string p = spec.substr(4);
    char *end = nullptr;
    // strtol would take leading blanks and a sign, so the first character must be a digit. On -1
    // end stays null, and the n < 0 test below comes before *end for that reason.
    long n = p.empty() || !std::isdigit(static_cast<unsigned char>(p[0])) ? -1 : std::strtol(p.c_str(), &end, 10);
    if (n < 0 || *end || n > 65535) {
        err = spec + ": the port must be 0 to 65535 (0 takes a free port)";
        return -1;
    }
    return listen_local(int(n), port, err);
}

HostConsole::~HostConsole() { close(); }

// A failure can leave a descriptor open in fd_; close() or the destructor releases it.
std::string HostConsole::open(const std::string &spec) {
    name_ = spec;
    if (spec == "stdio") {
        kind_ = Kind::Stdio, file_ = stdout;
        return "";
    }
    if (spec == "pty") {
        kind_ = Kind::Pty;
        fd_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ < 0 || grantpt(fd_) || unlockpt(fd_)) return "pty: " + errno_text();
        termios t;
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(fd_, TCSANOW, &t);
        }
        // flush() and take_input() loop until the descriptor reports EAGAIN; a blocking one would
        // stop the run there.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        name_ = ptsname(fd_);
        return "";
    }
    if (spec.rfind("tcp:", 0) == 0) {
        kind_ = Kind::Tcp;
        std::string err;
        listen_fd_ = listen_local(spec, port_, err);
        return listen_fd_ < 0 ? err : "";
    }
    // The path is examined before it is opened, because the fopen at the end would create a
    // missing file or empty an existing one.
    struct stat st;
    bool exists = stat(spec.c_str(), &st) == 0;
    if (!exists && spec.rfind("/dev/", 0) == 0) return spec + ": no such device";
    if (exists && S_ISDIR(st.st_mode)) return spec + ": is a directory";
    if (exists && S_ISCHR(st.st_mode)) {
        kind_ = Kind::Device;
        fd_ = ::open(spec.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return spec + ": " + errno_text();
        tty_ = isatty(fd_);
        if (!tty_) return "";  // /dev/null and the like: written, never read
        termios t;
        if (tcgetattr(fd_, &t) != 0) return spec + ": " + errno_text();
        cfmakeraw(&t);
        // cfmakeraw leaves the stop bits and hardware flow control as it found them, so they are
        // cleared here. CLOCAL then ignores the modem lines, which a three-wire cable does not
        // have.
        t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 0, t.c_cc[VTIME] = 0;
        if (cfsetispeed(&t, B115200) || cfsetospeed(&t, B115200) || tcsetattr(fd_, TCSANOW, &t))
            return spec + ": cannot set 115200 8N1: " + errno_text();
        return "";
    }
    kind_ = Kind::File;
    file_ = std::fopen(spec.c_str(), "wb");
    if (!file_) return spec + ": cannot write the console file";
    return "";
}

std::string HostConsole::where() const {
    if (kind_ == Kind::Pty) return "console: " + name_;
    if (kind_ == Kind::Tcp) return "console: listening on 127.0.0.1:" + std::to_string(port_);
    return "";
}

bool HostConsole::wait_for_client(const volatile std::sig_atomic_t &stop) {
    if (kind_ != Kind::Tcp) return true;
    while (fd_ < 0 && !stop) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 100 ms limit lets the loop look at stop regularly even if nobody connects.
        if (::poll(&p, 1, 100) > 0) accept_client();
    }
    return fd_ >= 0;
}

void HostConsole::accept_client() {
    int fd = accept_waiting(listen_fd_, true);
    if (fd < 0) return;
    if (fd_ >= 0 && client_gone(fd_)) drop_client();  // it left before we read its end
    if (fd_ >= 0) {
        ::close(fd);  // one terminal at a time
        return;
    }
    fd_ = fd;
}

void HostConsole::drop_client() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Output meant for the old client must not reach the next one.
    out_.clear();
}

// Once MAX_QUEUED bytes wait, new ones are dropped, not the old ones. The line-start flag follows
// the dropped bytes too.
void HostConsole::put(uint8_t c) {
    at_line_start_ = c == '\n';
    if (file_) {
        std::fputc(c, file_);
        if (kind_ == Kind::Stdio && c == '\n') std::fflush(file_);
        return;
    }
    // A TCP console with no client is a cable with nothing at its end.
    if (fd_ >= 0 && out_.size() < MAX_QUEUED) out_ += char(c);
}

void HostConsole::start_line() {
    if (kind_ == Kind::Stdio && !at_line_start_) std::fputc('\n', file_);
    at_line_start_ = true;
}

void HostConsole::flush() {
    if (file_) {
        std::fflush(file_);  // a console file can be followed as the run goes
        return;
    }
    if (fd_ < 0) return;
    size_t done = 0;
    while (done < out_.size()) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, which ends
        // the process by default.
        ssize_t n = kind_ == Kind::Tcp ? ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL)
                                       : ::write(fd_, out_.data() + done, out_.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The far end is full: what was taken is erased below and the rest waits for the next
        // flush().
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The client went away (a pty without a reader keeps its bytes).
        if (kind_ == Kind::Tcp) drop_client();
        else out_.clear();
        return;
    }
    out_.erase(0, done);
}

std::string HostConsole::take_input() {
    if (kind_ == Kind::Tcp) accept_client();  // a second client is turned away at once
    if (fd_ < 0 || (kind_ == Kind::Device && !tty_)) return "";
    std::string in;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            in.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EOF on a socket: the client left; a new one may connect.
        if (kind_ == Kind::Tcp && (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))) drop_client();
        break;
    }
    return in;
}

void HostConsole::close() {
    // Queued bytes go out while the descriptors are still open. stdout is only flushed, as it
    // belongs to the process, and the reset members let the destructor call this again after an
    // explicit close().
    flush();
    if (file_ && kind_ == Kind::File) std::fclose(file_);
    if (file_ && kind_ == Kind::Stdio) std::fflush(file_);
    file_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    fd_ = listen_fd_ = -1;
}

}  // namespace emu
