// Helpers shared by the node core and the transfer engine, and the
// read-only mapping of a shared file. Exported; they keep no state.
#ifndef TORVO_UTIL_H
#define TORVO_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <czmq.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TORVO_EXPORT __attribute__((visibility("default")))

//  Formats into a new heap string; size 0 means as long as needed. Returns
//  the length of the whole text, or a negative value with *out untouched.
TORVO_EXPORT int msnprintf(char **out, int size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

//  stat(2), called again at once while the file is busy (at most three
//  calls). 0, or -1 after logging "stat failed (path): error".
TORVO_EXPORT int torvo_stat(struct stat *st, const char *path);
//  Low 32 bits of the file's size; 0 when its status cannot be read.
TORVO_EXPORT unsigned int torvo_filesize(const char *path);
//  "CRC32:%lX" of the bytes as a new heap string; NULL on failure.
TORVO_EXPORT char *torvo_create_hash(const char *data, unsigned int len);
//  0 when hash ("CRC32:..." or "DJB:...") is exactly the text of the
//  bytes in that form; -1 otherwise.
TORVO_EXPORT int torvo_verify_hash(const char *data, unsigned int len, const char *hash);
//  Copies from the current position of in to its end, in 4096-byte
//  blocks; neither stream is rewound, flushed or closed. 0, or -1 after a
//  read error or a short write (logged).
TORVO_EXPORT int torvo_fcopy(FILE *in, FILE *out);
//  A port in 49152..65535 from torvo_lrand48.
TORVO_EXPORT int torvo_random_port(void);
//  Last component of path (not modified) as a new heap string, trailing
//  '/' dropped; "/name" stays whole. NULL for a null or empty path, one of
//  '/' only, or a dot-name without a directory part.
TORVO_EXPORT char *torvo_basename(char *path);
//  Empties the table, running each item's free function. Returns 0.
TORVO_EXPORT int torvo_zhash_clear(zhash_t *table);
//  Inserts every entry of src into dest, sharing the item and without a
//  free function; keys dest already has keep their items. Returns 0.
TORVO_EXPORT int torvo_zhash_append(zhash_t *dest, zhash_t *src);
//  One whole multi-part message if one is waiting, else NULL at once.
TORVO_EXPORT zmsg_t *torvo_recv_nowait(void *socket);

//  zhash_foreach callbacks of the two table helpers.
int clear_item_cb(const char *key, void *item, void *table);
int append_item_cb(const char *key, void *item, void *dest);

//  lrand48/srand48 behind one process-wide lock: the core thread and the
//  transfer thread both draw, and their draws must never interleave.
long torvo_lrand48(void);
void torvo_srand48(long seed);

//  Read-only shared mapping of a whole file.
typedef struct _torvo_mmap_t {
    int fd;                     //  Read-only descriptor; <= 0 means none
    unsigned int size;          //  st_size at preparation; larger files are refused
    const char *data;           //  Mapping of size bytes; NULL when empty
    char *path;                 //  Copy of the prepared path
    char *hash;                 //  "CRC32:%lX" of the content, "0" if empty
    int refs;                   //  Holders of the mapping's bytes (atomic)
    //  The file that was mapped and hashed, as it was then: a later look at
    //  the path tells by these whether it still holds the same content.
    uint64_t dev;
    uint64_t ino;
    int64_t mtime_sec;
    int64_t mtime_nsec;
    //  Status change time: every write, truncate and time set moves it,
    //  and no call sets it back, so a rewrite that restores the size and
    //  the modification time (cp -p, rsync -t, touch -r) still shows.
    int64_t ctime_sec;
    int64_t ctime_nsec;
} torvo_mmap_t;

TORVO_EXPORT torvo_mmap_t *torvo_mmap_new(void);
//  Releases the record with its mapping, descriptor and strings (only at
//  refs 0); sets *p to NULL, harmless twice.
TORVO_EXPORT void torvo_mmap_destroy(torvo_mmap_t **p);
//  Maps the whole file read-only and hashes it; NULL when any step fails,
//  with nothing left open or mapped. A file of 4 GiB or more is refused:
//  sizes and offsets are 32-bit wherever the file travels.
TORVO_EXPORT torvo_mmap_t *torvo_prepare_file_share(const char *path);
//  1 when st (of the prepared path, now) is of the file that was mapped,
//  unchanged: same device, inode, size, modification and status change
//  times; else 0.
int torvo_mmap_is_current(const torvo_mmap_t *self, const struct stat *st);
TORVO_EXPORT void torvo_madvise_seq(void *addr, unsigned int off, unsigned int len);

//  Atomic access to torvo_mmap_t.refs.
void torvo_mmap_ref(torvo_mmap_t *self);
void torvo_mmap_unref(torvo_mmap_t *self);
int torvo_mmap_refs(torvo_mmap_t *self);

#ifdef __cplusplus
}
#endif

#endif
