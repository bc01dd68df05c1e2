// The GDB remote serial protocol, without sockets: packet framing and
// checksums, the byte stream split into packets, and the commands a debugger
// sends to a Cortex-M target, answered through a small target interface.
// The server feeds received bytes in and sends whatever comes back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu::gdb {

// "$payload#cc", with '$', '#', '}' and '*' escaped as '}' (c ^ 0x20).
std::string frame(const std::string &payload);
uint8_t checksum(const std::string &s);
std::string to_hex(const uint8_t *p, size_t n);
// Hex digits to bytes; false for an odd count or a non-hex character.
bool from_hex(const std::string &s, std::vector<uint8_t> &out);
// Binary data of an X packet with '}' escapes removed; false if it ends in '}'.
bool unescape(const std::string &s, std::vector<uint8_t> &out);

// Splits what the debugger sends into packets, interrupts and acks.
class PacketReader {
public:
    static constexpr size_t MAX_PACKET = 0x4000;
    struct Event {
        enum Kind { Packet, Interrupt, BadPacket, Ack, Nak } kind;
        std::string payload;  // raw, still escaped (Packet only)
    };
    void feed(const char *data, size_t n, std::vector<Event> &out);

private:
    enum State { Idle, Body, Sum1, Sum2 } state_ = Idle;
    std::string body_;
    int sum_hi_ = 0;
    bool too_long_ = false;
};

// The register file as the target description numbers it: r0-r12, sp, lr,
// pc, xpsr, then msp, psp, primask, basepri, faultmask, control.
constexpr int REG_SP = 13, REG_LR = 14, REG_PC = 15, REG_XPSR = 16, REG_MSP = 17, REG_PSP = 18, REG_PRIMASK = 19,
              REG_BASEPRI = 20, REG_FAULTMASK = 21, REG_CONTROL = 22, REG_COUNT = 23;
const std::string &target_xml();

// Why the target stopped.
struct Stop {
    enum Kind { Signal, Watch, Exited } kind = Signal;
    int signal = 5;  // 5 trap (breakpoint, step), 2 interrupt, 11 lock-up
    enum Access { Write, Read, Any } access = Write;
    uint32_t addr = 0;  // the watched address that was hit
    int status = 0;     // Exited
};
std::string stop_reply(const Stop &s);

// The debugger's view of the target.
struct Target {
    enum class Point { Software, Hardware, Write, Read, Access };  // Z0..Z4
    virtual bool read_reg(int n, uint32_t &v) = 0;
    virtual bool write_reg(int n, uint32_t v) = 0;
    // Reads as many bytes as are readable from addr on; returns that count.
    virtual size_t read_mem(uint32_t addr, uint8_t *buf, size_t len) = 0;
    virtual bool write_mem(uint32_t addr, const uint8_t *buf, size_t len) = 0;
    // False when the point cannot be set (none left) or was not set.
    virtual bool set_point(Point p, uint32_t addr, uint32_t len, bool insert) = 0;
    virtual void resume() = 0;
    virtual void step() = 0;  // one instruction, then a stop
    virtual void interrupt() = 0;  // the target answers later with a stop
    virtual void detach() = 0;
    virtual void kill() = 0;
    // A `monitor` command: false for an unknown one; `out` is what it prints.
    virtual bool monitor(const std::string &command, std::string &out) = 0;
    virtual ~Target() = default;
};

// One debugger connection.  The session starts with the target halted.
class Session {
public:
    explicit Session(Target &t) : t_(t) {}
    // Bytes from the debugger; returns the bytes to send back.
    std::string receive(const char *data, size_t n);
    // The target stopped after a resume or an interrupt: the reply to send.
    std::string stopped(const Stop &s);
    bool running() const { return running_; }
    bool closing() const { return closing_; }  // detached or killed: close after sending

private:
    std::string handle(const std::string &packet);  // reply payload, or "" for none
    std::string send(const std::string &payload);
    std::string reg_hex(int n);
    std::string read_memory(const std::string &args);
    std::string write_memory(const std::string &args, bool binary);
    std::string point(const std::string &args, bool insert);
    std::string query(const std::string &packet);
    std::string resume_at(const std::string &addr, bool step);  // c, s and vCont

    Target &t_;
    PacketReader reader_;
    bool no_ack_ = false, running_ = false, closing_ = false, silent_ = false;
    std::string last_sent_;
    std::string console_;  // "O" packets that go before the reply
    Stop last_stop_{};
};

}  // namespace emu::gdb
