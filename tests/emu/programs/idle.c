// Runs on the emulated STM32F103 and does nothing: every pin stays as reset
// leaves it (floating inputs, the debug port's with its pulls), for tests of
// what the world outside does to the nets.
void start(void) {
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
