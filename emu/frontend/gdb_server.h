// A GDB remote target for the emulated board: one debugger at a time on a
// TCP port of 127.0.0.1.  The run loop calls poll() between steps of board
// time and does not run the board while halted(), so board time stands still
// while the debugger holds the core.  A debugger attaching halts the board
// where it is; one that detaches or goes away leaves it running with no
// breakpoints or watchpoints.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/cpu.h"
#include "frontend/gdb_rsp.h"

namespace emu {

class Board;

class GdbServer : private gdb::Target {
public:
    explicit GdbServer(Board &board);
    ~GdbServer() override;
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Listens on 127.0.0.1:port (0: a free port, see port()); "" or an error.
    std::string listen(int port);
    int port() const { return port_; }
    // Hold the board from now until a debugger attaches and resumes it.
    void hold_until_attached() { wait_attach_ = true; }

    // Takes a new debugger, its packets and interrupts; waits up to
    // timeout_ms for the first of them.
    void poll(int timeout_ms);
    bool halted() const { return wait_attach_ || halted_; }
    bool connected() const { return client_ >= 0; }
    bool killed() const { return killed_; }
    // After a run of the board: true when it stopped for the debugger (a
    // breakpoint, watchpoint, step or a lock-up the debugger now holds).
    bool after_run(Cpu::Exit r);
    // The run is over: the debugger learns that the program exited.
    void finish(int status);

private:
    bool read_reg(int n, uint32_t &v) override;
    bool write_reg(int n, uint32_t v) override;
    size_t read_mem(uint32_t addr, uint8_t *buf, size_t len) override;
    bool write_mem(uint32_t addr, const uint8_t *buf, size_t len) override;
    bool set_point(Point p, uint32_t addr, uint32_t len, bool insert) override;
    void resume() override;
    void step() override;
    bool monitor(const std::string &command, std::string &out) override;
    void interrupt() override;
    void detach() override;
    void kill() override;

    void poll_sockets(int timeout_ms);
    void accept_client();
    void send(const std::string &bytes);
    void drop_client();  // clean close; the board runs on
    void stopped(const gdb::Stop &s);

    // While the board runs, a helper thread watches both sockets: input (an
    // interrupt, a new debugger) halts the run at once for the next poll().
    void watch_sockets();
    std::thread watcher_;
    std::atomic<int> watched_client_{-1};
    std::atomic<bool> watching_{false}, closing_{false};

    Board &board_;
    int listen_ = -1, client_ = -1, port_ = 0;
    std::unique_ptr<gdb::Session> session_;
    bool wait_attach_ = false, halted_ = false, killed_ = false, interrupt_ = false;
};

}  // namespace emu
