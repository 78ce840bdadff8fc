// Stand-in for the Android log on hosts that have none: one logcat-style
// line per call on standard error, written under a lock so that lines of
// different threads never interleave.
#include "android_log.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char s_letters[] = "??VDIWEFS";

//  Threshold from TORVO_LOG_LEVEL, read on every call so that a test can
//  change it at run time; reading an environment variable is cheap.
static int
s_threshold(void)
{
    const char *level = getenv("TORVO_LOG_LEVEL");
    if (!level || !*level)
        return ANDROID_LOG_VERBOSE;
    if (isdigit((unsigned char) level[0]))
        return atoi(level);
    const char *hit = strchr(s_letters + 2, toupper((unsigned char) level[0]));
    return hit ? (int) (hit - s_letters) : ANDROID_LOG_VERBOSE;
}

//  DEFAULT is shown as D, so it is filtered as D too.
static int
s_priority(int prio)
{
    return prio == ANDROID_LOG_DEFAULT ? ANDROID_LOG_DEBUG : prio;
}

static char
s_letter(int prio)
{
    if (prio < 0 || prio > ANDROID_LOG_SILENT)
        return '?';
    return prio == ANDROID_LOG_DEFAULT ? 'D' : s_letters[prio];
}

//  One write(2) is atomic on a pipe only up to PIPE_BUF bytes, and a write
//  can come back short; the lock keeps every line of this process whole.
static pthread_mutex_t s_write_lock = PTHREAD_MUTEX_INITIALIZER;

static int
s_write_all(const char *line, size_t total)
{
    size_t off = 0;
    pthread_mutex_lock(&s_write_lock);
    while (off < total) {
        ssize_t n = write(STDERR_FILENO, line + off, total - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += n;
    }
    pthread_mutex_unlock(&s_write_lock);
    return off == total ? (int) total : -1;
}

int
__android_log_write(int prio, const char *tag, const char *text)
{
    prio = s_priority(prio);
    if (prio < s_threshold())
        return 1;
    if (!tag)
        tag = "";
    if (!text)
        text = "(null)";
    char letter = s_letter(prio);
    int pid = (int) getpid();
    char stack_buf[1024];
    int len = snprintf(stack_buf, sizeof stack_buf, "%c/%s(%5d): %s\n", letter, tag, pid, text);
    if (len < 0)
        return -1;
    if (len < (int) sizeof stack_buf)
        return s_write_all(stack_buf, len);
    char *line = (char *) malloc(len + 1);
    if (!line)
        return -1;
    snprintf(line, len + 1, "%c/%s(%5d): %s\n", letter, tag, pid, text);
    int rc = s_write_all(line, len);
    free(line);
    return rc;
}

int
__android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    if (s_priority(prio) < s_threshold())
        return 1;
    char stack_buf[1024];
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(stack_buf, sizeof stack_buf, fmt, args);
    va_end(args);
    if (len < 0)
        return -1;
    if (len < (int) sizeof stack_buf)
        return __android_log_write(prio, tag, stack_buf);
    char *text = (char *) malloc(len + 1);
    if (!text)
        return -1;
    va_start(args, fmt);
    vsnprintf(text, len + 1, fmt, args);
    va_end(args);
    int rc = __android_log_write(prio, tag, text);
    free(text);
    return rc;
}
