// The remote protocol without sockets: framing, the packet reader on broken
// input, and a session's replies against a small fake target.
#include <gtest/gtest.h>

#include <map>

#include "frontend/gdb_rsp.h"

using namespace emu::gdb;

namespace {

struct FakeTarget : Target {
    uint32_t regs[REG_COUNT] = {};
    std::map<uint32_t, uint8_t> mem;  // readable bytes
    std::vector<std::string> log;
    bool read_reg(int n, uint32_t &v) override { return n < REG_COUNT ? (v = regs[n], true) : false; }
    bool write_reg(int n, uint32_t v) override { return n < REG_COUNT ? (regs[n] = v, true) : false; }
    size_t read_mem(uint32_t addr, uint8_t *buf, size_t len) override {
        size_t i = 0;
        for (; i < len && mem.count(uint32_t(addr + i)); i++) buf[i] = mem[uint32_t(addr + i)];
        return i;
    }
    bool write_mem(uint32_t addr, const uint8_t *buf, size_t len) override {
        for (size_t i = 0; i < len; i++)
            if (!mem.count(uint32_t(addr + i))) return false;
        for (size_t i = 0; i < len; i++) mem[uint32_t(addr + i)] = buf[i];
        return true;
    }
    bool set_point(Point p, uint32_t addr, uint32_t len, bool insert) override {
        log.push_back(std::string(insert ? "Z" : "z") + std::to_string(int(p)) + " " + std::to_string(addr) + " " +
                      std::to_string(len));
        return addr != 0xdead;
    }
    void resume() override { log.push_back("resume"); }
    void step() override { log.push_back("step"); }
    bool monitor(const std::string &command, std::string &out) override {
        log.push_back("monitor " + command);
        out = command == "help" ? "the list\n" : "";
        return command == "help";
    }
    void interrupt() override { log.push_back("interrupt"); }
    void detach() override { log.push_back("detach"); }
    void kill() override { log.push_back("kill"); }
};

std::string packet(const std::string &payload) { return frame(payload); }

// The payload of the one reply packet in `out`, "" if there is none.
std::string reply(const std::string &out) {
    size_t a = out.find('$'), b = out.rfind('#');
    return a == std::string::npos || b == std::string::npos || b < a ? "<none>" : out.substr(a + 1, b - a - 1);
}

struct SessionTest : ::testing::Test {
    FakeTarget t;
    Session s{t};
    std::string ask(const std::string &payload) {
        std::string p = packet(payload);
        return reply(s.receive(p.data(), p.size()));
    }
};

}  // namespace

TEST(GdbFraming, ChecksumAndEscapes) {
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // '$', '#', '}' and '*' go as '}' and the character xor 0x20.
    EXPECT_EQ(frame("a#b$}*"), "$a}\x03" "b}\x04}]}\x0a#25");
    std::vector<uint8_t> out;
    ASSERT_TRUE(unescape("x}\x03y", out));
    EXPECT_EQ(std::string(out.begin(), out.end()), "x#y");
    EXPECT_FALSE(unescape("x}", out));
    EXPECT_FALSE(from_hex("abc", out));
    EXPECT_FALSE(from_hex("zz", out));
}

TEST(GdbReader, SplitsPacketsAndFlagsBrokenOnes) {
    PacketReader r;
    std::vector<PacketReader::Event> ev;
    std::string in = "+$g#67junk\x03$m0,4#00$ab$cd#" + std::string(frame("cd").substr(4)) + "$x#zz-";
    r.feed(in.data(), in.size(), ev);
    ASSERT_EQ(ev.size(), 7u);
    EXPECT_EQ(ev[0].kind, PacketReader::Event::Ack);
    EXPECT_EQ(ev[1].kind, PacketReader::Event::Packet);
    EXPECT_EQ(ev[1].payload, "g");
    EXPECT_EQ(ev[2].kind, PacketReader::Event::Interrupt);
    EXPECT_EQ(ev[3].kind, PacketReader::Event::BadPacket);  // wrong checksum
    EXPECT_EQ(ev[4].kind, PacketReader::Event::Packet);     // a '$' restarts a cut packet
    EXPECT_EQ(ev[4].payload, "cd");
    EXPECT_EQ(ev[5].kind, PacketReader::Event::BadPacket);  // checksum not hex
    EXPECT_EQ(ev[6].kind, PacketReader::Event::Nak);
    // Split anywhere, even inside the checksum.
    ev.clear();
    std::string p = frame("m8000000,4");
    for (char c : p) r.feed(&c, 1, ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, "m8000000,4");
    // Longer than the reader takes: rejected, not truncated.
    ev.clear();
    std::string big = frame(std::string(PacketReader::MAX_PACKET + 1, 'a'));
    r.feed(big.data(), big.size(), ev);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, PacketReader::Event::BadPacket);
}

TEST_F(SessionTest, AcknowledgesAndRepliesToBadInput) {
    std::string bad = "$g#00";
    EXPECT_EQ(s.receive(bad.data(), bad.size()), "-");
    const struct {
        const char *request, *reply;
    } cases[] = {
        {"m20000000,4", "E01"},      // nothing readable
        {"mzz,4", "E01"},            // malformed address
        {"m1,", "E01"},              // no length
        {"m123456789,1", "E01"},     // more than 32 bits
        {"M10,2:abc", "E01"},        // odd hex
        {"M10,2:abcd", "E01"},       // not writable
        {"X10,1:", "E01"},           // length and data differ
        {"p17", "E01"},              // no register 0x17
        {"P1=12", "E01"},            // short value
        {"G00", "E01"},              // short register file
        {"Z0,dead,2", "E01"},        // the target refused
        {"Z7,10,2", ""},             // unknown kind of point
        {"Z0", "E01"},
        {"vMustReplyEmpty", ""},
        {"qXfer:features:read:other.xml:0,10", "E00"},
    };
    for (const auto &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

TEST_F(SessionTest, RegistersMemoryAndPoints) {
    t.regs[REG_PC] = 0x08000134;
    t.regs[REG_CONTROL] = 2;
    std::string g = ask("g");
    ASSERT_EQ(g.size(), 8u * REG_COUNT);
    EXPECT_EQ(g.substr(8 * REG_PC, 8), "34010008");  // little-endian
    EXPECT_EQ(ask("p16"), "02000000");
    EXPECT_EQ(ask("P0f=01020304"), "OK");
    EXPECT_EQ(t.regs[REG_PC], 0x04030201u);
    for (uint32_t a = 0x20000000; a < 0x20000004; a++) t.mem[a] = uint8_t(a);
    EXPECT_EQ(ask("m20000000,8"), "00010203");  // the readable part
    EXPECT_EQ(ask("M20000001,2:aabb"), "OK");
    EXPECT_EQ(ask("X20000003,1:#"), "OK");  // binary data, escaped on the wire
    EXPECT_EQ(ask("m20000000,4"), "00aabb23");
    EXPECT_EQ(ask("Z0,8000100,2"), "OK");
    EXPECT_EQ(ask("z2,20000010,4"), "OK");
    EXPECT_EQ(ask("Z4,20000010,2;X1,0"), "OK");  // a condition is not ours to evaluate
    ASSERT_EQ(t.log.size(), 3u);
    EXPECT_EQ(t.log[0], "Z0 134217984 2");
    EXPECT_EQ(t.log[1], "z2 536870928 4");
    EXPECT_EQ(t.log[2], "Z4 536870928 2");
}

TEST_F(SessionTest, RunStopInterruptAndTargetDescription) {
    EXPECT_EQ(ask("?"), "T05");
    std::string c = packet("c");
    EXPECT_EQ(s.receive(c.data(), c.size()), "+");  // no reply until the stop
    EXPECT_TRUE(s.running());
    std::string m = packet("m0,4");
    EXPECT_EQ(s.receive(m.data(), m.size()), "+");  // ignored while running
    EXPECT_EQ(s.receive("\x03", 1), "");
    EXPECT_EQ(t.log.back(), "interrupt");
    Stop st;
    st.signal = 2;
    EXPECT_EQ(s.stopped(st), "$T02#b6");
    EXPECT_FALSE(s.running());
    st.kind = Stop::Watch, st.access = Stop::Read, st.addr = 0x20000010;
    EXPECT_EQ(reply(s.stopped(st)), "T05rwatch:20000010;");
    // The description comes in pieces; the last starts with 'l'.
    std::string xml;
    for (unsigned off = 0;;) {
        std::string part = ask("qXfer:features:read:target.xml:" + [&] {
            char b[32];
            std::snprintf(b, sizeof b, "%x,100", off);
            return std::string(b);
        }());
        ASSERT_FALSE(part.empty());
        xml += part.substr(1);
        off += unsigned(part.size() - 1);
        if (part[0] == 'l') break;
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, target_xml());
    for (const char *name : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system", "\"xpsr\"", "\"msp\"", "\"psp\"",
                             "\"primask\"", "\"basepri\"", "\"faultmask\"", "\"control\""})
        EXPECT_NE(xml.find(name), std::string::npos) << name;
    // No acknowledgements once asked, in both directions.
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    std::string q = packet("qAttached");
    EXPECT_EQ(s.receive(q.data(), q.size()), packet("1"));
    EXPECT_EQ(s.receive("-", 1), "");
    std::string d = packet("D");
    EXPECT_EQ(s.receive(d.data(), d.size()), packet("OK"));
    EXPECT_TRUE(s.closing());
    EXPECT_EQ(t.log.back(), "detach");
}

// Steps in both forms the debugger sends, once it knows of vCont; monitor
// commands answer with console output before their reply.
TEST_F(SessionTest, StepsAndMonitorCommands) {
    EXPECT_NE(ask("qSupported:multiprocess+").find("vContSupported+"), std::string::npos);
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");
    const struct {
        const char *request, *action;
    } resumes[] = {{"s", "step"}, {"S05", "step"}, {"vCont;s:1", "step"}, {"vCont;S05:1;c", "step"},
                   {"vCont;c", "resume"}, {"c", "resume"}};
    for (const auto &r : resumes) {
        std::string p = packet(r.request);
        EXPECT_EQ(s.receive(p.data(), p.size()), "+") << r.request;  // the reply is the stop
        EXPECT_TRUE(s.running());
        EXPECT_EQ(t.log.back(), r.action) << r.request;
        s.stopped(Stop{});
    }
    EXPECT_EQ(ask("vCont;x"), "E01");
    std::string help = packet("qRcmd," + to_hex(reinterpret_cast<const uint8_t *>("help"), 4));
    EXPECT_EQ(s.receive(help.data(), help.size()), "+" + packet("O" + to_hex(reinterpret_cast<const uint8_t *>("the list\n"), 9)) + packet("OK"));
    EXPECT_EQ(t.log.back(), "monitor help");
    EXPECT_EQ(ask("qRcmd,6e6f"), "E01");  // "no": unknown
    EXPECT_EQ(ask("qRcmd,zz"), "E01");
}
