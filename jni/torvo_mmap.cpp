// Read-only shared mapping of a whole file, hashed once, from which the
// engine copies the chunks it serves.
//
// A file that shrinks after it was mapped leaves pages of the mapping
// without data, and reading them raises SIGBUS. The mapping is therefore
// read only by the engine's chunk copy, under its bus-error guard; the
// hash is made from reads of the descriptor, which a shrunk file merely
// cuts short.
#include "torvo_util.h"
#include "android_log.h"
#include "torvo_util_private.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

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
    //  Ignored, a sent signal is done with; the handler stays in place.
    if (previous->sa_handler == SIG_IGN && info && info->si_code <= 0)
        return;
    sigaction(SIGBUS, previous, NULL);
    if (!info || info->si_code <= 0)
        raise(signo);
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
    if (self->data)
        munmap((void *) self->data, self->size);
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

//  Bytes read and hashed at a time: a block that stays in the processor's
//  cache between the read and the sum (a block of 1 MiB took the hashing
//  of a cached file from 0.4 s to 0.7 s per GiB).
#define HASH_BLOCK (64u << 10)

static torvo_hash_hook_t *s_hash_hook;

void
torvo_util_set_hash_hook(torvo_hash_hook_t *hook)
{
    __atomic_store_n(&s_hash_hook, hook, __ATOMIC_RELEASE);
}

//  The hash text of the first size bytes of the file, or NULL when they
//  cannot all be read: a file that has shrunk since its size was taken
//  ends the reads early, and the preparation fails rather than hash what
//  is not there.
static char *
s_hash_file(int fd, const char *path, unsigned int size)
{
    char *block = (char *) malloc(size < HASH_BLOCK ? size : HASH_BLOCK);
    if (!block)
        return NULL;
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned int done = 0;
    while (done < size) {
        unsigned int want = size - done < HASH_BLOCK ? size - done : HASH_BLOCK;
        ssize_t got = pread64(fd, block, want, (off64_t) done);
        if (got == -1 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        crc = crc32(crc, (const Bytef *) block, (uInt) got);
        done += (unsigned int) got;
        torvo_hash_hook_t *hook = __atomic_load_n(&s_hash_hook, __ATOMIC_ACQUIRE);
        if (hook)
            hook(path, done);
    }
    free(block);
    return done == size ? torvo_crc_text(crc) : NULL;
}

//  Maps the whole file and hashes it in one sequential pass; an empty file
//  has nothing to map and the hash text "0".
static int
s_map_and_hash(torvo_mmap_t *self, const char *path)
{
    if (self->size == 0) {
        self->hash = strdup("0");
        return self->hash ? 0 : -1;
    }
    void *map = mmap(NULL, self->size, PROT_READ, MAP_SHARED, self->fd, 0);
    if (map == MAP_FAILED)
        return -1;
    self->data = (const char *) map;
    //  The reads of the hash and the chunk copies both go through the
    //  file's cached pages, which this advice fills ahead of them.
    torvo_madvise_seq(map, 0, self->size);
    self->hash = s_hash_file(self->fd, path, self->size);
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
    self->fd = open(path, O_RDONLY);
    if (self->fd == -1)
        goto fail;
    //  What was opened is what is mapped and hashed, even when the path
    //  has been given another file since the look above
    if (fstat(self->fd, &st) == -1)
        goto fail;
    //  Sizes are 32-bit throughout the transfer protocol: a larger file
    //  would be offered, and completed, as its low 32 bits
    if ((uint64_t) st.st_size > UINT32_MAX)
        goto fail;
    self->size = (unsigned int) st.st_size;
    self->dev = (uint64_t) st.st_dev;
    self->ino = (uint64_t) st.st_ino;
    self->mtime_sec = (int64_t) st.st_mtim.tv_sec;
    self->mtime_nsec = (int64_t) st.st_mtim.tv_nsec;
    self->ctime_sec = (int64_t) st.st_ctim.tv_sec;
    self->ctime_nsec = (int64_t) st.st_ctim.tv_nsec;
    if (s_map_and_hash(self, path) == -1)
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

int
torvo_mmap_is_current(const torvo_mmap_t *self, const struct stat *st)
{
    return (uint64_t) st->st_dev == self->dev && (uint64_t) st->st_ino == self->ino
        && (uint64_t) st->st_size == self->size && (int64_t) st->st_mtim.tv_sec == self->mtime_sec
        && (int64_t) st->st_mtim.tv_nsec == self->mtime_nsec
        && (int64_t) st->st_ctim.tv_sec == self->ctime_sec
        && (int64_t) st->st_ctim.tv_nsec == self->ctime_nsec;
}

//  A holder may be added on one thread while another goes on a second, at
//  once: read-modify-write, and the release must be seen before a reader
//  that finds 0 unmaps the bytes the holder pointed into.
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
