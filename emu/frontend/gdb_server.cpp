/*
 * Serves one debugger at a time over TCP and turns its requests into operations on the core's
 * debug unit. The run loop's thread does the socket work: poll() accepts a client, feeds received
 * bytes to the session, which acts on the board through the target overrides, and sends back the
 * reply. Between polls a helper thread only watches the sockets and cuts the run short when input
 * arrives. The two threads meet in the atomics watching_, watched_client_ and closing_. After each
 * run of the board after_run() must see the exit, so that a stop reaches the debugger.
 */
#include "frontend/gdb_server.h"

#include "core/local_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "core/cpu_debug.h"

namespace emu {

GdbServer::GdbServer(Board &board) : board_(board) {}

GdbServer::~GdbServer() {
    closing_ = true;
    // The thread uses both descriptors, so it has to end before they are closed. It sees closing_
    // within about 10 ms, the longest it sleeps or polls.
    if (watcher_.joinable()) watcher_.join();
    if (client_ >= 0) close(client_);
    if (listen_ >= 0) close(listen_);
}

std::string GdbServer::listen(int port) {
    std::string err;
    listen_ = listen_local(port, port_, err);
    if (listen_ < 0) return err;
    // Started only once listen_ is valid, since the thread reads it without a lock.
    watcher_ = std::thread([this] { watch_sockets(); });
    return "";
}

void GdbServer::watch_sockets() {
    while (!closing_) {
        if (!watching_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int client = watched_client_;
        pollfd fds[2] = {{listen_, POLLIN, 0}, {client, POLLIN, 0}};
        // The exchange lets one side win: if poll() or stopped() has already cleared watching_,
        // the core is not halted, and one arming gives at most one halt.
        if (::poll(fds, client >= 0 ? 2 : 1, 10) > 0 && watching_.exchange(false)) board_.cpu().halt_soon();
    }
}

void GdbServer::accept_client() {
    int fd = accept_waiting(listen_, false);
    if (fd < 0) return;
    if (client_ >= 0) {
        // Accepted and then closed, because a connection left waiting would keep the listening
        // socket readable and end each run early.
        close(fd);  // one debugger at a time
        return;
    }
    client_ = fd;
    session_ = std::make_unique<gdb::Session>(static_cast<gdb::Target &>(*this));
    // Attaching halts the core where it is.
    wait_attach_ = false;
    halted_ = true;
    interrupt_ = false;
}

// Loops over partial writes. A failure drops the client and destroys session_, so callers must
// test session_ again afterwards.
void GdbServer::send(const std::string &bytes) {
    size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop_client();
            return;
        }
        done += size_t(n);
    }
}

void GdbServer::drop_client() {
    // Makes a second call harmless, as when finish() follows a send that has already dropped the
    // client.
    if (client_ < 0) return;
    close(client_);
    client_ = -1;
    session_.reset();
    Cpu::Debug &d = board_.cpu().debug();
    d.clear();
    d.resume();
    halted_ = false;
}

void GdbServer::poll(int timeout_ms) {
    if (listen_ < 0) return;
    watching_ = false;
    poll_sockets(timeout_ms);
    // Published before watching_ is set, so the watcher never arms with the previous client's
    // descriptor.
    watched_client_ = client_;
    watching_ = !halted();  // the board runs next
}

void GdbServer::poll_sockets(int timeout_ms) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}};
    int n = ::poll(fds, client_ >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0) return;
    if (fds[0].revents & POLLIN) accept_client();
    // A client accepted just above was not in the poll set, so its revents is still 0 and its
    // first bytes wait for the next call.
    if (client_ < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[4096];
    ssize_t got = recv(client_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) return;
    if (got <= 0) {
        drop_client();  // the debugger went away, perhaps in the middle of a packet
        return;
    }
    send(session_->receive(buf, size_t(got)));
    if (!session_) return;
    // interrupt() only sets a flag during receive(), so the stop reply (signal 2) goes out after
    // the reply to the received bytes.
    if (interrupt_) {
        interrupt_ = false;
        gdb::Stop s;
        s.signal = 2;
        stopped(s);
    }
    // Checked after the send, so the answer to a detach or kill leaves before the socket closes.
    if (session_ && session_->closing()) drop_client();
}

void GdbServer::stopped(const gdb::Stop &s) {
    halted_ = true;
    watching_ = false;
    if (session_) send(session_->stopped(s));
}

bool GdbServer::after_run(Cpu::Exit r) {
    // With no debugger a lock-up is left to the caller, which ends the run with it.
    if (!session_) return false;
    Cpu::Debug &d = board_.cpu().debug();
    gdb::Stop s;
    if (r == Cpu::Exit::Lockup) {
        s.signal = 11;  // the core locked up: the debugger may look at it
    } else if (r == Cpu::Exit::Stopped && d.stop() != Cpu::Debug::Stop::None) {  // Step: a trap
        if (d.stop() == Cpu::Debug::Stop::Watch) {
            s.kind = gdb::Stop::Watch;
            s.addr = d.watch_addr();
            s.access = d.watch_access() == Cpu::Debug::Access::Write  ? gdb::Stop::Write
                       : d.watch_access() == Cpu::Debug::Access::Read ? gdb::Stop::Read
                                                                      : gdb::Stop::Any;
        }
    } else {
        // Other exits, such as Stopped with no debug stop recorded, are not reported, and the
        // caller carries on as after a normal step.
        return false;
    }
    stopped(s);
    return true;
}

void GdbServer::finish(int status) {
    if (!session_) return;
    gdb::Stop s;
    s.kind = gdb::Stop::Exited;
    s.status = status;
    // An exit is a stop reply, so it is sent only if the debugger has resumed the target and is
    // waiting for one.
    if (session_->running()) send(session_->stopped(s));
    drop_client();
}

// ---- the target ----

bool GdbServer::read_reg(int n, uint32_t &v) { return board_.cpu().debug().read_reg(n, v); }
bool GdbServer::write_reg(int n, uint32_t v) { return board_.cpu().debug().write_reg(n, v); }

size_t GdbServer::read_mem(uint32_t addr, uint8_t *buf, size_t len) {
    return board_.cpu().debug().read(addr, buf, len);
}

bool GdbServer::write_mem(uint32_t addr, const uint8_t *buf, size_t len) {
    return board_.cpu().debug().write(addr, buf, len);
}

bool GdbServer::set_point(Point p, uint32_t addr, uint32_t len, bool insert) {
    Cpu::Debug &d = board_.cpu().debug();
    switch (p) {
    case Point::Software:
    // Both kinds share the core's breakpoints, and len plays no part.
    case Point::Hardware: return d.set_breakpoint(addr, insert);
    case Point::Write: return d.set_watchpoint(addr, len, Cpu::Debug::Access::Write, insert);
    case Point::Read: return d.set_watchpoint(addr, len, Cpu::Debug::Access::Read, insert);
    case Point::Access: return d.set_watchpoint(addr, len, Cpu::Debug::Access::Any, insert);
    }
    return false;
}

void GdbServer::resume() {
    board_.cpu().debug().resume();
    halted_ = false;
}

void GdbServer::step() {
    board_.cpu().debug().step();
    // Lets the run loop run the board again; after_run() sets halted_ once the step has trapped.
    halted_ = false;
}

// The board's own commands, for `monitor ...`.  The core stays halted.
bool GdbServer::monitor(const std::string &command, std::string &out) {
    std::string c = command;
    while (!c.empty() && c.back() == ' ') c.pop_back();
    while (!c.empty() && c.front() == ' ') c.erase(0, 1);
    if (c == "help") {
        out = "monitor help         this list\n"
              "monitor reset        system reset (as AIRCR.SYSRESETREQ); the core halts at the reset handler\n"
              "monitor power-cycle  power off and on: RAM cleared, flash kept; the core halts at the reset handler\n"
              "After either, `maintenance flush register-cache` shows the new registers.\n";
        return true;
    }
    if (c == "reset" || c == "power-cycle") {
        if (c == "reset") board_.system_reset(Board::Reset::Software);
        else board_.power_cycle();
        Cpu::Debug &d = board_.cpu().debug();
        // Resumes only the core's debug state. halted_ stays true, so the run loop still holds the
        // board at the reset handler.
        d.resume();
        char buf[96];
        // Bit 0, the Thumb bit, is masked off: 0x08000131 prints as 0x08000130.
        std::snprintf(buf, sizeof buf, "%s at %.3f ms: pc 0x%08x\n", c == "reset" ? "reset" : "power cycle",
                      to_ms(board_.sched.now()), board_.cpu().pc() & ~1u);
        out = buf;
        return true;
    }
    out = "unknown monitor command \"" + c + "\": try `monitor help`\n";
    return false;
}

void GdbServer::interrupt() { interrupt_ = true; }

void GdbServer::detach() {}  // drop_client() lets the board run on once the reply is out

// The run loop tests killed() after polling and ends the run itself.
void GdbServer::kill() { killed_ = true; }

}  // namespace emu
