// Shared small types, the firmware's own string routines, the CRC and the
// console's printk.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

typedef uint8_t bool_t;
constexpr bool_t FALSE = 0;
constexpr bool_t TRUE = 1;

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// In a host build (unit tests) the C library is linked too: the firmware's
// routines take fw_ names there so they never replace the host's.
#if defined(OSD_HOST)
#define memset fw_memset
#define memcpy fw_memcpy
#define memmove fw_memmove
#define strlen fw_strlen
#define strnlen fw_strnlen
#define strcpy fw_strcpy
#define strcmp fw_strcmp
#define strncmp fw_strncmp
#define strrchr fw_strrchr
#define tolower fw_tolower
#define isspace fw_isspace
#define strtol fw_strtol
#define vsnprintf fw_vsnprintf
#define snprintf fw_snprintf
#endif

extern "C" {
int vsnprintf(char *str, size_t size, const char *format, va_list ap);
int snprintf(char *str, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void *memset(void *s, int c, size_t n);
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
char *strcpy(char *dest, const char *src);
int strcmp(const char *s1, const char *s2);
int strncmp(const char *s1, const char *s2, size_t n);
char *strrchr(const char *s, int c);
int tolower(int c);
int isspace(int c);
long strtol(const char *nptr, char **endptr, int base);
}

uint16_t crc16_ccitt(const void *buf, size_t len, uint16_t crc);

// Serial console.
void console_init();
int printk(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *format, va_list ap);
void console_sync();
void console_barrier();
// The character the receiver holds (0..255), or -1 when none has arrived.
int console_getc();
// Drops the character the receiver holds, if any.
void console_rx_drop();
