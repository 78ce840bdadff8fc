// The few JNI calls the core makes, in one place: Java strings from C
// texts, local references, and void callbacks that never let a Java
// exception leak into the core loop.
#include "node_private.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

static bool s_is_continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

//  Length of the sequence at s when it is well-formed modified UTF-8
//  (1..3 bytes), 0 otherwise. Four-byte sequences are not modified UTF-8.
static int s_sequence_length(const unsigned char *s)
{
    if (s[0] < 0x80)
        return 1;
    if ((s[0] & 0xE0) == 0xC0)
        return s_is_continuation(s[1]) ? 2 : 0;
    if ((s[0] & 0xF0) == 0xE0)
        return s_is_continuation(s[1]) && s_is_continuation(s[2]) ? 3 : 0;
    return 0;
}

static bool s_is_modified_utf8(const char *text)
{
    const unsigned char *s = (const unsigned char *) text;
    while (*s) {
        int len = s_sequence_length(s);
        if (len == 0)
            return false;
        s += len;
    }
    return true;
}

static char *s_put_utf16_unit(char *out, unsigned int unit)
{
    *out++ = (char) (0xE0 | (unit >> 12));
    *out++ = (char) (0x80 | ((unit >> 6) & 0x3F));
    *out++ = (char) (0x80 | (unit & 0x3F));
    return out;
}

//  A standard four-byte sequence becomes the surrogate pair Java uses;
//  any other stray byte becomes U+FFFD. The result fits in 3 bytes per
//  input byte.
char *jni_modified_utf8_new(const char *text)
{
    size_t len = strlen(text);
    char *result = (char *) malloc(len * 3 + 1);
    if (!result)
        return NULL;
    const unsigned char *s = (const unsigned char *) text;
    char *out = result;
    while (*s) {
        int seq = s_sequence_length(s);
        if (seq > 0) {
            memcpy(out, s, seq);
            out += seq;
            s += seq;
        }
        else
        if ((s[0] & 0xF8) == 0xF0 && s_is_continuation(s[1])
        &&  s_is_continuation(s[2]) && s_is_continuation(s[3])) {
            unsigned int cp = ((s[0] & 0x07) << 18) | ((s[1] & 0x3F) << 12)
                            | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
            if (cp >= 0x10000 && cp <= 0x10FFFF) {
                cp -= 0x10000;
                out = s_put_utf16_unit(out, 0xD800 | (cp >> 10));
                out = s_put_utf16_unit(out, 0xDC00 | (cp & 0x3FF));
            }
            else
                out = s_put_utf16_unit(out, 0xFFFD);
            s += 4;
        }
        else {
            out = s_put_utf16_unit(out, 0xFFFD);
            s++;
        }
    }
    *out = 0;
    return result;
}

jstring jni_string_new(local_node_t *node, const char *text)
{
    if (!node || !node->env || !text)
        return NULL;
    JNIEnv *env = node->env;
    if (s_is_modified_utf8(text))
        return env->NewStringUTF(text);

    char *fixed = jni_modified_utf8_new(text);
    if (!fixed)
        return NULL;
    jstring string = env->NewStringUTF(fixed);
    free(fixed);
    return string;
}

void jni_ref_delete(local_node_t *node, jobject ref)
{
    if (node && node->env && ref)
        node->env->DeleteLocalRef(ref);
}

void jni_call_void(local_node_t *node, jmethodID method, ...)
{
    if (!node || !node->env || !node->thiz || !method)
        return;
    JNIEnv *env = node->env;
    va_list args;
    va_start(args, method);
    env->CallVoidMethodV(node->thiz, method, args);
    va_end(args);
    if (env->ExceptionCheck()) {
        LOGE("Java callback threw an exception; cleared");
        env->ExceptionDescribe();   //  Prints the trace and clears it
        env->ExceptionClear();
    }
}
