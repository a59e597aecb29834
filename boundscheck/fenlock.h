/* Fenlock: bounds-checking memory, string and formatted input/output functions.
 *
 * Every function is told the size of its destination, checks its arguments before it touches
 * memory and reports the outcome as an errno-style code (0 on success). Codes with bit 7 set
 * (128) mean the destination was also reset: zeroed for memory functions, emptied (first
 * character set to the terminator) for string functions. The formatted output functions
 * return a count or -1; the formatted input functions return a count or -1.
 *
 * Limits: narrow destination sizes and counts 1..0x7FFFFFFF; wide sizes and counts up to
 * 0x1FFFFFFF characters (wchar_t is 4 bytes).
 *
 * The library keeps no state between calls; every function is safe on any thread as long as
 * callers do not share buffers. All names have C linkage. */
#ifndef FENLOCK_H
#define FENLOCK_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FENLOCK_OK 0
#define FENLOCK_EINVAL 22
#define FENLOCK_ERANGE 34
#define FENLOCK_EINVAL_RESET 150
#define FENLOCK_ERANGE_RESET 162
#define FENLOCK_EOVERLAP_RESET 182

#define FENLOCK_MAX_SIZE ((size_t)0x7FFFFFFF)
#define FENLOCK_MAX_WIDE_SIZE ((size_t)0x1FFFFFFF)

/* ---- memory functions ---- */
int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memmove_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int wmemcpy_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count);
int wmemmove_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count);
int memcpy_sOptAsm(void *dest, size_t destMax, const void *src, size_t count);
int memcpy_sOptTc(void *dest, size_t destMax, const void *src, size_t count);
int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count);
int memset_sOptTc(void *dest, size_t destMax, int c, size_t count);
const char *GetQdFenlockVersion(unsigned short *version);

/* ---- string functions ---- */
int strcpy_s(char *dest, size_t destMax, const char *src);
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);
int strcat_s(char *dest, size_t destMax, const char *src);
int strncat_s(char *dest, size_t destMax, const char *src, size_t count);
char *strtok_s(char *text, const char *delimiters, char **context);
char *gets_s(char *buffer, size_t size);
int wcscpy_s(wchar_t *dest, size_t destMax, const wchar_t *src);
int wcsncpy_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count);
int wcscat_s(wchar_t *dest, size_t destMax, const wchar_t *src);
int wcsncat_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count);
wchar_t *wcstok_s(wchar_t *text, const wchar_t *delimiters, wchar_t **context);
int strcpy_error(char *dest, size_t destMax, const char *src);
int strncpy_error(char *dest, size_t destMax, const char *src, size_t count);

/* ---- formatted output ---- */
int sprintf_s(char *dest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char *dest, size_t destMax, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
int snprintf_truncated_s(char *dest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vsnprintf_truncated_s(char *dest, size_t destMax, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
int swprintf_s(wchar_t *dest, size_t destMax, const wchar_t *format, ...);
int vswprintf_s(wchar_t *dest, size_t destMax, const wchar_t *format, va_list args);
/* Engines: count is the room including the terminator (narrow: at most 0x7FFFFFFF, wide: at
 * most 0x1FFFFFFF characters; larger counts are taken as those). Result: characters written,
 * -1 (format error, buffer emptied) or -2 (text cut and terminated at the end). A null string
 * or format, or count 0, gives -1 and nothing is written. '%n' is refused as a format error;
 * a floating conversion with a precision of 214748012 or more (214743389 or more for long
 * double) is a format error too. */
int FenVsnprintfImpl(char *string, size_t count, const char *format, va_list args);
int FenVswprintfImpl(wchar_t *string, size_t count, const wchar_t *format, va_list args);

/* ---- formatted input ----
 * The scanf family. Every c, s and [ conversion that is not suppressed takes, after its
 * destination pointer, the destination size as an unsigned int in characters of the
 * destination (bytes for char, wide characters for wchar_t); a conversion whose characters do
 * not fit empties the destination (first character set to the terminator) and ends scanning.
 * Result: the number of values assigned, or -1 when the arguments are invalid, the input is
 * empty, the format is bad or the input ended before anything was converted. The wide
 * functions read wchar_t; there, c, s and [ store multibyte text unless the wide character
 * width is asked for (l or w, or the letters C and S). */
int scanf_s(const char *format, ...);
int vscanf_s(const char *format, va_list args);
int sscanf_s(const char *buffer, const char *format, ...);
int vsscanf_s(const char *buffer, const char *format, va_list args);
int fscanf_s(FILE *stream, const char *format, ...);
int vfscanf_s(FILE *stream, const char *format, va_list args);
int wscanf_s(const wchar_t *format, ...);
int vwscanf_s(const wchar_t *format, va_list args);
int swscanf_s(const wchar_t *buffer, const wchar_t *format, ...);
int vswscanf_s(const wchar_t *buffer, const wchar_t *format, va_list args);
int fwscanf_s(FILE *stream, const wchar_t *format, ...);
int vfwscanf_s(FILE *stream, const wchar_t *format, va_list args);

/* Input stream of the scanning engines: a string, a FILE read through the engine's own buffer
 * (the file is repositioned after the characters used when the call ends), or a FILE read
 * character by character (standard input). Built by the wrappers; layout in input_stream.h. */
typedef struct FenInputStream FenInputStream;
/* Engines: scan stream under format, storing through the pointers of args. The stream is
 * released (buffer freed, file repositioned) before they return. Result: values assigned;
 * -1 when input ended before any conversion completed; -2 on a format error or a null
 * destination pointer when input had not ended. */
int FenInputS(FenInputStream *stream, const char *format, va_list args);
int FenInputSW(FenInputStream *stream, const wchar_t *format, va_list args);
/* Empty input: when the first conversion of format is an unsuppressed c, s or complete [
 * (only s when buffer is not empty), sets the first character of its destination to the
 * terminator. Returns 0 when it emptied a destination, else -1. */
int FenClearDestBuf(const char *buffer, const char *format, va_list args);
int FenClearDestBufW(const wchar_t *buffer, const wchar_t *format, va_list args);

#ifdef __cplusplus
}
#endif

#endif /* FENLOCK_H */
