// --trace on the firmware: the classes asked for and no others, the core's
// and the peripherals' registers by name, exception entries and returns in
// pairs; bad trace options stop before anything runs.
#include "emu_run.h"

namespace {

class TraceTest : public EmuTest {};

}  // namespace

TEST_F(TraceTest, FirmwareBootTraced) {
    Outcome r = run_emu("--run-ms 50 --fast --trace mmio,irq --trace-file " + dir + "/trace.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = slurp(dir + "/trace.txt");
    EXPECT_EQ(count(t, " exec "), 0u);
    EXPECT_EQ(count(t, "\n"), count(t, " mmio ") + count(t, " irq "));
    for (const char *reg : {" mmio RCC+0x000 ", " mmio FLASH+0x000 write size=4", " mmio USART1+0x00c write size=4",
                            " mmio SysTick+0x", " mmio NVIC+0x", " mmio SCB+0x"})
        EXPECT_NE(t.find(reg), std::string::npos) << reg;
    size_t enters = count(t, " irq enter "), returns = count(t, " irq return from ");
    EXPECT_GT(enters, 10u);
    EXPECT_LE(enters - returns, 2u);  // handlers active at the end
    // The same run without --trace: the same console.
    std::string traced_console = r.console;
    Outcome plain = run_emu("--run-ms 50 --fast");
    EXPECT_EQ(plain.console, traced_console);
}

TEST_F(TraceTest, BadTraceOptions) {
    const struct {
        std::string args, message;
    } cases[] = {
        {"--trace exec,bogus", "bad --trace exec,bogus: no trace class \"bogus\""},
        {"--trace ''", "no trace class \"\""},
        {"--trace-file " + dir + "/t.txt", "--trace-file needs --trace LIST"},
        {"--trace exec --trace-file /nonexistent/t.txt", "--trace-file /nonexistent/t.txt: No such file or directory"},
    };
    for (const auto &c : cases) {
        Outcome r = run_emu("--run-ms 10 " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.console, "") << c.args;
    }
    Outcome help = run_emu("--trace help");
    EXPECT_EQ(help.status, 0);
    for (const char *cls : {"exec ", "mmio ", "irq ", "unmodelled ", "guest-errors "}) EXPECT_NE(help.out.find(cls), std::string::npos);
}
