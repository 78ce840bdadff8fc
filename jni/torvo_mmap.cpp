// Read-only shared mapping of a whole file, hashed once, from which the
// engine serves chunks as zero-copy frames.
#include "torvo_util.h"
#include "android_log.h"
#include "torvo_util_private.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// ---------------------------------------------------------------- watch
//
//  A file that shrinks after it was mapped leaves pages of the mapping
//  without data, and reading them raises SIGBUS. The chunk frames over a
//  mapping are read by the messaging layer's I/O thread, outside any
//  guard of the engine, so a bus error there would end the process. Every
//  live mapping is therefore watched: a bus error inside one replaces the
//  rest of that mapping, from the faulting page on, with zero pages, and
//  the read goes on. The engine notices the shrunk file at its next chunk
//  and cancels the share. Bus errors elsewhere go to the action that was
//  there before.

#define WATCH_SLOTS 1024

typedef struct {
    uintptr_t start;            //  0 while the slot is free
    size_t size;
} s_watch_t;

static s_watch_t s_watched[WATCH_SLOTS];
static struct sigaction s_watch_previous;
static uintptr_t s_page_mask;
static pthread_once_t s_watch_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t s_watch_lock = PTHREAD_MUTEX_INITIALIZER;

void
torvo_sigbus_chain(const struct sigaction *previous, int signo, siginfo_t *info, void *context)
{
    if (previous->sa_flags & SA_SIGINFO) {
        if (previous->sa_sigaction)
            previous->sa_sigaction(signo, info, context);
        return;
    }
    if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(signo);
        return;
    }
    sigaction(SIGBUS, previous, NULL);
    if (!info || info->si_code <= 0)
        raise(signo);
}

static void
s_watch_handler(int signo, siginfo_t *info, void *context)
{
    uintptr_t addr = info ? (uintptr_t) info->si_addr : 0;
    if (info && info->si_code > 0 && addr) {
        for (int i = 0; i < WATCH_SLOTS; i++) {
            uintptr_t start = __atomic_load_n(&s_watched[i].start, __ATOMIC_ACQUIRE);
            size_t size = __atomic_load_n(&s_watched[i].size, __ATOMIC_ACQUIRE);
            if (start == 0 || addr < start || addr >= start + size)
                continue;
            uintptr_t page = addr & s_page_mask;
            //  The raw call: the C library's mmap is not promised to be
            //  safe in a signal handler.
            long rc = syscall(SYS_mmap, (void *) page, (size_t) (start + size - page), PROT_READ,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (rc != -1)
                return;
        }
    }
    torvo_sigbus_chain(&s_watch_previous, signo, info, context);
}

static void
s_watch_install(void)
{
    s_page_mask = ~((uintptr_t) sysconf(_SC_PAGESIZE) - 1);
    struct sigaction watch;
    memset(&watch, 0, sizeof(watch));
    watch.sa_sigaction = s_watch_handler;
    sigemptyset(&watch.sa_mask);
    watch.sa_flags = SA_SIGINFO;
    if (sigaction(SIGBUS, NULL, &s_watch_previous) == -1
    ||  sigaction(SIGBUS, &watch, NULL) == -1)
        LOGE("Failed to watch shared files for bus errors: %s", strerror(errno));
}

static void
s_watch(const void *data, size_t size)
{
    pthread_once(&s_watch_once, s_watch_install);
    pthread_mutex_lock(&s_watch_lock);
    int i = 0;
    while (i < WATCH_SLOTS && s_watched[i].start != 0)
        i++;
    if (i < WATCH_SLOTS) {
        __atomic_store_n(&s_watched[i].size, size, __ATOMIC_RELEASE);
        __atomic_store_n(&s_watched[i].start, (uintptr_t) data, __ATOMIC_RELEASE);
    }
    else
        LOGE("Too many shared files to watch for bus errors");
    pthread_mutex_unlock(&s_watch_lock);
}

//  Before the unmap, so that a later mapping at the same place is never
//  taken for this one.
static void
s_unwatch(const void *data)
{
    pthread_mutex_lock(&s_watch_lock);
    for (int i = 0; i < WATCH_SLOTS; i++)
        if (s_watched[i].start == (uintptr_t) data)
            __atomic_store_n(&s_watched[i].start, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s_watch_lock);
}

// ---------------------------------------------------------------- records

torvo_mmap_t *
torvo_mmap_new(void)
{
    return (torvo_mmap_t *) calloc(1, sizeof(torvo_mmap_t));
}

//  Works on a record in any state of filling, so a failed preparation can
//  release what it has got so far. Descriptor 0 is what a zero-filled
//  record holds, not an open file, so it is never closed.
void
torvo_mmap_destroy(torvo_mmap_t **p)
{
    if (!p || !*p)
        return;
    torvo_mmap_t *self = *p;
    if (self->data) {
        s_unwatch(self->data);
        munmap((void *) self->data, self->size);
    }
    if (self->fd > 0)
        close(self->fd);
    free(self->path);
    free(self->hash);
    free(self);
    *p = NULL;
}

void
torvo_madvise_seq(void *addr, unsigned int off, unsigned int len)
{
    char *start = (char *) addr + off;
    if (madvise(start, len, MADV_SEQUENTIAL) == -1)
        LOGV("madvise failed: %s", strerror(errno));
    if (madvise(start, len, MADV_WILLNEED) == -1)
        LOGV("madvise failed: %s", strerror(errno));
}

//  Maps the whole file and hashes it in one sequential pass; an empty file
//  has nothing to map and the hash text "0".
static int
s_map_and_hash(torvo_mmap_t *self)
{
    if (self->size == 0) {
        self->hash = strdup("0");
        return self->hash ? 0 : -1;
    }
    void *map = mmap(NULL, self->size, PROT_READ, MAP_SHARED, self->fd, 0);
    if (map == MAP_FAILED)
        return -1;
    self->data = (const char *) map;
    s_watch(map, self->size);
    torvo_madvise_seq(map, 0, self->size);
    self->hash = torvo_create_hash(self->data, self->size);
    return self->hash ? 0 : -1;
}

torvo_mmap_t *
torvo_prepare_file_share(const char *path)
{
    torvo_mmap_t *self = torvo_mmap_new();
    if (!self)
        return NULL;
    struct stat st;
    if (torvo_stat(&st, path) == -1)
        goto fail;
    //  Sizes are 32-bit throughout the transfer protocol
    self->size = (unsigned int) st.st_size;
    self->fd = open(path, O_RDONLY);
    if (self->fd == -1)
        goto fail;
    if (s_map_and_hash(self) == -1)
        goto fail;
    //  The engine names the share by this copy; a record without it
    //  would be no use to anybody
    self->path = strdup(path);
    if (!self->path)
        goto fail;
    __atomic_store_n(&self->refs, 0, __ATOMIC_RELEASE);
    return self;
fail:
    torvo_mmap_destroy(&self);
    return NULL;
}

//  The transfer thread adds a frame and libzmq's I/O thread releases it,
//  both at once: read-modify-write, and the release must be seen before a
//  reader that finds 0 unmaps the bytes the frame pointed into.
void
torvo_mmap_ref(torvo_mmap_t *self)
{
    __atomic_add_fetch(&self->refs, 1, __ATOMIC_ACQ_REL);
}

void
torvo_mmap_unref(torvo_mmap_t *self)
{
    __atomic_sub_fetch(&self->refs, 1, __ATOMIC_ACQ_REL);
}

int
torvo_mmap_refs(torvo_mmap_t *self)
{
    return __atomic_load_n(&self->refs, __ATOMIC_ACQUIRE);
}
