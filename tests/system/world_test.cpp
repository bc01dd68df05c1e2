// The world around the chip from the command line and the script: wires
// between pins, external pull resistors, pins driven from outside.
#include "emu_run.h"

namespace {

class WorldTest : public EmuTest {};

const std::string IDLE = CHECK_PROGRAMS_DIR "/idle.elf";  // leaves every pin an input

// The `pins` report (PB8, PB9, PB10, PA15) shows what the nets carry: a
// pull-up, a pull-down, a source driving a pin and letting go, an analog
// level on both sides of the input threshold, a wire carrying a level to a
// second pin, and a strong low winning over the pull-up.  PA15 is the
// debug port's JTDI, pulled up.
TEST_F(WorldTest, PullsWiresAndDrivenPins) {
    Outcome r = run_emu("--run-ms 60 --pull-up PB9 --pull-down PB10 --wire PB8-PA0",
                        "10 pins\n"
                        "20 pin PA0 high\n"
                        "20 pin PB10 analog 2.0\n"
                        "20 pins\n"
                        "30 pin PA0 float\n"
                        "30 pin PB10 analog 1.0\n"
                        "30 pins\n"
                        "40 pin PB9 low\n"
                        "40 pin PA15 low\n"
                        "40 pins\n",
                        IDLE);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("@10.000 pins: PB8=z PB9=1 PB10=0 PA15=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@20.000 pins: PB8=1 PB9=1 PB10=1 PA15=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@30.000 pins: PB8=z PB9=1 PB10=0 PA15=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@40.000 pins: PB8=z PB9=0 PB10=0 PA15=0"), std::string::npos) << r.out;
}

// Bad world options and actions stop before anything runs, with one line.
TEST_F(WorldTest, BadWiresPullsAndPinActionsExitWithStatusTwo) {
    const struct {
        std::string args, script, message;
    } cases[] = {
        {"--wire PA0", "", "bad --wire PA0"},
        {"--wire PA0-PA0", "", "bad --wire PA0-PA0"},
        {"--wire PA0-PX1", "", "bad --wire PA0-PX1"},
        {"--wire PA0-PC5", "", "bad --wire PA0-PC5"},  // the 48-pin package has no PC5
        {"--pull-up PB16", "", "bad --pull-up PB16"},
        {"", "1 pin PA0\n", "usage: pin PXn"},
        {"", "1 pin PA0 up\n", "usage: pin PXn"},
        {"", "1 pin PC0 high\n", "usage: pin PXn"},
        {"", "1 pin PA0 analog\n", "usage: pin PXn"},
        {"", "1 pin PA0 analog 3.4\n", "usage: pin PXn"},
        {"", "1 pin PA0 analog nan\n", "usage: pin PXn"},
        {"", "1 pin PA0 high 1\n", "usage: pin PXn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args + c.script);
        Outcome r = run_emu("--run-ms 10 " + c.args, c.script);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.console, "");
    }
}

}  // namespace

namespace {

const std::string NUCLEO = CHECK_PROGRAMS_DIR "/nucleo_checks.elf";

// --board nucleo-f103rb: the console is USART2's, the `button` action
// presses B1 (PC13), and the `pins` report shows LD2 (PA5) and PC13.
TEST_F(WorldTest, NucleoBoardConsoleButtonAndLed) {
    Outcome r = run_emu("--board nucleo-f103rb --run-ms 1300",
                        "1250 pins\n"
                        "1260 button press\n"
                        "1270 pins\n"
                        "1280 button release\n"
                        "1290 pins\n",
                        NUCLEO);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.console, "nucleo up\r\n");
    EXPECT_NE(r.out.find("@1250.000 pins: PA5=0 PC13=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@1270.000 pins: PA5=1 PC13=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("@1290.000 pins: PA5=1 PC13=1"), std::string::npos) << r.out;
}

// What one board has and the other lacks is refused before the run.
TEST_F(WorldTest, BoardMismatchesExitWithStatusTwo) {
    const struct {
        std::string args, script, elf, message;
    } cases[] = {
        {"--board nucleo", "", "", "bad --board nucleo"},
        {"", "1 button press\n", "", "the osd board has no user button"},
        {"--board nucleo-f103rb", "1 encoder left\n", NUCLEO, "encoder: the nucleo-f103rb board has none"},
        {"--board nucleo-f103rb", "1 jumper A0-A1 on\n", NUCLEO, "jumper: the nucleo-f103rb board has none"},
        {"--board nucleo-f103rb --video pal", "", NUCLEO, "--video: the nucleo-f103rb board has none"},
        {"--board nucleo-f103rb --jumper A0-A1", "", NUCLEO, "--jumper: the nucleo-f103rb board has none"},
        {"--board nucleo-f103rb", "1 button push\n", NUCLEO, "usage: button press|release"},
        {"--board nucleo-f103rb --wire PC5-PD2", "", NUCLEO, "bad --wire PC5-PD2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args + " " + c.script);
        Outcome r = run_emu("--run-ms 10 " + c.args, c.script, c.elf);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    }
}

}  // namespace
