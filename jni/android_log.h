// Log calls of the Android platform. On Android they come from the
// platform's log library; on other hosts from android_log.cpp, which
// writes logcat-style lines ("V/libtorvo(1234): text") to standard error.
#ifndef TORVO_ANDROID_LOG_H
#define TORVO_ANDROID_LOG_H

#ifdef __ANDROID__
#include <android/log.h>
#else

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT
} android_LogPriority;

//  Writes one line; returns the number of bytes written, or a negative
//  value when nothing could be written. Lines below the threshold of the
//  environment variable TORVO_LOG_LEVEL (a letter V D I W E F S, or the
//  priority's number; VERBOSE when unset) are dropped and count as written.
int __android_log_write(int prio, const char *tag, const char *text);
int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif
#endif  // __ANDROID__

//  The library's own shorthands.
#define TORVO_TAG "libtorvo"
#define LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, TORVO_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TORVO_TAG, __VA_ARGS__)
#define LOGF(...) __android_log_print(ANDROID_LOG_FATAL, TORVO_TAG, __VA_ARGS__)

#endif
