// Stand-in for the Android log on hosts that have none: one logcat-style
// line per call on standard error, written with a single write(2) so that
// lines of different threads never interleave.
#include "android_log.h"

#include <ctype.h>
#include <errno.h>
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

static char
s_letter(int prio)
{
    if (prio < 0 || prio > ANDROID_LOG_SILENT)
        return '?';
    return prio == ANDROID_LOG_DEFAULT ? 'D' : s_letters[prio];
}

int
__android_log_write(int prio, const char *tag, const char *text)
{
    if (prio < s_threshold())
        return 1;
    if (!tag)
        tag = "";
    if (!text)
        text = "(null)";
    char head[128];
    int head_len = snprintf(head, sizeof head, "%c/%s(%5d): ", s_letter(prio), tag, (int) getpid());
    if (head_len < 0)
        return -1;
    if (head_len >= (int) sizeof head)
        head_len = sizeof head - 1;
    size_t text_len = strlen(text);
    size_t total = head_len + text_len + 1;
    char stack_buf[1024];
    char *line = total <= sizeof stack_buf ? stack_buf : (char *) malloc(total);
    if (!line)
        return -1;
    memcpy(line, head, head_len);
    memcpy(line + head_len, text, text_len);
    line[total - 1] = '\n';
    size_t off = 0;
    while (off < total) {
        ssize_t n = write(STDERR_FILENO, line + off, total - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        off += n;
    }
    if (line != stack_buf)
        free(line);
    return off == total ? (int) total : -1;
}

int
__android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    if (prio < s_threshold())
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
