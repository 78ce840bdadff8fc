// The serving side: HEAD and GET requests of remote engines on the ROUTER,
// answered from the shares. A GET-OK carries its chunk as a zero-copy
// frame over a copy of the bytes, read from the share's mapping under the
// bus-error guard: libzmq's I/O thread sends the frame later, and the
// kernel's copy in send() meets a page of a file that has shrunk since
// with EFAULT, which libzmq does not survive. The copy belongs to the
// frame, so the share may go while libzmq still holds it.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"
#include "torvo_util_private.h"

//  Built on the transfer thread, released on libzmq's I/O thread.
static size_t s_copies_outstanding;

//  The longest identity a ROUTER gives a connection.
#define S_IDENTITY_MAX 255

//  What libzmq holds for one receiving connection, named by its ROUTER
//  identity: a peer that asks and never reads makes libzmq hold every
//  reply it is sent, and that must cost only that peer its GETs. A
//  receiver has a slot only while copies of its chunks are outstanding; a
//  slot whose count is 0 is free, whatever identity it still shows, so
//  identities from outside never grow the table. The slots are never
//  freed: a copy points at its own until libzmq releases it on its I/O
//  thread, which only subtracts.
typedef struct {
    size_t held;                            //  Bytes of copies outstanding (atomic)
    size_t identity_size;
    unsigned char identity[S_IDENTITY_MAX];
} s_receiver_t;

static s_receiver_t s_receivers[XFER_SERVE_RECEIVERS];
//  Taking a slot and counting a copy in are one step for the transfer
//  threads of every engine of the process.
static pthread_mutex_t s_receivers_lock = PTHREAD_MUTEX_INITIALIZER;

//  A chunk copy carries its capacity and its receiver in front of its
//  bytes. Copies that libzmq gives back are kept, a few of them, for the
//  next chunks: a new buffer of a chunk's size costs a page fault for each
//  of its pages, which is more than the copy itself.
#define S_SPARES 2
#define S_HEADER 16

typedef struct {
    size_t capacity;
    s_receiver_t *receiver;
} s_header_t;

static_assert(sizeof(s_header_t) <= S_HEADER, "a copy's header fits in front of its bytes");

//  Kept only while some engine runs (s_spare_keepers): buffers that libzmq
//  gives back after the last engine's stop are freed, not kept for none.
static char *s_spares[S_SPARES];
static int s_spare_keepers;
static pthread_mutex_t s_spares_lock = PTHREAD_MUTEX_INITIALIZER;

static s_header_t
s_header(const char *base)
{
    s_header_t header;
    memcpy(&header, base, sizeof(header));
    return header;
}

static size_t
s_capacity(const char *base)
{
    return s_header(base).capacity;
}

//  The identity of receiver (NULL: the unnamed one).
static const void *
s_identity(zframe_t *receiver, size_t *size)
{
    *size = receiver ? zframe_size(receiver) : 0;
    const void *identity = receiver ? zframe_data(receiver) : NULL;
    return identity ? identity : "";
}

//  The slot that n more bytes of copies for the identity would be counted
//  in: its own, or a free one; NULL when the receiver's allowance or the
//  process's total has no room for them, or no slot is free, and *held is
//  then the count that refused them. Called with s_receivers_lock held.
static s_receiver_t *
s_receiver_room(const void *identity, size_t size, uint32_t n, size_t *held)
{
    s_receiver_t *slot = NULL, *free_slot = NULL;
    *held = __atomic_load_n(&s_copies_outstanding, __ATOMIC_ACQUIRE);
    for (size_t i = 0; !slot && i < XFER_SERVE_RECEIVERS; i++) {
        s_receiver_t *r = &s_receivers[i];
        if (__atomic_load_n(&r->held, __ATOMIC_ACQUIRE) == 0)
            free_slot = free_slot ? free_slot : r;
        else if (r->identity_size == size && memcmp(r->identity, identity, size) == 0)
            slot = r;
    }
    size_t own = slot ? __atomic_load_n(&slot->held, __ATOMIC_ACQUIRE) : 0;
    if (own + n > XFER_SERVE_COPIES_MAX) {
        *held = own;
        return NULL;
    }
    //  The last part of the total is kept for receivers that hold little:
    //  however many receivers sit on their allowances, one that asks for a
    //  chunk or two is still served.
    size_t total = own + n > XFER_SERVE_COPIES_SMALL
                 ? XFER_SERVE_COPIES_TOTAL - XFER_SERVE_COPIES_KEPT : XFER_SERVE_COPIES_TOTAL;
    if (*held + n > total)
        return NULL;
    return slot ? slot : free_slot;
}

//  Counts n bytes of copies in for receiver and returns its slot; NULL
//  when there is no room for them (s_receiver_room), *held as there.
static s_receiver_t *
s_receiver_reserve(zframe_t *receiver, uint32_t n, size_t *held)
{
    size_t size;
    const void *identity = s_identity(receiver, &size);
    pthread_mutex_lock(&s_receivers_lock);
    s_receiver_t *slot = s_receiver_room(identity, size, n, held);
    if (slot && __atomic_load_n(&slot->held, __ATOMIC_ACQUIRE) == 0) {
        memcpy(slot->identity, identity, size);
        slot->identity_size = size;
    }
    if (slot) {
        __atomic_add_fetch(&slot->held, (size_t) n, __ATOMIC_ACQ_REL);
        __atomic_add_fetch(&s_copies_outstanding, (size_t) n, __ATOMIC_ACQ_REL);
    }
    pthread_mutex_unlock(&s_receivers_lock);
    return slot;
}

//  1 when n more bytes of copies for receiver would be taken now.
static int
s_receiver_fits(zframe_t *receiver, uint32_t n)
{
    size_t size, held;
    const void *identity = s_identity(receiver, &size);
    pthread_mutex_lock(&s_receivers_lock);
    int fits = s_receiver_room(identity, size, n, &held) != NULL;
    pthread_mutex_unlock(&s_receivers_lock);
    return fits;
}

//  Takes n bytes of copies off the receiver's count and the process's.
static void
s_receiver_release(s_receiver_t *slot, size_t n)
{
    __atomic_sub_fetch(&slot->held, n, __ATOMIC_ACQ_REL);
    __atomic_sub_fetch(&s_copies_outstanding, n, __ATOMIC_ACQ_REL);
}

void
xfer_chunk_frame_free(void *data, void *hint)
{
    if (!data)
        return;                 //  a GET whose chunk had no copy
    char *base = (char *) data - S_HEADER;
    s_receiver_release(s_header(base).receiver, (size_t) (uintptr_t) hint);
    pthread_mutex_lock(&s_spares_lock);
    for (int i = 0; base && s_spare_keepers > 0 && i < S_SPARES; i++)
        if (!s_spares[i]) {
            s_spares[i] = base;
            base = NULL;
        }
    pthread_mutex_unlock(&s_spares_lock);
    free(base);
}

void
xfer_chunk_spares_keep(void)
{
    pthread_mutex_lock(&s_spares_lock);
    s_spare_keepers++;
    pthread_mutex_unlock(&s_spares_lock);
}

void
xfer_chunk_spares_release(void)
{
    pthread_mutex_lock(&s_spares_lock);
    if (s_spare_keepers > 0)
        s_spare_keepers--;
    for (int i = 0; s_spare_keepers == 0 && i < S_SPARES; i++) {
        free(s_spares[i]);
        s_spares[i] = NULL;
    }
    pthread_mutex_unlock(&s_spares_lock);
}

int
xfer_chunk_spares_held(void)
{
    int held = 0;
    pthread_mutex_lock(&s_spares_lock);
    for (int i = 0; i < S_SPARES; i++)
        held += s_spares[i] != NULL;
    pthread_mutex_unlock(&s_spares_lock);
    return held;
}

size_t
xfer_chunk_copies_outstanding(void)
{
    return __atomic_load_n(&s_copies_outstanding, __ATOMIC_ACQUIRE);
}

//  A kept buffer of at least n bytes, or NULL.
static char *
s_spare_take(uint32_t n)
{
    char *base = NULL;
    pthread_mutex_lock(&s_spares_lock);
    for (int i = 0; !base && i < S_SPARES; i++)
        if (s_spares[i] && s_capacity(s_spares[i]) >= n) {
            base = s_spares[i];
            s_spares[i] = NULL;
        }
    pthread_mutex_unlock(&s_spares_lock);
    return base;
}

//  A buffer for a chunk of n bytes counted for slot, which keeps them
//  until the buffer's release; NULL when it cannot be had.
static char *
s_chunk_copy_new(uint32_t n, s_receiver_t *slot)
{
    char *base = s_spare_take(n);
    s_header_t header = { n, slot };
    if (base)
        header.capacity = s_capacity(base);
    else if ((base = (char *) malloc(S_HEADER + (size_t) n)) == NULL)
        return NULL;
    memcpy(base, &header, sizeof(header));
    return base + S_HEADER;
}

int
xfer_share_shrunk(const torvo_mmap_t *mmap, uint64_t end)
{
    struct stat st;
    if (fstat(mmap->fd, &st) == -1) {
        LOGE("fstat failed (%s): %s", mmap->path, strerror(errno));
        return 1;
    }
    return (uint64_t) st.st_size < end;
}

// ---------------------------------------------------------------- replies

static void
s_reply_clear(xfer_reply_t *reply)
{
    memset(reply, 0, sizeof(*reply));
}

void
xfer_reply_discard(xfer_reply_t *reply)
{
    if (reply->chunk)
        xfer_chunk_frame_free(reply->chunk, (void *) (uintptr_t) reply->chunk_size);
    zmsg_destroy(&reply->msg);
    s_reply_clear(reply);
}

int
xfer_reply_send(xfer_reply_t *reply, void *socket, zframe_t *identity)
{
    zframe_t *route = zframe_dup(identity);
    if (!reply->msg || !route) {
        zframe_destroy(&route);
        xfer_reply_discard(reply);
        return -1;
    }
    zmsg_wrap(reply->msg, route);
    int rc;
    if (reply->chunk)
        rc = zmsg_send_zero_copy(&reply->msg, socket, reply->chunk, reply->chunk_size,
                                 xfer_chunk_frame_free, (void *) (uintptr_t) reply->chunk_size);
    else
        rc = zmsg_send(&reply->msg, socket);
    zmsg_destroy(&reply->msg);
    s_reply_clear(reply);
    return rc;
}

static zmsg_t *
s_reply(int n, ...)
{
    zmsg_t *msg = zmsg_new();
    va_list args;
    va_start(args, n);
    for (int i = 0; msg && i < n; i++)
        zmsg_addstr(msg, va_arg(args, const char *));
    va_end(args);
    return msg;
}

//  The long GET-FAIL: the share's path, hash and unsigned size, a reason.
static zmsg_t *
s_get_fail_long(const xfer_share_t *share, const char *reason)
{
    char size[16];
    snprintf(size, sizeof(size), "%zu", (size_t) share->mmap->size);
    return s_reply(5, "GET-FAIL", share->mmap->path, share->mmap->hash, size, reason);
}

//  The refusal of a GET of path whose hash is not the share's: the file it
//  names is not being shared. A hash of an earlier offer gets the long
//  GET-FAIL with the size of that offer, which the fetch matches and ends
//  on; any other gets the short one, as a path not shared does.
static zmsg_t *
s_get_fail_other_hash(const xfer_share_t *share, const char *path, const char *hash)
{
    const char *reason = "The file is not being shared";
    LOGE("*** Handle get request: not being shared (%s, %s)...", path, hash);
    const char *size = share->earlier ? (const char *) zhash_lookup(share->earlier, hash) : NULL;
    if (size)
        return s_reply(5, "GET-FAIL", path, hash, size, reason);
    return s_reply(2, "GET-FAIL", reason);
}

// ---------------------------------------------------------------- HEAD

zmsg_t *
xfer_handle_head(zhash_t *share_table, zmsg_t *request)
{
    char *path = zmsg_popstr(request);
    char *hash = zmsg_popstr(request);
    zmsg_t *reply;
    if (!path || !hash) {
        LOGE("*** Received a request to send file: Invalid request(%x, %x)...",
             (unsigned int) (uintptr_t) path, (unsigned int) (uintptr_t) hash);
        reply = s_reply(2, "HEAD-FAIL", "Invalid request");
    }
    else {
        LOGV("Received a request to send file: %s (%s)", path, hash);
        xfer_share_t *share = (xfer_share_t *) zhash_lookup(share_table, path);
        if (share) {
            share->last_access = zclock_time();
            char size[16];
            snprintf(size, sizeof(size), "%ld", XFER_L(share->mmap->size));
            reply = s_reply(4, "HEAD-OK", share->mmap->path, share->mmap->hash, size);
        }
        else {
            LOGE("*** Peer requested a file that is not being shared: %s (%s)", path, hash);
            reply = s_reply(2, "HEAD-FAIL", "Invalid hash or path provided");
        }
    }
    free(path);
    free(hash);
    return reply;
}

// ---------------------------------------------------------------- GET

//  The checks of a GET before anything is served: the share, the offset
//  and the length. Returns the share with *offset and *length, or NULL
//  with reply->msg set to the refusal.
static xfer_share_t *
s_get_checked(zhash_t *share_table, zmsg_t *request, xfer_reply_t *reply, uint32_t *offset,
              uint32_t *length)
{
    char *path = zmsg_popstr(request);
    char *hash = zmsg_popstr(request);
    xfer_share_t *share = NULL;
    if (!path || !hash) {
        LOGE("*** Handle get request: Invalid request(%x, %x)...",
             (unsigned int) (uintptr_t) path, (unsigned int) (uintptr_t) hash);
        reply->msg = s_reply(2, "GET-FAIL", "Invalid request");
    }
    else if ((share = (xfer_share_t *) zhash_lookup(share_table, path)) == NULL) {
        LOGE("*** Handle get request: not being shared (%s, %s)...", path, hash);
        reply->msg = s_reply(2, "GET-FAIL", "The file is not being shared");
    }
    //  The path holds another file than the one this GET's offer named:
    //  its bytes, and a sent event for them, would go to nobody.
    else if (!streq(hash, share->mmap->hash)) {
        reply->msg = s_get_fail_other_hash(share, path, hash);
        share = NULL;
    }
    free(path);
    free(hash);
    if (!share)
        return NULL;

    const torvo_mmap_t *mmap = share->mmap;
    if (share->timeout == SHARE_TIMEOUT_CANCELED) {
        LOGE("*** Handle get request: has been canceled (%s, %s) size(%ld)...", mmap->path,
             mmap->hash, XFER_L(mmap->size));
        reply->msg = s_get_fail_long(share, "The share has been canceled");
        return NULL;
    }
    char *text = zmsg_popstr(request);
    int bad = xfer_parse_u32(text, offset) != 0 || *offset > mmap->size;
    free(text);
    if (bad) {
        LOGE("*** Handle get request: Offset out of range (%s, %s) size(%ld,%ld)...", mmap->path,
             mmap->hash, XFER_L(mmap->size), XFER_L(*offset));
        reply->msg = s_get_fail_long(share, "Offset out of range");
        return NULL;
    }
    share->last_offset = *offset;
    text = zmsg_popstr(request);
    bad = xfer_parse_u32(text, length) != 0 || *length == UINT32_MAX;
    free(text);
    if (bad) {
        LOGE("*** Handle get request: Chunk size out of range (%s, %s) size(%ld,%ld)...",
             mmap->path, mmap->hash, XFER_L(mmap->size), XFER_L(*length));
        reply->msg = s_get_fail_long(share, "Chunk size out of range");
        return NULL;
    }
    return share;
}

//  SENT_CHUNK or SENT_FILE to every requester listed in the GET.
static void
s_send_events(void *pipe, xfer_share_t *share, zmsg_t *request, uint32_t n)
{
    const torvo_mmap_t *mmap = share->mmap;
    const char *word = (uint64_t) share->last_offset + n >= share->size ? "SENT_FILE" : "SENT_CHUNK";
    char size[16], length[16], offset[16];
    snprintf(size, sizeof(size), "%ld", XFER_L(mmap->size));
    snprintf(length, sizeof(length), "%ld", XFER_L(n));
    snprintf(offset, sizeof(offset), "%ld", XFER_L(share->last_offset));
    char *id;
    while ((id = zmsg_popstr(request)) != NULL) {
        file_transfer_properties_t *props =
            (file_transfer_properties_t *) zlist_first(share->requesters);
        for (; props; props = (file_transfer_properties_t *) zlist_next(share->requesters)) {
            if (!streq(props->exchange_id, id))
                continue;
            xfer_send_strings(pipe, 10, word, mmap->path, size, length, offset, mmap->hash,
                              props->type, props->channel, props->node, props->exchange_id);
            LOGV("Send transfer status(%s) path(%s) size(%ld) offset(%ld) exchange_id(%s)", word,
                 mmap->path, XFER_L(mmap->size), XFER_L(share->last_offset), props->exchange_id);
        }
        free(id);
    }
}

//  The bus-error path: the mapping no longer has the bytes behind it.
static void
s_get_bus_error(xfer_share_t *share, xfer_reply_t *reply)
{
    const torvo_mmap_t *mmap = share->mmap;
    LOGF("Failed to read from mmaped file, unable to send file %s. old_size=[%zu] new_size=[%zu]",
         mmap->path, (size_t) mmap->size, (size_t) torvo_filesize(mmap->path));
    xfer_reply_discard(reply);
    reply->msg = s_get_fail_long(share, "Unrecoverable error, mmap");
    share->timeout = SHARE_TIMEOUT_CANCELED;
}

//  What a GET at offset is served: the rest of the file, at most the length
//  asked for and at most the bound. The fetching side asks for the length
//  of every chunk it got in its next request, so a chunk cut to the bound
//  costs it only more requests, while the copy of the chunk stays small.
static uint32_t
s_served_length(const torvo_mmap_t *mmap, uint32_t offset, uint32_t length)
{
    uint32_t n = mmap->size - offset < length ? mmap->size - offset : length;
    return n < XFER_SERVE_CHUNK_MAX ? n : XFER_SERVE_CHUNK_MAX;
}

static void
s_log_dropped(size_t held, const char *path, const char *hash, long offset, long n)
{
    LOGE("*** Handle get request: %zu bytes of chunks not sent yet, request dropped (%s, %s) "
         "offset(%ld,%ld)...", held, path, hash, offset, n);
}

//  The buffer for a chunk of n bytes (n > 0) for receiver, or NULL with
//  reply->msg the refusal. Past the receiver's allowance of copies
//  outstanding (or the process's total) the GET is not answered now:
//  reply->wait is set to n, for the GET to wait until the receiver's
//  copies have gone (xfer_router_step).
static char *
s_chunk_buffer(const xfer_share_t *share, zframe_t *receiver, uint32_t offset, uint32_t n,
               xfer_reply_t *reply)
{
    const torvo_mmap_t *mmap = share->mmap;
    size_t held = 0;
    s_receiver_t *slot = NULL;
    if (receiver && zframe_size(receiver) > S_IDENTITY_MAX)
        s_log_dropped(held, mmap->path, mmap->hash, XFER_L(offset), XFER_L(n));
    else if ((slot = s_receiver_reserve(receiver, n, &held)) == NULL) {
        reply->wait = n;
        reply->wait_held = held;
    }
    if (!slot)
        return NULL;
    char *copy = s_chunk_copy_new(n, slot);
    if (!copy) {
        s_receiver_release(slot, n);
        LOGE("*** Handle get request: Unrecoverable error, memory (%s, %s) size(%ld,%ld)...",
             mmap->path, mmap->hash, XFER_L(mmap->size), XFER_L(n));
        reply->msg = s_get_fail_long(share, "Unrecoverable error, memory");
    }
    return copy;
}

//  The chunk could not be read whole: its copy goes, the bus-error path
//  answers.
static void
s_get_unreadable(xfer_share_t *share, xfer_reply_t *reply, char *copy, uint32_t n)
{
    xfer_chunk_frame_free(copy, (void *) (uintptr_t) n);
    s_get_bus_error(share, reply);
}

void
xfer_handle_get(void *pipe, zhash_t *share_table, zframe_t *receiver, zmsg_t *request,
                xfer_reply_t *reply)
{
    s_reply_clear(reply);
    uint32_t offset = 0, length = 0;
    xfer_share_t *share = s_get_checked(share_table, request, reply, &offset, &length);
    if (!share)
        return;
    const torvo_mmap_t *mmap = share->mmap;
    uint32_t n = s_served_length(mmap, offset, length);
    char *copy = NULL;
    if (n > 0 && (copy = s_chunk_buffer(share, receiver, offset, n, reply)) == NULL)
        return;
    char size_text[16], offset_text[16], n_text[16];
    snprintf(size_text, sizeof(size_text), "%ld", XFER_L(mmap->size));
    snprintf(offset_text, sizeof(offset_text), "%ld", XFER_L(offset));
    snprintf(n_text, sizeof(n_text), "%ld", XFER_L(n));
    reply->msg = s_reply(6, "GET-OK", mmap->path, mmap->hash, size_text, offset_text, n_text);
    share->last_access = zclock_time();

    if (copy) {
        int rc = xfer_copy_guarded(mmap, offset, n, copy);
        if (rc == -1) {
            LOGF("*** Failed to install signal handler: %s", strerror(errno));
            LOGE("*** Handle get request: Unrecoverable error, sigaction (%s, %s) size(%ld)...",
                 mmap->path, mmap->hash, XFER_L(mmap->size));
            xfer_chunk_frame_free(copy, (void *) (uintptr_t) n);
            zmsg_destroy(&reply->msg);
            reply->msg = s_get_fail_long(share, "Unrecoverable error, sigaction");
            return;
        }
        if (rc != 0) {
            s_get_unreadable(share, reply, copy, n);
            return;
        }
        reply->chunk = copy;
        reply->chunk_size = n;
    }
    else
        zmsg_addmem(reply->msg, NULL, 0);
    s_send_events(pipe, share, request, n);
}

// ---------------------------------------------------------------- requests

typedef struct {
    const char *word;
    int get;                    //  GET (with events and a chunk) or HEAD
} s_request_t;

static const s_request_t s_requests[] = {
    { "HEAD", 0 },
    { "GET", 1 },
};

int
xfer_serve_request(void *pipe, zhash_t *share_table, zframe_t *receiver, zmsg_t *request,
                   xfer_reply_t *reply)
{
    s_reply_clear(reply);
    zframe_t *word = zmsg_pop(request);
    if (!word)
        return 0;
    const s_request_t *kind = NULL;
    for (size_t i = 0; i < sizeof(s_requests) / sizeof(s_requests[0]); i++) {
        size_t len = strlen(s_requests[i].word);
        if (zframe_size(word) == len && memcmp(zframe_data(word), s_requests[i].word, len) == 0)
            kind = &s_requests[i];
    }
    zframe_destroy(&word);
    if (!kind)
        return 0;
    if (kind->get)
        xfer_handle_get(pipe, share_table, receiver, request, reply);
    else
        reply->msg = xfer_handle_head(share_table, request);
    return reply->msg != NULL;
}

// ---------------------------------------------------------------- waiting

//  A GET whose receiver had no room for its copy when it came: it waits,
//  as it came, until the receiver's earlier chunks have gone. A receiver
//  with a few hundred fetches asks for more at once than its allowance
//  holds; were those GETs dropped, the fetches would ask again after their
//  time-outs, while the others kept the allowance full, and fail.
typedef struct {
    zframe_t *identity;
    zmsg_t *request;            //  After the identity, word first
    uint32_t need;              //  Bytes of copy it waits for
} s_waiting_t;

static void
s_waiting_destroy(s_waiting_t **p)
{
    if (!*p)
        return;
    zframe_destroy(&(*p)->identity);
    zmsg_destroy(&(*p)->request);
    free(*p);
    *p = NULL;
}

static int
s_msg_eq(zmsg_t *a, zmsg_t *b)
{
    if (zmsg_size(a) != zmsg_size(b))
        return 0;
    zframe_t *x = zmsg_first(a), *y = zmsg_first(b);
    for (; x && y; x = zmsg_next(a), y = zmsg_next(b))
        if (!zframe_eq(x, y))
            return 0;
    return 1;
}

//  1 when a GET of identity equal to request waits already.
static int
s_waiting_has(zlist_t *waiting, zframe_t *identity, zmsg_t *request)
{
    for (s_waiting_t *w = (s_waiting_t *) zlist_first(waiting); w;
         w = (s_waiting_t *) zlist_next(waiting))
        if (zframe_eq(w->identity, identity) && s_msg_eq(w->request, request))
            return 1;
    return 0;
}

//  Adds delta to the count of the GETs of identity that wait, so that a
//  receiver that floods GETs is told apart without a walk of the list;
//  the count after, or -1 when it cannot be kept.
static long
s_waiting_count(xfer_thread_t *self, zframe_t *identity, long delta)
{
    char *key = zframe_strhex(identity);
    if (!key)
        return -1;
    long *count = (long *) zhash_lookup(self->waiting_counts, key);
    if (!count && (count = (long *) calloc(1, sizeof(*count))) != NULL) {
        if (zhash_insert(self->waiting_counts, key, count) == 0)
            zhash_freefn(self->waiting_counts, key, free);
        else {
            free(count);
            count = NULL;
        }
    }
    long now = count ? (*count += delta) : -1;
    if (count && now <= 0)
        zhash_delete(self->waiting_counts, key);
    free(key);
    return now;
}

//  Frame i of a request as text, "" when it has none.
static char *
s_request_text(zmsg_t *request, size_t i)
{
    zframe_t *frame = request ? zmsg_first(request) : NULL;
    while (frame && i-- > 0)
        frame = zmsg_next(request);
    char *text = frame ? zframe_strdup(frame) : NULL;
    return text ? text : strdup("");
}

//  Keeps the GET (taking *identity and *request over) to wait for room, or,
//  when too many wait already or it is too large to keep, drops it
//  unanswered, as if lost: the fetching side asks again after its
//  time-out. A GET equal to one of the receiver's that waits is one asked
//  again after its time-out: the one that waits answers both.
static void
s_wait(xfer_thread_t *self, zframe_t **identity, zmsg_t **request, uint32_t need, size_t held)
{
    if (*request && zmsg_content_size(*request) <= XFER_SERVE_WAITING_BYTES
    &&  zlist_size(self->waiting) < XFER_SERVE_WAITING_MAX
    &&  s_waiting_count(self, *identity, 0) < XFER_SERVE_WAITING_RECEIVER) {
        if (s_waiting_has(self->waiting, *identity, *request))
            return;
        s_waiting_t *w = (s_waiting_t *) calloc(1, sizeof(*w));
        if (w && zlist_append(self->waiting, w) == 0) {
            w->identity = *identity;
            w->request = *request;
            w->need = need;
            *identity = NULL;
            *request = NULL;
            s_waiting_count(self, w->identity, 1);
            return;
        }
        free(w);
    }
    char *path = s_request_text(*request, 1);
    char *hash = s_request_text(*request, 2);
    char *offset_text = s_request_text(*request, 3);
    uint32_t offset = 0;
    xfer_parse_u32(offset_text, &offset);
    s_log_dropped(held, path, hash, XFER_L(offset), XFER_L(need));
    free(path);
    free(hash);
    free(offset_text);
}

//  Serves a request of identity, taking both over.
static void
s_serve(xfer_thread_t *self, zframe_t *identity, zmsg_t *request)
{
    //  Serving takes the request apart; a GET that has to wait is kept whole.
    zmsg_t *kept = zmsg_dup(request);
    xfer_reply_t reply;
    int answered = xfer_serve_request(self->pipe, self->share_table, identity, request, &reply);
    uint32_t wait = reply.wait;
    size_t held = reply.wait_held;
    if (answered)
        xfer_reply_send(&reply, self->router, identity);
    else
        xfer_reply_discard(&reply);
    if (wait)
        s_wait(self, &identity, &kept, wait, held);
    zmsg_destroy(&kept);
    zmsg_destroy(&request);
    zframe_destroy(&identity);
}

//  Receivers found without room in this pass, so that their other GETs are
//  passed over without a look at the counts.
#define S_BLOCKED_MAX 64

static int
s_blocked(zframe_t **blocked, size_t count, zframe_t *identity)
{
    for (size_t i = 0; i < count; i++)
        if (zframe_eq(blocked[i], identity))
            return 1;
    return 0;
}

void
xfer_waiting_step(xfer_thread_t *self)
{
    zframe_t *blocked[S_BLOCKED_MAX];
    size_t blocked_count = 0, served = 0;
    //  One turn of the list: what still waits goes back in its order.
    for (size_t turn = zlist_size(self->waiting); turn > 0; turn--) {
        s_waiting_t *w = (s_waiting_t *) zlist_pop(self->waiting);
        if (!w)
            break;
        int known = s_blocked(blocked, blocked_count, w->identity);
        if (!known && s_receiver_fits(w->identity, w->need)) {
            s_waiting_count(self, w->identity, -1);
            s_serve(self, w->identity, w->request);
            free(w);
            served++;
        }
        else if (zlist_append(self->waiting, w) != 0) {
            s_waiting_count(self, w->identity, -1);
            s_waiting_destroy(&w);
        }
        else if (!known && blocked_count < S_BLOCKED_MAX)
            blocked[blocked_count++] = w->identity;
    }
    //  Room comes as libzmq sends; while none came, look less often.
    if (served > 0 || self->waiting_sleep < XFER_WAITING_POLL_MS)
        self->waiting_sleep = XFER_WAITING_POLL_MS;
    else if (self->waiting_sleep < XFER_WAITING_POLL_MAX_MS)
        self->waiting_sleep *= 2;
}

void
xfer_waiting_clear(xfer_thread_t *self)
{
    s_waiting_t *w;
    while (self->waiting && (w = (s_waiting_t *) zlist_pop(self->waiting)) != NULL) {
        if (self->waiting_counts)
            s_waiting_count(self, w->identity, -1);
        s_waiting_destroy(&w);
    }
}

void
xfer_router_step(xfer_thread_t *self)
{
    zmsg_t *request = torvo_recv_nowait(self->router);
    if (!request)
        return;
    zframe_t *identity = zmsg_unwrap(request);
    if (identity)
        s_serve(self, identity, request);
    else
        zmsg_destroy(&request);
}
