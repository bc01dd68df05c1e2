/*
 * Speaks the GDB remote serial protocol between a debugger's raw bytes and a target interface.
 * Session::receive feeds the bytes to PacketReader, which turns them into events; a good packet
 * goes through handle, and its reply is framed and returned for the caller to send. Commands that
 * resume the target get no reply at once: running_ stays set, and packets go unhandled, until
 * stopped() reports the stop. The reader keeps its state between calls, so a packet may arrive in
 * pieces.
 */
#include "frontend/gdb_rsp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace emu::gdb {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole hex number of at most 8 digits; false for anything else.
bool parse_u32(const std::string &s, uint32_t &v) {
    // More than 8 digits would shift the top bits out of `v`.
    if (s.empty() || s.size() > 8) return false;
    v = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | uint32_t(d);
    }
    return true;
}

// "A,B" into two hex numbers.
bool parse_pair(const std::string &s, uint32_t &a, uint32_t &b) {
    size_t comma = s.find(',');
    // A second comma also fails, since it lands in the second number, where it is no hex digit.
    return comma != std::string::npos && parse_u32(s.substr(0, comma), a) && parse_u32(s.substr(comma + 1), b);
}

// Register values travel in the target's byte order: 0x08000123 becomes "23010008".
std::string le_hex(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return to_hex(b, 4);
}

const char *const ERROR = "E01";

}  // namespace

uint8_t checksum(const std::string &s) {
    unsigned sum = 0;
    for (unsigned char c : s) sum += c;
    return uint8_t(sum);
}

std::string frame(const std::string &payload) {
    std::string body;
    for (char c : payload) {
        // These four bytes have a meaning in the framing ('*' marks a run length), so they go out
        // as '}' and the byte with bit 5 flipped: '#' (0x23) becomes '}' and 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') body += '}', body += char(c ^ 0x20);
        else body += c;
    }
    char sum[4];
    // The sum covers the escaped body, as the receiver adds up what it sees. "OK" is 0x4f + 0x4b =
    // 0x9a, so it goes out as "$OK#9a".
    std::snprintf(sum, sizeof sum, "%02x", checksum(body));
    return "$" + body + "#" + sum;
}

std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) s += digits[p[i] >> 4], s += digits[p[i] & 15];
    return s;
}

bool from_hex(const std::string &s, std::vector<uint8_t> &out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
        // `out` may already hold the bytes before the bad digit, so it counts only when the result
        // is true.
        if (hi < 0 || lo < 0) return false;
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

bool unescape(const std::string &s, std::vector<uint8_t> &out) {
    out.clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '}') {
            out.push_back(uint8_t(s[i]));
            continue;
        }
        // A '}' at the very end has no byte to restore.
        if (++i == s.size()) return false;
        out.push_back(uint8_t(s[i] ^ 0x20));
    }
    return true;
}

// ---- framing ----

void PacketReader::feed(const char *data, size_t n, std::vector<Event> &out) {
    for (size_t i = 0; i < n; i++) {
        char c = data[i];
        switch (state_) {
        case Idle:
            if (c == '$') state_ = Body, body_.clear(), too_long_ = false;
            else if (c == '\x03') out.push_back({Event::Interrupt, {}});
            else if (c == '+') out.push_back({Event::Ack, {}});
            else if (c == '-') out.push_back({Event::Nak, {}});
            break;  // anything else between packets is line noise
        case Body:
            // A literal '#' in the data arrives escaped, so a bare one ends the body.
            if (c == '#') state_ = Sum1;
            else if (c == '$') body_.clear(), too_long_ = false;  // a new start: the old packet was cut
            else if (body_.size() < MAX_PACKET) body_ += c;
            else too_long_ = true;
            break;
        case Sum1:
            sum_hi_ = hex_digit(c);
            state_ = Sum2;
            break;
        case Sum2: {
            int lo = hex_digit(c);
            state_ = Idle;
            // The sum is taken over the body as received, still escaped; unescaping is left to the
            // command that carries binary data. A bad digit is -1 and fails before the shift, and
            // an overlong body is refused even if its kept part happens to match.
            bool ok = sum_hi_ >= 0 && lo >= 0 && uint8_t(sum_hi_ << 4 | lo) == checksum(body_) && !too_long_;
            out.push_back(ok ? Event{Event::Packet, body_} : Event{Event::BadPacket, {}});
            body_.clear();
            break;
        }
        }
    }
}

// ---- target description ----

const std::string &target_xml() {
    // Built once, on the first call. The regnum values are the numbers that the g, G, p and P
    // commands use, so they must stay in step with the target's register order.
    static const std::string xml = [] {
        std::string s =
            "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
            "<architecture>arm</architecture>\n<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
        for (int r = 0; r < 13; r++) s += "<reg name=\"r" + std::to_string(r) + "\" bitsize=\"32\" regnum=\"" + std::to_string(r) + "\"/>\n";
        s += "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
             "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
             "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
             "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
             "</feature>\n<feature name=\"org.gnu.gdb.arm.m-system\">\n"
             "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
             "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
             "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
             "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
             "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
             "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
             "</feature>\n</target>\n";
        return s;
    }();
    return xml;
}

std::string stop_reply(const Stop &s) {
    char buf[48];
    if (s.kind == Stop::Exited) std::snprintf(buf, sizeof buf, "W%02x", s.status & 0xFF);
    else if (s.kind == Stop::Watch) {
        // Indexed by s.access: 0 is a write, 1 a read, 2 either. A write hit at 0x20000010 gives
        // "T05watch:20000010;".
        static const char *const kinds[] = {"watch", "rwatch", "awatch"};
        std::snprintf(buf, sizeof buf, "T05%s:%08x;", kinds[s.access], s.addr);
    } else std::snprintf(buf, sizeof buf, "T%02x", s.signal & 0xFF);
    return buf;
}

// ---- the session ----

std::string Session::send(const std::string &payload) {
    // Kept framed, so that a '-' from the debugger can be answered with the same bytes.
    last_sent_ = frame(payload);
    return last_sent_;
}

std::string Session::receive(const char *data, size_t n) {
    std::vector<PacketReader::Event> events;
    reader_.feed(data, n, events);
    std::string out;
    for (const auto &e : events) {
        // Once a detach, kill or exit has closed the session, the events left in this batch are
        // dropped.
        if (closing_) break;
        switch (e.kind) {
        case PacketReader::Event::Ack: break;
        case PacketReader::Event::Nak:
            if (!no_ack_) out += last_sent_;  // the debugger asks for the last packet again
            break;
        case PacketReader::Event::BadPacket:
            if (!no_ack_) out += '-';
            break;
        case PacketReader::Event::Interrupt:
            // Nothing is sent here; the debugger hears of the halt through stopped().
            if (running_) t_.interrupt();
            break;
        case PacketReader::Event::Packet: {
            // Tested before handle runs, so the packet that turns acknowledgements off still gets
            // its '+'.
            if (!no_ack_) out += '+';
            silent_ = false;
            std::string reply = handle(e.payload);
            out += console_;
            console_.clear();
            // An empty reply is still sent, as "$#00", which means "not supported". Only silent_
            // holds a reply back.
            if (!silent_) out += send(reply);
            break;
        }
        }
    }
    return out;
}

// Must follow a resume or step once the target halts: until running_ is cleared here, incoming
// packets are acknowledged at most. The stop is kept to answer a later '?'.
std::string Session::stopped(const Stop &s) {
    last_stop_ = s;
    running_ = false;
    if (s.kind == Stop::Exited) closing_ = true;
    return send(stop_reply(s));
}

std::string Session::reg_hex(int n) {
    uint32_t v = 0;
    // Eight x mark an unavailable register and keep the ones after it at their place in a 'g'
    // reply.
    if (!t_.read_reg(n, v)) return "xxxxxxxx";
    return le_hex(v);
}

std::string Session::read_memory(const std::string &args) {
    uint32_t addr, len;
    // A byte takes two hex digits, so half a packet is the most that one reply can carry.
    if (!parse_pair(args, addr, len) || len > PacketReader::MAX_PACKET / 2) return ERROR;
    std::vector<uint8_t> buf(len);
    size_t got = len ? t_.read_mem(addr, buf.data(), len) : 0;
    // A shorter read is answered with the bytes it got, and only a read that got nothing is an
    // error. A length of 0 gives an empty reply.
    if (len && got == 0) return ERROR;
    return to_hex(buf.data(), got);
}

std::string Session::write_memory(const std::string &args, bool binary) {
    size_t colon = args.find(':');
    uint32_t addr, len;
    std::vector<uint8_t> data;
    if (colon == std::string::npos || !parse_pair(args.substr(0, colon), addr, len)) return ERROR;
    std::string body = args.substr(colon + 1);
    // The length counts decoded bytes, so it is compared after decoding: "20000000,2:0aff" carries
    // two.
    if (!(binary ? unescape(body, data) : from_hex(body, data)) || data.size() != len) return ERROR;
    // A length of 0 answers OK without touching the target; debuggers probe for the X command that
    // way.
    if (len && !t_.write_mem(addr, data.data(), len)) return ERROR;
    return "OK";
}

std::string Session::point(const std::string &args, bool insert) {
    // "type,addr,kind" with an optional ";cond..." that we do not evaluate.
    std::string a = args.substr(0, args.find(';'));
    if (a.size() < 2 || a[1] != ',') return ERROR;
    if (a[0] < '0' || a[0] > '4') return "";  // a kind of point we do not know
    uint32_t addr, kind;
    if (!parse_pair(a.substr(2), addr, kind)) return ERROR;
    // In the order of the packet's type digit, 0 to 4. "2,20000010,4" is a write watchpoint of 4
    // bytes at 0x20000010.
    static const Target::Point points[] = {Target::Point::Software, Target::Point::Hardware, Target::Point::Write,
                                           Target::Point::Read, Target::Point::Access};
    return t_.set_point(points[a[0] - '0'], addr, kind, insert) ? "OK" : ERROR;
}

std::string Session::query(const std::string &p) {
    if (p.rfind("qSupported", 0) == 0)
    {
        char buf[80];
        std::snprintf(buf, sizeof buf, "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+",
                      PacketReader::MAX_PACKET);
        return buf;
    }
    if (p.rfind("qRcmd,", 0) == 0) {
        std::vector<uint8_t> b;
        // The command text comes as hex: "68656c70" is "help".
        if (!from_hex(p.substr(6), b)) return ERROR;
        std::string out;
        bool known = t_.monitor(std::string(b.begin(), b.end()), out);
        // The command's output as console output, in pieces a packet holds.
        for (size_t at = 0; at < out.size(); at += 512)
            console_ += frame("O" + to_hex(reinterpret_cast<const uint8_t *>(out.data()) + at, std::min<size_t>(512, out.size() - at)));
        return known ? "OK" : ERROR;
    }
    if (p == "QStartNoAckMode") {
        // The reply itself is still acknowledged.
        no_ack_ = true;
        return "OK";
    }
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        uint32_t off, len;
        // 31 is the length of the prefix matched above.
        if (!parse_pair(p.substr(31), off, len)) return ERROR;
        const std::string &x = target_xml();
        if (off > x.size()) return ERROR;
        std::string part = x.substr(off, len);
        // 'm' says that more follows, 'l' that this is the last part. Of 1000 characters, offset
        // 600 with length 300 gives 'm' and offset 900 gives 'l'. An offset right at the end gives
        // a bare 'l'.
        return (off + part.size() < x.size() ? "m" : "l") + part;
    }
    // Has to come after the target.xml test, whose requests begin the same way.
    if (p.rfind("qXfer:features:read:", 0) == 0) return "E00";  // no other annex
    if (p == "qAttached") return "1";
    if (p == "qC") return "QC1";
    if (p == "qfThreadInfo") return "m1";
    if (p == "qsThreadInfo") return "l";
    if (p.rfind("qSymbol", 0) == 0) return "OK";
    return "";  // not supported
}

std::string Session::resume_at(const std::string &a, bool step) {
    uint32_t addr;
    if (!a.empty()) {
        if (!parse_u32(a, addr)) return ERROR;
        t_.write_reg(REG_PC, addr);
    }
    // Set before the target starts, so a stopped() called from inside step or resume would still
    // have the last word.
    running_ = true;
    silent_ = true;  // the reply is the stop
    if (step) t_.step();
    else t_.resume();
    return "";
}

std::string Session::handle(const std::string &p) {
    if (running_) {
        // All-stop mode: nothing but an interrupt while the target runs.
        silent_ = true;
        return "";
    }
    char cmd = p.empty() ? 0 : p[0];
    std::string args = p.size() > 1 ? p.substr(1) : "";
    switch (cmd) {
    case '?': return stop_reply(last_stop_);
    case 'g': {
        std::string s;
        for (int r = 0; r < REG_COUNT; r++) s += reg_hex(r);
        return s;
    }
    case 'G': {
        std::vector<uint8_t> b;
        // The size check keeps the indexing below inside `b`.
        if (!from_hex(args, b) || b.size() != 4u * REG_COUNT) return ERROR;
        for (int r = 0; r < REG_COUNT; r++) {
            const uint8_t *q = &b[4 * size_t(r)];
            // The top byte is widened to unsigned before its shift, since 0x80 and up would reach
            // the sign bit of an int. A refused register ends the command with the ones before it
            // already written.
            if (!t_.write_reg(r, uint32_t(q[0] | q[1] << 8 | q[2] << 16 | uint32_t(q[3]) << 24))) return ERROR;
        }
        return "OK";
    }
    case 'p': {
        uint32_t n;
        if (!parse_u32(args, n) || n >= REG_COUNT) return ERROR;
        return reg_hex(int(n));
    }
    case 'P': {
        size_t eq = args.find('=');
        uint32_t n;
        std::vector<uint8_t> b;
        if (eq == std::string::npos || !parse_u32(args.substr(0, eq), n) || n >= REG_COUNT ||
            !from_hex(args.substr(eq + 1), b) || b.size() != 4)
            return ERROR;
        // The value has the byte order of le_hex: "P0=78563412" writes 0x12345678 to r0.
        return t_.write_reg(int(n), uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24)) ? "OK" : ERROR;
    }
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'Z': return point(args, true);
    case 'z': return point(args, false);
    case 's':
    case 'S':
    case 'c':
    case 'C': {
        // An optional resume address ("c addr"; "C sig;addr"); the signal is not delivered.
        std::string a = args;
        if (cmd == 'C' || cmd == 'S') {
            size_t semi = a.find(';');
            // "05;8000100" leaves "8000100", while "05" alone leaves "" and the target goes on
            // from its PC.
            a = semi == std::string::npos ? "" : a.substr(semi + 1);
        }
        return resume_at(a, cmd == 's' || cmd == 'S');
    }
    case 'D':
        // The OK still goes out, because receive looks at closing_ before an event and not after
        // it.
        closing_ = true;
        t_.detach();
        return "OK";
    case 'k':
        closing_ = true;
        // The protocol has no reply to 'k', unlike vKill below, which is answered with OK.
        silent_ = true;
        t_.kill();
        return "";
    case 'H':
    case 'T': return "OK";  // one thread
    case 'v':
        if (p.rfind("vKill", 0) == 0) {
            closing_ = true;
            t_.kill();
            return "OK";
        }
        if (p == "vCont?") return "vCont;c;C;s;S";
        if (p.rfind("vCont;", 0) == 0) {
            // One thread: the first action is the one for it ("s", "c", "S05", "c:1", ...).
            std::string action = p.substr(6, p.find(';', 6) - 6);
            // "vCont;s:1;c" yields the action "s:1", of which only the letter counts; a signal
            // number or thread id after it is ignored.
            char kind = action.empty() ? 0 : action[0];
            if (kind != 'c' && kind != 'C' && kind != 's' && kind != 'S') return ERROR;
            return resume_at("", kind == 's' || kind == 'S');
        }
        return "";  // the rest: not supported
    case 'q':
    case 'Q': return query(p);
    default: return "";
    }
}

}  // namespace emu::gdb
