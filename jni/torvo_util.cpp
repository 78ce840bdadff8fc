// Small helpers shared by the node core and the transfer engine. They keep
// no state, except the lock around the process's random-number generator.
#include "torvo_util.h"
#include "torvo_util_private.h"
#include "czmq_compat.h"
#include "android_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

//  ---------------------------------------------------------------------
//  Formatting allocator

int
msnprintf(char **out, int size, const char *fmt, ...)
{
    //  A negative limit has no buffer length that means anything
    if (size < 0)
        return -1;
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    int len = vsnprintf(NULL, 0, fmt, args);
    va_end(args);
    if (len < 0) {
        va_end(again);
        return len;
    }
    size_t buf_len = (size == 0 || len < size) ? (size_t) len + 1 : (size_t) size;
    char *buf = (char *) malloc(buf_len);
    if (!buf) {
        va_end(again);
        return -1;
    }
    int rc = vsnprintf(buf, buf_len, fmt, again);
    va_end(again);
    if (rc < 0) {
        free(buf);
        return rc;
    }
    *out = buf;
    return rc;
}

//  ---------------------------------------------------------------------
//  File status

static torvo_stat_call_t *s_stat_call = stat;

void
torvo_util_set_stat_call(torvo_stat_call_t *call)
{
    __atomic_store_n(&s_stat_call, call ? call : stat, __ATOMIC_RELEASE);
}

//  A busy file is often free again by the next call; a few immediate
//  retries ride over that without delaying the caller.
#define TORVO_STAT_CALLS 3

int
torvo_stat(struct stat *st, const char *path)
{
    torvo_stat_call_t *call = __atomic_load_n(&s_stat_call, __ATOMIC_ACQUIRE);
    for (int n = 0; n < TORVO_STAT_CALLS; n++) {
        int rc = call(path, st);
        if (rc != -1)
            return rc;
        if (errno != EBUSY)
            break;
    }
    LOGE("stat failed (%s): %s", path, strerror(errno));
    return -1;
}

unsigned int
torvo_filesize(const char *path)
{
    struct stat st;
    if (torvo_stat(&st, path) == -1)
        return 0;
    return (unsigned int) st.st_size;
}

//  ---------------------------------------------------------------------
//  Hash texts

char *
torvo_create_hash(const char *data, unsigned int len)
{
    return torvo_crc_text(crc32(crc32(0L, Z_NULL, 0), (const Bytef *) data, len));
}

char *
torvo_crc_text(unsigned long crc)
{
    char *text = NULL;
    if (msnprintf(&text, 0, "CRC32:%lX", crc) < 0)
        return NULL;
    return text;
}

//  Bytes count as signed, so 0xFF adds -1: texts made elsewhere that way
//  must keep verifying.
static char *
s_djb_text(const char *data, unsigned int len)
{
    uint32_t hash = 5381;
    for (unsigned int i = 0; i < len; i++)
        hash = hash * 33u + (uint32_t) (int32_t) (signed char) data[i];
    char *text = NULL;
    if (msnprintf(&text, 0, "DJB:%X", (unsigned int) hash) < 0)
        return NULL;
    return text;
}

typedef struct {
    const char *prefix;                         //  Exact, case-sensitive
    char *(*make)(const char *, unsigned int);  //  Hash text of the bytes
} hash_form_t;

static const hash_form_t s_hash_forms[] = {
    { "CRC32:", torvo_create_hash },
    { "DJB:", s_djb_text },
};

int
torvo_verify_hash(const char *data, unsigned int len, const char *hash)
{
    if (!hash)
        return -1;
    for (size_t i = 0; i < sizeof s_hash_forms / sizeof s_hash_forms[0]; i++) {
        const hash_form_t *form = &s_hash_forms[i];
        if (strncmp(hash, form->prefix, strlen(form->prefix)) != 0)
            continue;
        char *made = form->make(data, len);
        if (!made)
            return -1;
        int rc = strcmp(hash, made) == 0 ? 0 : -1;
        free(made);
        return rc;
    }
    return -1;
}

//  ---------------------------------------------------------------------
//  Stream copy

//  A read error is not an end of file: a copy cut short by one must not
//  pass for a whole copy.
int
torvo_fcopy(FILE *in, FILE *out)
{
    char buf[4096];
    for (;;) {
        size_t got = fread(buf, 1, sizeof buf, in);
        if (got == 0) {
            if (!ferror(in))
                return 0;
            LOGE("fread failed: %s", strerror(errno));
            return -1;
        }
        if (fwrite(buf, 1, got, out) < got) {
            LOGE("fwrite failed: %s", strerror(errno));
            return -1;
        }
    }
}

//  ---------------------------------------------------------------------
//  Random numbers and ports

//  The core thread and the transfer thread both draw; lrand48 keeps its
//  state unguarded, so every use goes through this lock.
static pthread_mutex_t s_rand_lock = PTHREAD_MUTEX_INITIALIZER;

long
torvo_lrand48(void)
{
    pthread_mutex_lock(&s_rand_lock);
    long r = lrand48();
    pthread_mutex_unlock(&s_rand_lock);
    return r;
}

void
torvo_srand48(long seed)
{
    pthread_mutex_lock(&s_rand_lock);
    srand48(seed);
    pthread_mutex_unlock(&s_rand_lock);
}

//  The product is rounded to single precision on purpose: that rounding is
//  what lets the 64 largest draws reach 65535 at all. The draw and the
//  product are each stored as a float, because on 32-bit x86 with x87
//  arithmetic the compiler may keep (float) r at a wider precision and
//  round only once, which hands some draws to the neighbouring port.
int
torvo_port_of_draw(long r)
{
    volatile float draw = (float) r;
    volatile float scaled = draw * 16383.0f;
    return 49152 + (int) ((double) scaled * (1.0 / 2147483648.0));
}

int
torvo_random_port(void)
{
    return torvo_port_of_draw(torvo_lrand48());
}

//  ---------------------------------------------------------------------
//  Last path component

char *
torvo_basename(char *path)
{
    if (!path)
        return NULL;
    char *work = strdup(path);
    if (!work)
        return NULL;
    size_t len = strlen(work);
    while (len > 0 && work[len - 1] == '/')
        work[--len] = '\0';

    char *result = NULL;
    char *slash = strrchr(work, '/');
    if (slash && slash != work)
        result = strdup(slash + 1);
    else
    if (work[0] != '\0' && work[0] != '.')
        result = strdup(work);
    free(work);
    return result;
}

//  ---------------------------------------------------------------------
//  Hash tables

int
clear_item_cb(const char *key, void *item, void *table)
{
    zhash_delete((zhash_t *) table, key);
    return 0;
}

int
torvo_zhash_clear(zhash_t *table)
{
    zhash_foreach(table, clear_item_cb, table);
    return 0;
}

int
append_item_cb(const char *key, void *item, void *dest)
{
    //  A key already there keeps its own item: the refusal is the point
    zhash_insert((zhash_t *) dest, key, item);
    return 0;
}

int
torvo_zhash_append(zhash_t *dest, zhash_t *src)
{
    zhash_foreach(src, append_item_cb, dest);
    return 0;
}

//  ---------------------------------------------------------------------
//  Non-blocking receive

zmsg_t *
torvo_recv_nowait(void *socket)
{
    zmsg_t *msg = zmsg_new();
    if (!msg)
        return NULL;
    for (;;) {
        zframe_t *frame = zframe_recv_nowait(socket);
        if (!frame) {
            zmsg_destroy(&msg);
            return NULL;
        }
        int more = zframe_more(frame);
        zmsg_append(msg, &frame);
        if (!more)
            return msg;
    }
}
