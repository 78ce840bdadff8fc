// The serving side: HEAD and GET requests of remote engines on the ROUTER,
// answered from the shares. A GET-OK carries its chunk as a zero-copy
// frame over a copy of the bytes, read from the share's mapping under the
// bus-error guard: libzmq's I/O thread sends the frame later, and the
// kernel's copy in send() meets a page of a file that has shrunk since
// with EFAULT, which libzmq does not survive. The copy belongs to the
// frame, so the share may go while libzmq still holds it.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"
#include "torvo_util_private.h"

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
//  reply->wait is set to n, for the GET to wait until there is room for
//  it (s_serve).
static char *
s_chunk_buffer(const xfer_share_t *share, zframe_t *receiver, uint32_t offset, uint32_t n,
               xfer_reply_t *reply)
{
    const torvo_mmap_t *mmap = share->mmap;
    size_t held = 0;
    char *copy = NULL;
    int rc = 1;
    if (receiver && zframe_size(receiver) > XFER_SERVE_IDENTITY_MAX)
        s_log_dropped(held, mmap->path, mmap->hash, XFER_L(offset), XFER_L(n));
    else if ((rc = xfer_chunk_copy_take(receiver, n, &copy, &held)) == 1) {
        reply->wait = n;
        reply->wait_held = held;
    }
    else if (rc == -1) {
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

//  A GET whose receiver had no room for its copy when it came waits, as
//  it came, until there is room (xfer_receivers.cpp). A receiver with a
//  few hundred fetches asks for more at once than its allowance holds;
//  were those GETs dropped, the fetches would ask again after their
//  time-outs, while the others kept the allowance full, and fail.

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

//  The line of a GET that is dropped unanswered, as if lost: the fetching
//  side asks again after its time-out. need 0: the length it asks for.
static void
s_drop(zmsg_t *request, uint32_t need, size_t held)
{
    char *path = s_request_text(request, 1);
    char *hash = s_request_text(request, 2);
    char *offset_text = s_request_text(request, 3);
    char *length_text = s_request_text(request, 4);
    uint32_t offset = 0;
    xfer_parse_u32(offset_text, &offset);
    if (need == 0)
        xfer_parse_u32(length_text, &need);
    s_log_dropped(held, path, hash, XFER_L(offset), XFER_L(need));
    free(path);
    free(hash);
    free(offset_text);
    free(length_text);
}

static int
s_is_get(zmsg_t *request)
{
    zframe_t *word = zmsg_first(request);
    return word && zframe_streq(word, "GET");
}

//  Serves a request of identity, taking both over. A GET that has to wait
//  is kept, behind the receiver's others or, when first is set, before
//  them (it waited already), or dropped when the bounds of what waits
//  leave no room for it.
static void
s_serve(xfer_thread_t *self, zframe_t *identity, zmsg_t *request, int first)
{
    //  Serving takes the request apart; a GET that may wait is kept whole.
    zmsg_t *kept = s_is_get(request) && xfer_request_heap(request) <= XFER_SERVE_WAITING_RECEIVER_HEAP
                 ? zmsg_dup(request) : NULL;
    xfer_reply_t reply;
    int answered = xfer_serve_request(self->pipe, self->share_table, identity, request, &reply);
    uint32_t wait = reply.wait;
    size_t held = reply.wait_held;
    if (answered)
        xfer_reply_send(&reply, self->router, identity);
    else
        xfer_reply_discard(&reply);
    if (wait && (!kept || xfer_waiting_add(self->waiting, identity, &kept, wait, first) != 0))
        s_drop(kept, wait, held);
    zmsg_destroy(&kept);
    zmsg_destroy(&request);
    zframe_destroy(&identity);
}

void
xfer_waiting_step(xfer_thread_t *self)
{
    zframe_t *identity;
    zmsg_t *request;
    while (xfer_waiting_next(self->waiting, &identity, &request))
        s_serve(self, identity, request, 1);
}

//  One message from the ROUTER, its identity first; *whole is 0 when it
//  had more frames than a GET carries, which are read and not kept.
static zmsg_t *
s_router_recv(void *router, int *whole)
{
    zmsg_t *msg = zmsg_new();
    *whole = 1;
    for (;;) {
        zframe_t *frame = msg ? zframe_recv_nowait(router) : NULL;
        if (!frame) {
            zmsg_destroy(&msg);
            return NULL;
        }
        int more = zframe_more(frame);
        if (zmsg_size(msg) <= XFER_SERVE_GET_FRAMES)
            zmsg_append(msg, &frame);
        else {
            *whole = 0;
            zframe_destroy(&frame);
        }
        if (!more)
            return msg;
    }
}

void
xfer_router_step(xfer_thread_t *self)
{
    int whole;
    zmsg_t *request = s_router_recv(self->router, &whole);
    zframe_t *identity = request ? zmsg_unwrap(request) : NULL;
    if (!identity) {
        zmsg_destroy(&request);
        return;
    }
    //  A GET of a receiver whose GETs wait goes behind them.
    int get = s_is_get(request);
    if (get && !whole)
        s_drop(request, 0, 0);
    else if (get && xfer_waiting_queued(self->waiting, identity)) {
        if (xfer_waiting_add(self->waiting, identity, &request, 0, 0) != 0)
            s_drop(request, 0, 0);
    }
    else {
        s_serve(self, identity, request, 0);
        return;
    }
    zmsg_destroy(&request);
    zframe_destroy(&identity);
}
