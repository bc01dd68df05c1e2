// A compute benchmark for the emulator: the core at 72 MHz (HSE x 9) runs
// four kernels over and over, each pass over the same data:
//  - a linked list: walked for values, reversed, sorted by merge;
//  - a 16 x 16 matrix of 16-bit values: times a constant, times a matrix,
//    times a vector, with 64-bit sums;
//  - a state machine classifying the numbers in a string;
//  - a CRC-16 over each kernel's result.
// After the first pass it prints the result on USART1 (PA9, 115200 8N1)
// and keeps going; every 64th pass prints the pass count.  The bench
// divides the instructions executed by the wall time.
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define RCC_CR REG(0x40021000)
#define RCC_CFGR REG(0x40021004)
#define RCC_APB2ENR REG(0x40021018)
#define FLASH_ACR REG(0x40022000)
#define GPIOA_CRH REG(0x40010804)
#define USART1_SR REG(0x40013800)
#define USART1_DR REG(0x40013804)
#define USART1_BRR REG(0x40013808)
#define USART1_CR1 REG(0x4001380C)

static void clock_72mhz(void) {
    RCC_CR |= 1u << 16;  // HSE on
    while (!(RCC_CR & (1u << 17))) {
    }
    FLASH_ACR = 0x12;                                  // prefetch, two wait states
    RCC_CFGR = (1u << 16) | (7u << 18) | (4u << 8);    // PLL from HSE, x9; APB1 /2
    RCC_CR |= 1u << 24;                                // PLL on
    while (!(RCC_CR & (1u << 25))) {
    }
    RCC_CFGR = (RCC_CFGR & ~3u) | 2u;  // system clock from the PLL
    while ((RCC_CFGR & 0xCu) != 0x8u) {
    }
}

static void console_init(void) {
    RCC_APB2ENR |= (1u << 14) | (1u << 2) | 1u;  // USART1, GPIOA, AFIO
    GPIOA_CRH = (GPIOA_CRH & ~0xF0u) | 0xB0u;     // PA9 alternate push-pull
    USART1_BRR = 625;                             // 72 MHz / 115200
    USART1_CR1 = (1u << 13) | (1u << 3);          // UE, TE
}

static void put(char c) {
    while (!(USART1_SR & (1u << 7))) {
    }
    USART1_DR = (uint8_t)c;
}
static void puts_(const char *s) {
    while (*s) put(*s++);
}
static void put_hex(uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; i--) put("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

static uint16_t crc16(uint16_t crc, uint32_t v) {
    for (int b = 0; b < 32; b++) {
        uint16_t bit = (uint16_t)((v ^ crc) & 1);
        crc >>= 1;
        if (bit) crc ^= 0xA001;
        v >>= 1;
    }
    return crc;
}

// ---- linked list ----
typedef struct Node {
    struct Node *next;
    int32_t key, value;
    int64_t weight;
} Node;
#define NODES 64
static Node nodes[NODES];

static Node *list_build(uint32_t seed) {
    Node *head = 0;
    for (int i = 0; i < NODES; i++) {
        seed = seed * 1103515245u + 12345u;
        nodes[i].key = (int32_t)(seed >> 16) & 0xFF;
        nodes[i].value = i;
        nodes[i].weight = (int64_t)seed << 8;
        nodes[i].next = head;
        head = &nodes[i];
    }
    return head;
}
static Node *list_find(Node *p, int32_t key) {  // weighing the nodes it passes
    while (p && p->key != key) {
        p->weight += p->key - p->weight / 4096;
        p = p->next;
    }
    return p;
}
static Node *list_reverse(Node *p) {
    Node *done = 0;
    while (p) {
        Node *n = p->next;
        p->next = done;
        done = p;
        p = n;
    }
    return done;
}
static Node *list_sort(Node *list) {  // bottom-up merge sort by key, then value
    for (int width = 1;; width *= 2) {
        Node *p = list, *head = 0, **tail = &head;
        int merges = 0;
        while (p) {
            merges++;
            Node *q = p;
            int psize = 0, qsize = width;
            while (psize < width && q) psize++, q = q->next;
            while (psize > 0 || (qsize > 0 && q)) {
                Node *e;
                if (psize == 0) e = q, q = q->next, qsize--;
                else if (qsize == 0 || !q) e = p, p = p->next, psize--;
                else if (p->key < q->key || (p->key == q->key && p->value <= q->value)) e = p, p = p->next, psize--;
                else e = q, q = q->next, qsize--;
                *tail = e;
                tail = &e->next;
            }
            p = q;
        }
        *tail = 0;
        list = head;
        if (merges <= 1) return list;
    }
}
static uint16_t list_kernel(uint16_t crc, uint32_t seed) {
    Node *l = list_build(seed);
    for (int32_t k = 0; k < 32; k++) {
        Node *f = list_find(l, k * 7 & 0xFF);
        crc = crc16(crc, f ? (uint32_t)f->value : 0xFFFFu);
    }
    l = list_reverse(l);
    l = list_sort(l);
    int64_t sum = 0;
    for (Node *p = l; p; p = p->next) sum = sum * 3 + p->key - p->value + p->weight;
    crc = crc16(crc, (uint32_t)sum);
    return crc16(crc, (uint32_t)(sum >> 32));
}

// ---- matrices ----
#define N 16
static int16_t ma[N][N], mb[N][N];
static int32_t mc[N][N];
static int64_t mv[N];

static uint16_t matrix_kernel(uint16_t crc, uint32_t seed) {
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            seed = seed * 1664525u + 1013904223u;
            ma[i][j] = (int16_t)(seed >> 20);
            mb[i][j] = (int16_t)(seed >> 8 & 0x7FF);
        }
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) ma[i][j] = (int16_t)(ma[i][j] * 3 + 1);
    for (int i = 0; i < N; i++)
        for (int j = 0; j < N; j++) {
            int32_t s = 0;
            for (int k = 0; k < N; k++) s += ma[i][k] * mb[k][j];
            mc[i][j] = s;
        }
    for (int i = 0; i < N; i++) {
        int64_t s = 0;
        for (int j = 0; j < N; j++) s += (int64_t)mc[i][j] * mb[j][i];
        mv[i] = s;
    }
    int64_t t = 0;
    for (int i = 0; i < N; i++) t ^= mv[i] + (mv[i] >> 7);
    crc = crc16(crc, (uint32_t)t);
    return crc16(crc, (uint32_t)(t >> 32));
}

// ---- state machine over a string ----
enum State { START, SIGN, INT, POINT, FRAC, EXP, EXP_SIGN, EXP_INT, BAD };
static const char numbers[] =
    "5012,1.2e3,-87,+0.5,3.14159,12e-4,7.,x12,-,99999,0.0001,2E+9,--3,4e,8.25e1,1024,-1.5e-3,abc,0,65535,";

static uint16_t state_kernel(uint16_t crc, uint32_t round) {
    uint32_t counts[BAD + 1] = {0};
    enum State s = START;
    for (uint32_t rep = 0; rep < 4; rep++) {
        for (const char *p = numbers; *p; p++) {
            char c = *p;
            if (rep & 1 && c >= '0' && c <= '9') c = (char)('0' + (c - '0' + round) % 10);
            if (c == ',') {
                counts[s]++;
                s = START;
                continue;
            }
            int digit = c >= '0' && c <= '9';
            switch (s) {
            case START: s = digit ? INT : (c == '+' || c == '-') ? SIGN : c == '.' ? POINT : BAD; break;
            case SIGN: s = digit ? INT : c == '.' ? POINT : BAD; break;
            case INT: s = digit ? INT : c == '.' ? POINT : (c == 'e' || c == 'E') ? EXP : BAD; break;
            case POINT: s = digit ? FRAC : (c == 'e' || c == 'E') ? EXP : BAD; break;
            case FRAC: s = digit ? FRAC : (c == 'e' || c == 'E') ? EXP : BAD; break;
            case EXP: s = digit ? EXP_INT : (c == '+' || c == '-') ? EXP_SIGN : BAD; break;
            case EXP_SIGN: s = digit ? EXP_INT : BAD; break;
            case EXP_INT: s = digit ? EXP_INT : BAD; break;
            case BAD: break;
            }
        }
    }
    for (int k = 0; k <= BAD; k++) crc = crc16(crc, counts[k]);
    return crc;
}

extern uint32_t __bss_start[], __bss_end[];

// The compiler may call it for the zeroed arrays.
void *memset(void *d, int c, unsigned n) {
    uint8_t *p = d;
    while (n--) *p++ = (uint8_t)c;
    return d;
}

void start(void) {
    for (uint32_t *p = __bss_start; p < __bss_end; p++) *p = 0;
    clock_72mhz();
    console_init();
    uint32_t pass = 0;
    for (;;) {
        uint16_t crc = 0;
        crc = list_kernel(crc, 1);
        crc = matrix_kernel(crc, 1);
        crc = state_kernel(crc, 0);
        if (pass == 0) {
            puts_("compute: crc ");
            put_hex(crc, 4);
            puts_("\r\n");
        }
        pass++;
        if ((pass & 63) == 0) {
            puts_("compute: passes ");
            put_hex(pass, 8);
            puts_("\r\n");
        }
    }
}

__attribute__((section(".vectors"), used)) static const void *const vectors[2] = {(void *)0x20005000, (void *)start};
