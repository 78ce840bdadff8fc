// The fetching side: one DEALER connection per remote engine, one fetch
// record per remote file with its temporary file, further requesters of a
// file already being fetched, and the per-connection pass of the loop that
// sends GET requests, handles replies, retries timed-out requests and
// closes idle connections.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include "android_log.h"
#include "xfer_private.h"

//  The frames of FILE after its word, by position.
enum {
    F_CHANNEL, F_NODE, F_TYPE, F_EXCHANGE_ID, F_PATH, F_HASH, F_SIZE, F_ADDRESS, F_PORT,
    F_TIMEOUT, F_RETRIES, F_CHUNK, F_COUNT
};

#define FILE_MIN_FRAMES 9

// ---------------------------------------------------------------- records

void
xfer_fetch_dup_destroy(xfer_fetch_dup_t **dup_p)
{
    if (!dup_p || !*dup_p)
        return;
    xfer_fetch_dup_t *dup = *dup_p;
    free(dup->copy_path);
    free(dup->channel);
    free(dup->node);
    free(dup->type);
    free(dup->exchange_id);
    free(dup);
    *dup_p = NULL;
}

void
xfer_fetch_remove_part(xfer_fetch_t *fetch)
{
    if (fetch->stream)
        fclose(fetch->stream);
    fetch->stream = NULL;
    if (!fetch->tmp_file)
        return;
    if (unlink(fetch->tmp_file) == 0)
        LOGV("unlinked tmp file(%s)", fetch->tmp_file);
    else
        LOGE("*** Failed to unlink temp file(%s): %s", fetch->tmp_file, strerror(errno));
    free(fetch->tmp_file);
    fetch->tmp_file = NULL;
}

void
xfer_fetch_destroy(void *item)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) item;
    if (!fetch)
        return;
    free(fetch->path);
    free(fetch->hash);
    zframe_destroy(&fetch->pending);
    if (fetch->state == STATE_FAILED || fetch->state == STATE_CANCELED)
        xfer_fetch_remove_part(fetch);
    if (fetch->stream)
        fclose(fetch->stream);
    free(fetch->tmp_folder);
    LOGV("file fetch properies clear exchange_id(%s): path(%s)",
         fetch->exchange_id ? fetch->exchange_id : "", fetch->tmp_file ? fetch->tmp_file : "");
    free(fetch->channel);
    free(fetch->node);
    free(fetch->type);
    free(fetch->exchange_id);
    free(fetch->tmp_file);
    if (fetch->dups) {
        xfer_fetch_dup_t *dup;
        while ((dup = (xfer_fetch_dup_t *) zlist_pop(fetch->dups)) != NULL) {
            LOGV("file fetch properies clear exchange_id(%s): path(%s)", dup->exchange_id,
                 dup->copy_path ? dup->copy_path : "");
            xfer_fetch_dup_destroy(&dup);
        }
        zlist_destroy(&fetch->dups);
    }
    free(fetch);
}

void
xfer_peer_destroy(void *item)
{
    xfer_peer_t *peer = (xfer_peer_t *) item;
    if (!peer)
        return;
    if (peer->socket)
        zsocket_destroy(peer->ctx, peer->socket);
    zhash_destroy(&peer->fetches);
    zlist_destroy(&peer->order);
    free(peer);
}

void
xfer_fetch_remove(xfer_peer_t *peer, xfer_fetch_t *fetch)
{
    zlist_remove(peer->order, fetch);
    char *key = xfer_fetch_key(fetch->path, fetch->hash, XFER_L(fetch->size));
    if (key)
        zhash_delete(peer->fetches, key);
    free(key);
}

// ---------------------------------------------------------------- FILE

//  The sharer's endpoint comes from a remote node's offer: only an IPv4
//  literal and a decimal port may go into the DEALER's endpoint text.
static int
s_endpoint_valid(const char *address, const char *port)
{
    struct in_addr addr;
    if (inet_pton(AF_INET, address, &addr) != 1)
        return 0;
    size_t len = strlen(port);
    if (len == 0 || len > 5)
        return 0;
    for (size_t i = 0; i < len; i++)
        if (!isdigit((unsigned char) port[i]))
            return 0;
    long value = atol(port);
    return value >= 1 && value <= 65535;
}

static void
s_answer(void *pipe, const char *word, char **f)
{
    xfer_send_strings(pipe, 9, word, f[F_PATH], f[F_HASH], "", "", f[F_CHANNEL], f[F_NODE],
                      f[F_TYPE], f[F_EXCHANGE_ID]);
}

//  The connection to address:port, made when there is none; NULL when it
//  cannot be made.
static xfer_peer_t *
s_peer_require(xfer_thread_t *self, const char *address, const char *port)
{
    char key[XFER_KEY_MAX];
    snprintf(key, sizeof(key), "peer-%s:%s", address, port);
    xfer_peer_t *peer = (xfer_peer_t *) zhash_lookup(self->peer_table, key);
    if (peer) {
        LOGV("Reusing connection to: tcp://%s:%s", address, port);
        peer->last_active = zclock_time();
        return peer;
    }
    LOGV("Creating new connection to: tcp://%s:%s", address, port);
    peer = (xfer_peer_t *) calloc(1, sizeof(xfer_peer_t));
    if (!peer)
        return NULL;
    peer->ctx = self->ctx;
    peer->socket = zsocket_new(self->ctx, ZMQ_DEALER);
    peer->fetches = zhash_new();
    peer->order = zlist_new();
    if (!peer->socket || !peer->fetches || !peer->order) {
        xfer_peer_destroy(peer);
        return NULL;
    }
    zsocket_connect(peer->socket, "tcp://%s:%s", address, port);
    snprintf(peer->peer_key, sizeof(peer->peer_key), "%s", key);
    snprintf(peer->poll_key, sizeof(peer->poll_key), "poll-%p", peer->socket);
    if (zhash_insert(self->peer_table, peer->peer_key, peer) != 0) {
        xfer_peer_destroy(peer);
        return NULL;
    }
    zhash_freefn(self->peer_table, peer->peer_key, xfer_peer_destroy);
    if (zhash_insert(self->peer_table, peer->poll_key, peer) != 0) {
        zhash_delete(self->peer_table, peer->peer_key);
        return NULL;
    }
    peer->last_active = zclock_time();
    return peer;
}

static void
s_poll_want_out(xfer_thread_t *self, xfer_peer_t *peer)
{
    zmq_pollitem_t *item = xfer_poll_find(self, peer->socket);
    if (item)
        item->events = ZMQ_POLLOUT;
}

//  A further requester for a fetch already running; 0 or -1.
static int
s_fetch_add_dup(xfer_thread_t *self, xfer_peer_t *peer, xfer_fetch_t *fetch, char **f)
{
    xfer_fetch_dup_t *dup = (xfer_fetch_dup_t *) calloc(1, sizeof(xfer_fetch_dup_t));
    if (!dup)
        return -1;
    dup->channel = strdup(f[F_CHANNEL]);
    dup->node = strdup(f[F_NODE]);
    dup->type = strdup(f[F_TYPE]);
    dup->exchange_id = strdup(f[F_EXCHANGE_ID]);
    if (!fetch->dups)
        fetch->dups = zlist_new();
    if (!dup->channel || !dup->node || !dup->type || !dup->exchange_id || !fetch->dups
        || zlist_append(fetch->dups, dup) != 0) {
        xfer_fetch_dup_destroy(&dup);
        return -1;
    }
    LOGV("file fetch add duplicate exch_id(%s), fetch info path(%s:%s) offset(%ld:%ld:%ld)",
         dup->exchange_id, fetch->path, fetch->exchange_id, XFER_L(fetch->offset),
         XFER_L(fetch->chunk), XFER_L(fetch->size));
    fetch->last_active = zclock_time();
    LOGV("Reusing fetch structure %s (%s) dup=[%ld]", fetch->path, fetch->hash,
         (long) zlist_size(fetch->dups));
    if (fetch->state != STATE_WAITING)
        s_poll_want_out(self, peer);
    return 0;
}

//  Creates a temporary file named after folder in *path; its stream, or
//  NULL (logged) with *path freed.
FILE *
xfer_tmp_file_open(const char *folder, char **path)
{
    int fd = -1;
    *path = NULL;
    for (int attempt = 0; attempt < 3 && fd <= 0; attempt++) {
        free(*path);
        *path = NULL;
        if (msnprintf(path, 0, "%s/%ld-%05d-%s", folder, (long) time(NULL),
                      (int) (torvo_lrand48() % 10000), "torvo.XXXXXX") < 0)
            break;
        fd = mkstemp(*path);
        if (fd == 0) {
            //  A descriptor of 0 is never kept. Closing it would only hand
            //  0 to the next try again, so the file moves to another one.
            fd = fcntl(0, F_DUPFD, 1);
            close(0);
            if (fd == -1)
                unlink(*path);
        }
    }
    if (fd <= 0) {
        LOGE("*** Failed to create temporary file (pattern: %s): %s", *path ? *path : folder,
             strerror(errno));
        free(*path);
        *path = NULL;
        return NULL;
    }
    FILE *stream = fdopen(fd, "w+");
    if (!stream) {
        LOGE("*** Failed to fdopen temporary file: %s", strerror(errno));
        unlink(*path);
        close(fd);
        free(*path);
        *path = NULL;
    }
    return stream;
}

//  The value of a CRC32 hash text: "CRC32:" and hexadecimal digits of
//  either case that fit 32 bits, leading zeros allowed (other sharers
//  need not print it as we do). 1 with *crc, 0 for any other hash text.
static int
s_hash_crc32(const char *hash, uint32_t *crc)
{
    static const char prefix[] = "CRC32:";
    if (strncmp(hash, prefix, sizeof(prefix) - 1) != 0)
        return 0;
    const char *digit = hash + sizeof(prefix) - 1;
    if (*digit == '\0')
        return 0;
    uint64_t value = 0;
    for (; *digit; digit++) {
        int c = tolower((unsigned char) *digit);
        if (!isxdigit(c))
            return 0;
        value = value << 4 | (uint64_t) (isdigit(c) ? c - '0' : c - 'a' + 10);
        if (value > UINT32_MAX)
            return 0;
    }
    *crc = (uint32_t) value;
    return 1;
}

//  A new fetch, stored in the connection; NULL (logged) when refused.
static xfer_fetch_t *
s_fetch_new(xfer_thread_t *self, xfer_peer_t *peer, char **f)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) calloc(1, sizeof(xfer_fetch_t));
    if (!fetch)
        return NULL;
    fetch->stream = xfer_tmp_file_open(self->tmp_folder, &fetch->tmp_file);
    if (!fetch->stream) {
        free(fetch);
        return NULL;
    }
    int32_t timeout = f[F_TIMEOUT] ? xfer_atol(f[F_TIMEOUT]) : 0;
    int retries = f[F_RETRIES] ? atoi(f[F_RETRIES]) : -1;
    int32_t chunk = f[F_CHUNK] ? xfer_atol(f[F_CHUNK]) : 0;
    fetch->tmp_folder = strdup(self->tmp_folder);
    fetch->channel = strdup(f[F_CHANNEL]);
    fetch->node = strdup(f[F_NODE]);
    fetch->type = strdup(f[F_TYPE]);
    fetch->exchange_id = strdup(f[F_EXCHANGE_ID]);
    fetch->path = strdup(f[F_PATH]);
    fetch->hash = strdup(f[F_HASH]);
    fetch->timeout = timeout > 0 ? timeout : XFER_FETCH_TIMEOUT;
    fetch->max_retries = retries >= 0 ? retries : XFER_FETCH_RETRIES;
    fetch->chunk = chunk > 0 ? (uint32_t) chunk : XFER_FETCH_CHUNK;
    if (fetch->hash)
        fetch->crc_check = s_hash_crc32(fetch->hash, &fetch->crc_expected);
    if (!fetch->tmp_folder || !fetch->channel || !fetch->node || !fetch->type
        || !fetch->exchange_id || !fetch->path || !fetch->hash) {
        fetch->state = STATE_FAILED;
        xfer_fetch_destroy(fetch);
        return NULL;
    }
    if (xfer_parse_u32(f[F_SIZE], &fetch->size) != 0) {
        LOGE("*** Invalid filesize provided: %s",
             errno == ERANGE ? strerror(ERANGE) : "no digits in the size text");
        fetch->state = STATE_FAILED;
        xfer_fetch_destroy(fetch);
        return NULL;
    }
    fetch->state = STATE_READY;
    fetch->last_active = zclock_time();
    char *key = xfer_fetch_key(fetch->path, fetch->hash, XFER_L(fetch->size));
    //  A size text that atol reads otherwise than strtoul ("0x10") can land
    //  on the key of a running fetch; refuse it rather than lose either.
    int stored = key && zhash_insert(peer->fetches, key, fetch) == 0;
    if (stored) {
        zhash_freefn(peer->fetches, key, xfer_fetch_destroy);
        if (zlist_append(peer->order, fetch) != 0) {
            fetch->state = STATE_FAILED;
            zhash_delete(peer->fetches, key);
            stored = 0;
        }
    }
    else {
        LOGE("*** Cannot store fetch %s (%s) size(%ld)", fetch->path, fetch->hash,
             XFER_L(fetch->size));
        fetch->state = STATE_FAILED;
        xfer_fetch_destroy(fetch);
    }
    free(key);
    if (!stored)
        return NULL;
    if (!peer->polled)
        xfer_poll_add(self, peer, fetch->path);
    else
        s_poll_want_out(self, peer);
    return fetch;
}

//  The fetch of this connection for path, hash and the size of its key,
//  or NULL.
static xfer_fetch_t *
s_fetch_lookup(xfer_peer_t *peer, const char *path, const char *hash, long size)
{
    char *key = xfer_fetch_key(path, hash, size);
    xfer_fetch_t *fetch = key ? (xfer_fetch_t *) zhash_lookup(peer->fetches, key) : NULL;
    free(key);
    //  The key's dashes can be split otherwise ("a-b","c" and "a","b-c"):
    //  only a fetch of exactly this path and hash is the same file.
    if (fetch && (!streq(fetch->path, path) || !streq(fetch->hash, hash)))
        fetch = NULL;
    return fetch;
}

void
xfer_fetch_file(xfer_thread_t *self, zmsg_t *msg)
{
    if (zmsg_size(msg) < FILE_MIN_FRAMES) {
        LOGE("*** Received invalid file fetch request");
        return;
    }
    char *f[F_COUNT] = { 0 };
    for (int i = 0; i < F_COUNT; i++)
        f[i] = zmsg_popstr(msg);
    for (int i = 0; i < FILE_MIN_FRAMES; i++)
        if (!f[i])
            f[i] = strdup("");
    LOGV("Received request to fetch %s (%s:%s) from tcp://%s:%s", f[F_PATH], f[F_HASH],
         f[F_EXCHANGE_ID], f[F_ADDRESS], f[F_PORT]);

    const char *answer = "FAILED";
    xfer_peer_t *peer = NULL;
    if (!s_endpoint_valid(f[F_ADDRESS], f[F_PORT]))
        LOGE("*** Invalid address or port in file fetch request: tcp://%s:%s", f[F_ADDRESS],
             f[F_PORT]);
    else if ((peer = s_peer_require(self, f[F_ADDRESS], f[F_PORT])) != NULL) {
        xfer_fetch_t *fetch =
            s_fetch_lookup(peer, f[F_PATH], f[F_HASH], (long) xfer_atol(f[F_SIZE]));
        if (fetch ? s_fetch_add_dup(self, peer, fetch, f) == 0 : s_fetch_new(self, peer, f) != NULL)
            answer = "QUEUED";
    }
    s_answer(self->pipe, answer, f);
    for (int i = 0; i < F_COUNT; i++)
        free(f[i]);
}

// ---------------------------------------------------------------- requests

//  Folds the last chunk written into the fetch's running CRC32.
static void
s_crc_fold(xfer_fetch_t *fetch)
{
    if (!fetch->pending)
        return;
    fetch->crc = (uint32_t) crc32(fetch->crc, zframe_data(fetch->pending),
                                  (uInt) zframe_size(fetch->pending));
    zframe_destroy(&fetch->pending);
}

void
xfer_send_request(xfer_peer_t *peer, xfer_fetch_t *fetch)
{
    zmsg_t *msg = zmsg_new();
    char offset[16], chunk[16];
    snprintf(offset, sizeof(offset), "%ld", XFER_L(fetch->offset));
    snprintf(chunk, sizeof(chunk), "%ld", XFER_L(fetch->chunk));
    zmsg_addstr(msg, "GET");
    zmsg_addstr(msg, fetch->path);
    zmsg_addstr(msg, fetch->hash);
    zmsg_addstr(msg, offset);
    zmsg_addstr(msg, chunk);
    zmsg_addstr(msg, fetch->exchange_id);
    //  The serving side takes no GET of more frames than it can keep
    //  waiting: the requesters past them go unnamed, and the sharer's side
    //  only hears less of them.
    if (fetch->dups) {
        xfer_fetch_dup_t *dup = (xfer_fetch_dup_t *) zlist_first(fetch->dups);
        for (; dup && zmsg_size(msg) < XFER_SERVE_GET_FRAMES;
             dup = (xfer_fetch_dup_t *) zlist_next(fetch->dups))
            zmsg_addstr(msg, dup->exchange_id);
    }
    __android_log_print(ANDROID_LOG_VERBOSE, XFER_TAG_RECEIVER, "Requesting file(%s:%ld,%ld)",
                        fetch->path, XFER_L(fetch->offset), XFER_L(fetch->chunk));
    zmsg_send(&msg, peer->socket);
    fetch->last_active = peer->last_active = zclock_time();
    fetch->state = STATE_WAITING;
    //  The sum of the chunk before costs its time while this request is
    //  on its way and served, not in the round trip.
    s_crc_fold(fetch);
}

static void
s_request_walk(xfer_peer_t *peer)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) zlist_first(peer->order);
    for (; fetch; fetch = (xfer_fetch_t *) zlist_next(peer->order))
        if (fetch->state == STATE_READY)
            xfer_send_request(peer, fetch);
    peer->last_active = zclock_time();
}

// ---------------------------------------------------------------- replies

//  The temporary file's position, -1 when it cannot be read. Where long
//  has 32 bits ftell cannot tell positions of 2 GiB and more (EOVERFLOW);
//  the file is written only at its end, one chunk after another, so the
//  fetch's count of bytes written is that position.
static int64_t
s_stream_pos(const xfer_fetch_t *fetch, uint32_t written)
{
    errno = 0;
    long pos = ftell(fetch->stream);
    if (pos == -1 && errno == EOVERFLOW)
        return written;
    return pos;
}

//  Takes a chunk just written into the fetch's CRC32: kept, to be folded
//  in behind the next request, or, when it completes the file, folded in
//  at once and the whole compared with the offer's. 0, or -1 (logged)
//  when the bytes received are not the file offered (a file rewritten or
//  truncated while it was shared).
static int
s_crc_take(xfer_fetch_t *fetch, zframe_t **data, int complete)
{
    s_crc_fold(fetch);
    fetch->pending = *data;
    *data = NULL;
    if (!complete)
        return 0;
    s_crc_fold(fetch);
    if (fetch->crc == fetch->crc_expected)
        return 0;
    LOGE("*** Process get ok : %s is not the file offered, CRC32:%lX offered, CRC32:%lX "
         "received : state change to STATE_FAILED", fetch->path,
         (unsigned long) fetch->crc_expected, (unsigned long) fetch->crc);
    return -1;
}

//  The chunk steps of a GET-OK; the fetch's state afterwards tells the
//  outcome. reply holds the frames after the word.
static void
s_process_get_ok(xfer_fetch_t *fetch, zmsg_t *reply)
{
    if (zmsg_size(reply) < 5) {
        fetch->state = STATE_FAILED;
        return;
    }
    char *path = zmsg_popstr(reply);
    char *hash = zmsg_popstr(reply);
    char *size = zmsg_popstr(reply);
    char *offset_text = zmsg_popstr(reply);
    char *length_text = zmsg_popstr(reply);
    zframe_t *data = NULL;
    uint32_t offset = 0, length = 0;
    int64_t pos;

    if (!streq(path, fetch->path) || !streq(hash, fetch->hash)) {
        LOGE("*** Process get ok path or hash is invalid..path(%s:%s) hash(%s:%s)", path,
             fetch->path, hash, fetch->hash);
        goto failed;
    }
    if (xfer_parse_u32(offset_text, &offset) != 0 || offset > fetch->size) {
        LOGE("*** Process get ok : offset error(%ld:%ld) : state change to STATE_FAILED",
             XFER_L(offset), XFER_L(fetch->size));
        goto failed;
    }
    //  64-bit sum: a length near 2^32 must not wrap below the size.
    if (xfer_parse_u32(length_text, &length) != 0
        || (uint64_t) offset + length > (uint64_t) fetch->size) {
        LOGE("*** Process get ok : size error(%d:%ld:%ld) : state change to STATE_FAILED",
             (int) offset, XFER_L(length), XFER_L(fetch->size));
        goto failed;
    }
    data = zmsg_pop(reply);
    if (!data || zframe_size(data) != length) {
        LOGE("*** Process get ok : payload errorr(%ld) : state change to STATE_FAILED",
             XFER_L(length));
        goto failed;
    }
    pos = s_stream_pos(fetch, fetch->offset);
    if (pos == -1) {
        LOGE("*** Process get ok : filepos error : state change to STATE_FAILED");
        goto failed;
    }
    if ((uint64_t) pos != offset) {
        LOGE("*** Process get ok : chunk at offset(%ld) but file position(%lld), dropped state(%d)",
             XFER_L(offset), (long long) pos, fetch->state);
        fetch->last_active = zclock_time();
        goto done;
    }
    //  An empty chunk before the end would be asked for again and again
    //  with length 0: the fetch could never end.
    if (length == 0 && offset < fetch->size) {
        LOGE("*** Process get ok : empty chunk at offset(%ld) of size(%ld) : state change to "
             "STATE_FAILED", XFER_L(offset), XFER_L(fetch->size));
        goto failed;
    }
    //  The stream buffers what it is given: a file that is complete must
    //  also be on disk whole (a full disk shows only when it is flushed),
    //  or its DONE would hand over a shorter file.
    if ((length > 0 && fwrite(zframe_data(data), 1, length, fetch->stream) != length)
        || ((uint64_t) offset + length == fetch->size && fflush(fetch->stream) != 0)) {
        LOGF("*** fwrite failed: %s state(%d)", strerror(errno), STATE_FAILED);
        goto failed;
    }
    pos = s_stream_pos(fetch, offset + length);
    if (pos == -1) {
        LOGE("*** Process get ok : filepos error : state change to STATE_FAILED");
        goto failed;
    }
    if (fetch->crc_check && s_crc_take(fetch, &data, (uint32_t) pos == fetch->size) != 0)
        goto failed;
    fetch->chunk = length;
    fetch->offset = (uint32_t) pos;
    fetch->state = fetch->offset == fetch->size ? STATE_DONE : STATE_READY;
    LOGV("Process get ok state(%d) offset(%ld) size(%ld)", fetch->state, XFER_L(fetch->offset),
         XFER_L(fetch->size));
    fetch->retries_used = 0;
    fetch->last_active = zclock_time();
    goto done;
failed:
    fetch->state = STATE_FAILED;
done:
    zframe_destroy(&data);
    free(path);
    free(hash);
    free(size);
    free(offset_text);
    free(length_text);
}

static void
s_process_get_fail(xfer_fetch_t *fetch, zmsg_t *reply)
{
    for (int i = 0; i < 3; i++)
        free(zmsg_popstr(reply));
    char *reason = zmsg_popstr(reply);
    if (reason)
        LOGV("Received GET-FAIL: %s", reason);
    free(reason);
    fetch->state = STATE_FAILED;
}

typedef void (s_reply_fn)(xfer_fetch_t *fetch, zmsg_t *reply);

static const struct {
    const char *word;
    s_reply_fn *handler;
} s_replies[] = {
    { "GET-OK", s_process_get_ok },
    { "GET-FAIL", s_process_get_fail },
};

static s_reply_fn *
s_reply_handler(zframe_t *word)
{
    for (size_t i = 0; i < sizeof(s_replies) / sizeof(s_replies[0]); i++) {
        size_t len = strlen(s_replies[i].word);
        if (zframe_size(word) == len && memcmp(zframe_data(word), s_replies[i].word, len) == 0)
            return s_replies[i].handler;
    }
    return NULL;
}

//  The text of the frame n places after the first, without taking it.
static char *
s_peek(zmsg_t *msg, int n)
{
    zframe_t *frame = zmsg_first(msg);
    for (int i = 0; frame && i < n; i++)
        frame = zmsg_next(msg);
    return frame ? zframe_strdup(frame) : NULL;
}

static void
s_follow_up(void *pipe, xfer_peer_t *peer, xfer_fetch_t *fetch)
{
    switch (fetch->state) {
    case STATE_READY:
        xfer_send_progress(pipe, fetch);
        break;
    case STATE_DONE:
        xfer_send_finish(pipe, fetch, "DONE");
        xfer_fetch_remove(peer, fetch);
        zhash_foreach(peer->fetches, xfer_fetch_reset_retries_cb, NULL);
        break;
    case STATE_FAILED:
        xfer_send_finish(pipe, fetch, "FAILED");
        xfer_fetch_remove(peer, fetch);
        break;
    default:
        break;
    }
}

void
xfer_process_reply(void *pipe, xfer_peer_t *peer, zmsg_t *reply)
{
    zframe_t *delimiter = zmsg_pop(reply);
    zframe_destroy(&delimiter);
    if (zmsg_size(reply) < 4) {
        LOGE("Malformed incoming chunk");
        zmsg_destroy(&reply);
        return;
    }
    zframe_t *word = zmsg_pop(reply);
    char *word_text = zframe_strdup(word);
    char *path = s_peek(reply, 0);
    char *hash = s_peek(reply, 1);
    char *size = s_peek(reply, 2);
    //  The serving side prints the size of its long GET-FAIL unsigned and
    //  that of its GET-OK signed: both are the same 32 bits.
    uint32_t size_value = 0;
    int size_read = xfer_parse_u32(size, &size_value) == 0;
    xfer_fetch_t *fetch = NULL;
    if (word_text && path && hash && size_read)
        fetch = s_fetch_lookup(peer, path, hash, XFER_L(size_value));
    if (!fetch)
        LOGE("*** no fetch structure for transfer, fetch-%s-%s-%ld. Timed out?", path ? path : "",
             hash ? hash : "", XFER_L(size_value));
    else {
        LOGV("Handle incomming chunk %s state:%d", word_text, fetch->state);
        s_reply_fn *handler = s_reply_handler(word);
        if (handler)
            handler(fetch, reply);
        s_follow_up(pipe, peer, fetch);
    }
    free(word_text);
    free(path);
    free(hash);
    free(size);
    zframe_destroy(&word);
    zmsg_destroy(&reply);
}

// ---------------------------------------------------------------- the pass

int
xfer_fetch_retry_cb(const char *key, void *item, void *list)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) item;
    if (zclock_time() - fetch->last_active <= (int64_t) fetch->timeout)
        return 0;
    if (fetch->retries_used >= fetch->max_retries) {
        LOGE("*** Fetch expired (timeout=%ld, retries=%d): %s exchge_id (%s)",
             (long) fetch->timeout, fetch->max_retries, fetch->path, fetch->exchange_id);
        fetch->state = STATE_FAILED;
        zlist_append((zlist_t *) list, fetch);
    }
    else if (fetch->state == STATE_WAITING) {
        fetch->retries_used++;
        fetch->last_active = zclock_time();
        fetch->state = STATE_READY;
        zlist_append((zlist_t *) list, fetch);
        LOGV("Scheduling chunk (offset=%ld) for retry(%ld): path(%s), exchge_id(%s)",
             XFER_L(fetch->offset), (long) fetch->retries_used, fetch->path, fetch->exchange_id);
    }
    return 0;
}

int
xfer_fetch_timeout_cb(const char *key, void *item, void *pipe)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) item;
    xfer_send_finish(pipe, fetch, "TIME_OUT");
    //  The application hears of a failure without a path, so the partial
    //  file would stay for ever: it goes with the connection, as that of
    //  any other failed fetch.
    fetch->state = STATE_FAILED;
    return 0;
}

int
xfer_fetch_poll_events_cb(const char *key, void *item, void *events)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) item;
    short *bits = (short *) events;
    if (fetch->state == STATE_WAITING)
        *bits |= ZMQ_POLLIN;
    else if (fetch->state == STATE_READY)
        *bits |= ZMQ_POLLOUT;
    return (*bits & (ZMQ_POLLIN | ZMQ_POLLOUT)) == (ZMQ_POLLIN | ZMQ_POLLOUT);
}

int
xfer_fetch_reset_retries_cb(const char *key, void *fetch, void *arg)
{
    ((xfer_fetch_t *) fetch)->retries_used = 0;
    return 0;
}

//  The retry sweep of one connection; the number of fetches it took.
static size_t
s_retry_sweep(void *pipe, xfer_peer_t *peer)
{
    zlist_t *list = zlist_new();
    if (!list)
        return 0;
    zhash_foreach(peer->fetches, xfer_fetch_retry_cb, list);
    size_t taken = zlist_size(list);
    xfer_fetch_t *fetch;
    while ((fetch = (xfer_fetch_t *) zlist_pop(list)) != NULL) {
        if (fetch->state == STATE_READY)
            xfer_send_request(peer, fetch);
        else if (fetch->state == STATE_FAILED) {
            xfer_send_finish(pipe, fetch, "TIME_OUT");
            xfer_fetch_remove(peer, fetch);
        }
    }
    zlist_destroy(&list);
    return taken;
}

//  Closes an idle connection; 1 when it did.
static int
s_peer_expire(xfer_thread_t *self, xfer_peer_t *peer)
{
    if (zclock_time() - peer->last_active <= XFER_PEER_IDLE_MS)
        return 0;
    LOGE("*** Connection to peer %s expired", peer->peer_key);
    if (zhash_size(peer->fetches) > 0)
        zhash_foreach(peer->fetches, xfer_fetch_timeout_cb, self->pipe);
    char peer_key[XFER_KEY_MAX];
    snprintf(peer_key, sizeof(peer_key), "%s", peer->peer_key);
    zhash_delete(self->peer_table, peer->poll_key);
    zhash_delete(self->peer_table, peer_key);
    return 1;
}

static void
s_mark(zmq_pollitem_t *item, size_t *marked)
{
    item->socket = NULL;
    item->events = 0;
    (*marked)++;
}

void
xfer_peer_pass(xfer_thread_t *self, int64_t now)
{
    int due = now >= self->next_housekeeping;
    size_t marked = 0;
    for (size_t i = XFER_POLL_FIXED; i < self->poll_count; i++) {
        zmq_pollitem_t *item = &self->poll_items[i];
        char key[XFER_KEY_MAX];
        snprintf(key, sizeof(key), "poll-%p", item->socket);
        xfer_peer_t *peer = (xfer_peer_t *) zhash_lookup(self->peer_table, key);
        if (!peer) {
            LOGE("[%p] no peer structure found, deleting poller", item->socket);
            s_mark(item, &marked);
            continue;
        }
        size_t taken = 0;
        if (due) {
            if (s_peer_expire(self, peer)) {
                s_mark(item, &marked);
                continue;
            }
            taken = s_retry_sweep(self->pipe, peer);
        }
        int active = 0;
        if (item->revents & ZMQ_POLLOUT) {
            s_request_walk(peer);
            active = 1;
        }
        if (item->revents & ZMQ_POLLIN) {
            zmsg_t *reply = torvo_recv_nowait(peer->socket);
            if (reply) {
                xfer_process_reply(self->pipe, peer, reply);
                peer->last_active = zclock_time();
            }
            active = 1;
        }
        if (active || taken > 0) {
            item->events = 0;
            zhash_foreach(peer->fetches, xfer_fetch_poll_events_cb, &item->events);
        }
    }
    xfer_poll_rebuild(self, marked);
}
