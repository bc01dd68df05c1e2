// Fuzz target: the GDB remote protocol layer (framing, the packet reader,
// the session's commands) against a small target of RAM and registers.
//
// The input is what a debugger sends, or lines of packet payloads that are
// framed here with their checksums; its first byte picks which, and where
// the byte stream is cut into the pieces the socket delivers.  Every reply is a
// well-formed packet or an acknowledgement; a packet the session refuses
// is answered with one error reply (E01) or, when broken, with '-'; what
// the session accepts it does: register and memory writes reach the target
// and read back the same.  Cut anywhere, the stream gives the same replies
// and the same target.
#define FUZZ_TARGET "gdb_rsp_fuzz"
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emu_fuzz.h"
#include "frontend/gdb_rsp.h"

namespace {

using emu::gdb::Target;

struct FakeTarget : Target {
    static constexpr uint32_t RAM = 0x20000000, RAM_SIZE = 0x5000;
    uint32_t regs[emu::gdb::REG_COUNT] = {};
    std::vector<uint8_t> ram = std::vector<uint8_t>(RAM_SIZE, 0);
    std::map<std::pair<int, uint32_t>, uint32_t> points;  // (kind, addr) -> len
    int resumes = 0, interrupts = 0, detaches = 0, kills = 0, monitors = 0;

    bool read_reg(int n, uint32_t &v) override {
        EMU_CHECK(n >= 0 && n < emu::gdb::REG_COUNT, std::to_string(n));
        v = regs[n];
        return true;
    }
    bool write_reg(int n, uint32_t v) override {
        EMU_CHECK(n >= 0 && n < emu::gdb::REG_COUNT, std::to_string(n));
        regs[n] = v;
        return true;
    }
    size_t read_mem(uint32_t addr, uint8_t *buf, size_t len) override {
        EMU_CHECK(len <= emu::gdb::PacketReader::MAX_PACKET, std::to_string(len));
        if (addr < RAM || addr - RAM >= RAM_SIZE) return 0;
        size_t n = std::min<size_t>(len, RAM_SIZE - (addr - RAM));
        std::memcpy(buf, ram.data() + (addr - RAM), n);
        return n;
    }
    bool write_mem(uint32_t addr, const uint8_t *buf, size_t len) override {
        EMU_CHECK(len <= emu::gdb::PacketReader::MAX_PACKET, std::to_string(len));
        if (addr < RAM || addr - RAM > RAM_SIZE || len > RAM_SIZE - (addr - RAM)) return false;
        std::memcpy(ram.data() + (addr - RAM), buf, len);
        return true;
    }
    bool set_point(Point p, uint32_t addr, uint32_t len, bool insert) override {
        auto key = std::make_pair(int(p), addr);
        if (!insert) return points.erase(key) > 0;
        if (points.size() >= 8) return false;
        points[key] = len;
        return true;
    }
    void resume() override { resumes++; }
    void step() override { resumes++; }
    bool monitor(const std::string &command, std::string &out) override {
        monitors++;
        if (command != "help") return false;
        out = std::string(1500, 'h') + "\n";  // more than one console packet holds
        return true;
    }
    void interrupt() override { interrupts++; }
    void detach() override { detaches++; }
    void kill() override { kills++; }

    bool operator==(const FakeTarget &o) const {
        return std::memcmp(regs, o.regs, sizeof regs) == 0 && ram == o.ram && points == o.points &&
               resumes == o.resumes && interrupts == o.interrupts && detaches == o.detaches && kills == o.kills &&
               monitors == o.monitors;
    }
};

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hex number as the protocol writes addresses and lengths (32 bits).
bool number(const std::string &s, uint32_t &v) {
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        if (hex(c) < 0) return false;
        v = v << 4 | uint32_t(hex(c));
    }
    return true;
}

// "ADDR,LEN" at the start of a command's arguments, up to `stop`.
bool addr_len(const std::string &args, char stop, uint32_t &addr, uint32_t &len) {
    size_t comma = args.find(','), end = stop ? args.find(stop) : args.size();
    return comma != std::string::npos && end != std::string::npos && comma < end &&
           number(args.substr(0, comma), addr) && number(args.substr(comma + 1, end - comma - 1), len);
}

// The session's output: acknowledgements and framed packets, nothing else;
// returns the payloads, unescaped.
std::vector<std::string> replies(const std::string &out) {
    std::vector<std::string> all;
    for (size_t i = 0; i < out.size();) {
        if (out[i] == '+' || out[i] == '-') {
            i++;
            continue;
        }
        EMU_CHECK(out[i] == '$', out.substr(i, 40));
        size_t end = out.find('#', i);
        EMU_CHECK(end != std::string::npos && end + 3 <= out.size(), "a cut packet");
        std::string body = out.substr(i + 1, end - i - 1);
        int hi = hex(out[end + 1]), lo = hex(out[end + 2]);
        EMU_CHECK(hi >= 0 && lo >= 0 && uint8_t(hi << 4 | lo) == emu::gdb::checksum(body), body.substr(0, 40));
        std::string payload;
        for (size_t k = 0; k < body.size(); k++) {
            EMU_CHECK(body[k] != '$' && body[k] != '#', body.substr(0, 40));
            if (body[k] != '}') {
                payload += body[k];
                continue;
            }
            EMU_CHECK(k + 1 < body.size(), "a cut escape");
            payload += char(body[++k] ^ 0x20);
        }
        all.push_back(payload);
        i = end + 3;
    }
    return all;
}

struct Run {
    FakeTarget target;
    std::string out;
};

// The stream fed in pieces of the given lengths (cycling), or whole.
Run feed(const std::string &in, const std::vector<size_t> &pieces) {
    Run r;
    emu::gdb::Session s(r.target);
    size_t at = 0, k = 0;
    while (at < in.size() && !s.closing()) {
        size_t n = pieces.empty() ? in.size() : std::min(in.size() - at, pieces[k++ % pieces.size()]);
        r.out += s.receive(in.data() + at, n);
        at += n;
        // A running target stops at once, so the session takes commands again.
        if (s.running()) r.out += s.stopped(emu::gdb::Stop{});
    }
    return r;
}

// Each packet of a stream that never resumes, kills or detaches, in order,
// against what its reply says: refused commands answer E01 and change
// nothing, accepted writes land in a shadow of the target, reads return
// the shadow's bytes.
void check_replies(const std::string &in, const Run &run) {
    emu::gdb::PacketReader reader;
    std::vector<emu::gdb::PacketReader::Event> events;
    reader.feed(in.data(), in.size(), events);
    std::vector<std::string> r = replies(run.out);
    FakeTarget shadow;
    bool no_ack = false, sent = false;
    size_t p = 0;
    for (const auto &e : events) {
        using Event = emu::gdb::PacketReader::Event;
        if (e.kind == Event::Nak && !no_ack && sent) {
            EMU_CHECK(p < r.size(), "no resent reply");
            EMU_CHECK(p > 0 && r[p] == r[p - 1], "a Nak resends the last reply");
            p++;
        }
        if (e.kind != Event::Packet) continue;
        const std::string &cmd = e.payload;
        // A monitor command's output comes first, in console packets.
        if (cmd.rfind("qRcmd,", 0) == 0)
            while (p + 1 < r.size() && r[p].size() > 1 && r[p][0] == 'O' && r[p] != "OK") p++;
        EMU_CHECK(p < r.size(), "a packet without a reply: " + cmd.substr(0, 40));
        const std::string &reply = r[p++];
        sent = true;
        if (cmd == "QStartNoAckMode") no_ack = true;
        const char c = cmd.empty() ? 0 : cmd[0];
        const std::string args = cmd.size() > 1 ? cmd.substr(1) : "";
        uint32_t addr, len;
        if (c == 'M' || c == 'X') {
            EMU_CHECK(reply == "OK" || reply == "E01", cmd.substr(0, 40) + " -> " + reply);
            if (reply != "OK") continue;
            EMU_CHECK(addr_len(args, ':', addr, len), cmd.substr(0, 40));
            std::string body = args.substr(args.find(':') + 1);
            std::vector<uint8_t> bytes;
            EMU_CHECK(c == 'M' ? emu::gdb::from_hex(body, bytes) : emu::gdb::unescape(body, bytes), cmd.substr(0, 40));
            EMU_CHECK(bytes.size() == len, cmd.substr(0, 40));
            if (len) EMU_CHECK(shadow.write_mem(addr, bytes.data(), len), "accepted a write the target refuses");
        } else if (c == 'm') {
            if (reply == "E01") continue;
            EMU_CHECK(addr_len(args, 0, addr, len) && reply.size() % 2 == 0 && reply.size() <= 2 * size_t(len),
                      cmd + " -> " + reply.substr(0, 40));
            std::vector<uint8_t> want(len);
            size_t n = len ? shadow.read_mem(addr, want.data(), len) : 0;
            EMU_CHECK(reply == emu::gdb::to_hex(want.data(), n), cmd + " read something else");
        } else if (c == 'P' && reply == "OK") {
            uint32_t n = 0;
            std::vector<uint8_t> b;
            size_t eq = args.find('=');
            EMU_CHECK(eq != std::string::npos && number(args.substr(0, eq), n) && emu::gdb::from_hex(args.substr(eq + 1), b) &&
                          b.size() == 4,
                      cmd);
            shadow.regs[n] = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
        } else if (c == 'G' && reply == "OK") {
            std::vector<uint8_t> b;
            EMU_CHECK(emu::gdb::from_hex(args, b) && b.size() == 4u * emu::gdb::REG_COUNT, cmd.substr(0, 40));
            for (int n = 0; n < emu::gdb::REG_COUNT; n++)
                shadow.regs[n] = uint32_t(b[4 * n] | b[4 * n + 1] << 8 | b[4 * n + 2] << 16 | uint32_t(b[4 * n + 3]) << 24);
        } else if (c == 'g') {
            std::string want;
            for (uint32_t v : shadow.regs) {
                uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
                want += emu::gdb::to_hex(le, 4);
            }
            EMU_CHECK(reply == want, "g: " + reply.substr(0, 40));
        }
    }
    EMU_CHECK(p == r.size(), "a reply to nothing");
    EMU_CHECK(shadow.ram == run.target.ram && std::memcmp(shadow.regs, run.target.regs, sizeof shadow.regs) == 0,
              "the target holds what the accepted writes did not say");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    if (data[0] & 0x80) {
        // Lines of payloads, each framed with its checksum, as a debugger sends them.
        std::string framed;
        for (size_t pos = 0; pos <= in.size();) {
            size_t nl = std::min(in.find('\n', pos), in.size());
            std::string payload = in.substr(pos, nl - pos);
            char sum[4];
            std::snprintf(sum, sizeof sum, "%02x", emu::gdb::checksum(payload));
            framed += "$" + payload + "#" + sum;
            pos = nl + 1;
        }
        in = framed;
    }
    std::vector<size_t> pieces;
    for (int b = 0; b < 6; b += 2) pieces.push_back(1 + ((data[0] >> b) & 3) * 5);

    Run whole = feed(in, {});
    Run cut = feed(in, pieces);
    replies(cut.out);
    const bool plain = !whole.target.resumes && !whole.target.kills && !whole.target.detaches;
    if (plain) {
        EMU_CHECK(whole.out == cut.out, "replies depend on where the stream is cut");
        EMU_CHECK(whole.target == cut.target, "the target depends on where the stream is cut");
        check_replies(in, whole);
    } else {
        replies(whole.out);
    }
    return 0;
}
