# Top-level driver: everything goes through CMake presets.
#   make        firmware images and the emulator (make firmware, make host: one of them;
#               make HOTKEYS=file builds the hotkey table in)
#   make test   every test (unit, system, short fuzz runs)
#   make demo   boot the image in the emulator and show what it does
#   make live   the board in a window: PAL picture, the host's demo screen over I2C
#   make bench  performance figures
#   make fuzz   long fuzz runs (FUZZ_SECONDS=N per target, FUZZ_JOBS=N workers)
#   make soak   the board under load in the emulator (SOAK_MINUTES=N of board time)
#   make flash  writes build/firmware/osd.bin to a real board with st-flash
#               (an ST-LINK on SWD; docs/real-board.md has stm32flash and openocd)
#   make bootstrap  install the Debian packages the build and the tests need
#   make clean  removes build/
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
HOTKEYS ?=
FW_CACHE := $(if $(HOTKEYS),-DOSD_HOTKEYS_FILE=$(abspath $(HOTKEYS)),-UOSD_HOTKEYS_FILE)

.PHONY: all bootstrap firmware host test demo live bench fuzz soak flash clean
all: firmware host
	@scripts/size-report build/firmware/osd.elf

bootstrap:
	@scripts/bootstrap

# A hotkey table is checked here first, so that its errors and warnings
# reach the terminal on every build, not only the log.
firmware: bootstrap
	@$(if $(HOTKEYS),mkdir -p build && scripts/hotkeys-gen $(HOTKEYS) build/hotkeys-check.h && rm -f build/hotkeys-check.h)
	@echo "building the firmware (log: build/firmware-build.log)"
	@cmake --preset firmware $(FW_CACHE) >/dev/null
	@cmake --build --preset firmware -j $(JOBS) > build/firmware-build.log 2>&1 || { cat build/firmware-build.log; exit 1; }

host: bootstrap
	@cmake --preset host >/dev/null
	@echo "building the emulator and the tests (log: build/host-build.log)"
	@cmake --build --preset host -j $(JOBS) > build/host-build.log 2>&1 || { cat build/host-build.log; exit 1; }

test: all
	@ctest --preset host

demo: all
	@scripts/demo

# LIVE_VIDEO picks the signal (pal, ntsc, pal-p, ntsc-p, vga, none); the
# settings made in the menu stay in build/live-flash.bin from run to run.
LIVE_VIDEO ?= pal
LIVE_ARGS ?=
live: all
	@echo "live: close the window or press Ctrl-C here to stop; F12 and the end write build/live.png"
	@build/host/osd-emu --view --video $(LIVE_VIDEO) --flash build/live-flash.bin \
		--host-lcd scripts/demo.d/host-screen.txt --view-screenshot build/live.png $(LIVE_ARGS) build/firmware/osd.elf

bench: all
	@scripts/bench

fuzz: all
	@FUZZ_JOBS=$(FUZZ_JOBS) scripts/fuzz $(FUZZ_SECONDS)

soak: all
	@SOAK_MINUTES=$(SOAK_MINUTES) scripts/soak

# Only the image's pages are erased and written: the settings pages at the
# end of flash stay as they are.
ST_FLASH ?= st-flash
flash:
	@command -v $(ST_FLASH) >/dev/null 2>&1 || { echo "flash: $(ST_FLASH) not found; install it (Debian: apt install stlink-tools)," \
		"or flash with stm32flash or openocd as docs/real-board.md shows" >&2; exit 1; }
	@$(MAKE) firmware
	$(ST_FLASH) --reset write build/firmware/osd.bin 0x08000000

clean:
	rm -rf build
