/*
 * One line of the Linux trace, shared by the platform layer (the module's loader) and the
 * provider: where TQJDBCAUTH_TRACE sends it, and the time stamp and thread in front of it.
 *
 * TQJDBCAUTH_TRACE=stderr writes to the standard error; TQJDBCAUTH_TRACE=/absolute/path appends
 * to that file, created with owner-only rights, never through a symbolic link, and refused when
 * it is not a regular file of the process's own user with one link, or others may read it. The
 * file is opened without waiting (a FIFO at that path would block the library's load under the
 * dynamic loader's lock), and is not inherited by programs the process runs. Anything else, or
 * nothing, leaves the trace off. A set-user-id or file-capability process never reads the
 * variable.
 *
 * Only long-standing C library calls: the shipped libraries run on old systems too.
 */
#ifndef TQ_PLATFORM_LINUX_TRACELINE_H
#define TQ_PLATFORM_LINUX_TRACELINE_H

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Longer lines are cut, and end in "...". */
enum { TRACE_LINE_LIMIT = 1024 };

/* The descriptor a setting names, or -1 (the trace stays off). */
static inline int OpenTraceSetting(const char *setting)
{
    if (setting == NULL || setting[0] == 0) {
        return -1;
    }
    if (strcmp(setting, "stderr") == 0) {
        return STDERR_FILENO;
    }
    if (setting[0] != '/') {
        return -1;
    }
    int fd = open(setting,
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                  S_IRUSR | S_IWUSR);
    if (fd < 0) {
        return -1;
    }
    struct stat status;
    int flags = -1;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1 ||
        status.st_uid != geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 ||
        (flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* The setting of this process's environment. */
static inline int OpenTraceTarget(void)
{
    return OpenTraceSetting(secure_getenv("TQJDBCAUTH_TRACE"));
}

/* The length of the character at text[at] that would break or forge a line in a viewer, or 0:
 * C0 controls and DEL, C1 controls (UTF-8 C2 80 to C2 9F, U+0085 among them), and the Unicode
 * line and paragraph separators U+2028 and U+2029 (E2 80 A8, E2 80 A9). */
static inline size_t TraceLineBreakerLength(const unsigned char *text, size_t at, size_t length)
{
    unsigned char c = text[at];
    if (c < 0x20 || c == 0x7F) {
        return 1;
    }
    if (c == 0xC2 && at + 1 < length && text[at + 1] >= 0x80 && text[at + 1] <= 0x9F) {
        return 2;
    }
    if (c == 0xE2 && at + 2 < length && text[at + 1] == 0x80 &&
        (text[at + 2] == 0xA8 || text[at + 2] == 0xA9)) {
        return 3;
    }
    return 0;
}

/* "2026-12-19T00:41:02.123456Z tid 4711 <layer>: <text>\n" in one write, so that lines of
 * different threads and of both layers do not mix. Every character that could break the line
 * (TraceLineBreakerLength: a newline in a target name, say) becomes one '?'. */
static inline void WriteTraceLineV(int fd, const char *layer, const char *format, va_list arguments)
{
    int savedErrno = errno;
    char line[TRACE_LINE_LIMIT];
    struct timespec now;
    struct tm utc;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || gmtime_r(&now.tv_sec, &utc) == NULL) {
        memset(&utc, 0, sizeof utc);
        now.tv_nsec = 0;
    }
    int prefix = snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ tid %ld %s: ",
                          utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                          utc.tm_min, utc.tm_sec, (long)(now.tv_nsec / 1000),
                          (long)syscall(SYS_gettid), layer);
    if (prefix < 0 || (size_t)prefix >= sizeof line) {
        errno = savedErrno;
        return;
    }
    size_t room = sizeof line - (size_t)prefix - 1; /* the newline's place */
    int text = vsnprintf(line + prefix, room + 1, format, arguments);
    if (text < 0) {
        errno = savedErrno;
        return;
    }
    size_t length = (size_t)prefix + ((size_t)text < room ? (size_t)text : room);
    if ((size_t)text > room) {
        memcpy(line + length - 3, "...", 3);
    }
    const unsigned char *bytes = (const unsigned char *)line;
    size_t kept = (size_t)prefix;
    for (size_t i = (size_t)prefix; i < length;) {
        size_t breaker = TraceLineBreakerLength(bytes, i, length);
        line[kept++] = breaker != 0 ? '?' : line[i];
        i += breaker != 0 ? breaker : 1;
    }
    length = kept;
    line[length++] = '\n';
    size_t written = 0;
    while (written < length) {
        ssize_t result = write(fd, line + written, length - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        written += (size_t)result;
    }
    errno = savedErrno;
}

#endif
