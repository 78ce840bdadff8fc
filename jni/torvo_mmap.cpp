// Read-only shared mapping of a whole file, hashed once, from which the
// engine serves chunks as zero-copy frames.
#include "torvo_util.h"
#include "android_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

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
