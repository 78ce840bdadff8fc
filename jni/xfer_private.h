// The transfer engine's records, its thread state and the steps its files
// share. Everything here lives on the transfer thread; the only thing the
// messaging layer's I/O thread touches is the copy of a chunk that it has
// sent, which it releases through xfer_chunk_frame_free, the counts of the
// copies outstanding and the wake-up of the engines whose GETs wait
// (xfer_receivers.cpp).
#ifndef TORVO_XFER_PRIVATE_H
#define TORVO_XFER_PRIVATE_H

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include "xfer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XFER_TAG_RECEIVER       "libtorvo-receiver"

#define XFER_ROUTER_TRIES       10          //  Random ports tried for the ROUTER
#define XFER_POLL_MS            5000        //  Longest sleep of the loop
#define XFER_HOUSEKEEPING_MS    10000       //  Share expiry, time-outs, idle peers
#define XFER_SHARE_TIMEOUT      180000      //  Default idle time-out of a share
#define SHARE_TIMEOUT_CANCELED  (-1)        //  xfer_share_t.timeout of a canceled share
#define XFER_PEER_IDLE_MS       180000      //  A connection idle longer is closed
#define XFER_FETCH_TIMEOUT      20000       //  Default time-out of one request
#define XFER_FETCH_RETRIES      2           //  Default retries of one request
#define XFER_FETCH_CHUNK        305600      //  Default chunk length asked for
#define XFER_KEY_MAX            48          //  peer-/poll- keys, NUL included
#define XFER_SERVE_CHUNK_MAX    (4u << 20)  //  Longest chunk one GET-OK carries
#define XFER_SERVE_COPIES_MAX   (64u << 20) //  Chunk copies held by libzmq for one receiver at most
#define XFER_SERVE_COPIES_TOTAL (256u << 20)//  ... and for every receiver of the process
#define XFER_SERVE_COPIES_KEPT  (64u << 20) //  ... the last of it for receivers that hold
#define XFER_SERVE_COPIES_SMALL (8u << 20)  //  ... at most this much
#define XFER_SERVE_RECEIVERS    256         //  Receivers with chunk copies held or GETs waiting at once
#define XFER_SERVE_IDENTITY_MAX 255         //  The longest identity a ROUTER gives a connection
#define XFER_ROUTER_MAXRT_MS    120000      //  Unacknowledged data ends a ROUTER connection
#define XFER_SERVE_GET_FRAMES   256         //  Frames of a GET at most: its word, path, hash,
                                            //  offset, length and up to 251 exchange ids
#define XFER_SERVE_FRAME_HEAP   512         //  Heap of a frame kept, besides its bytes
#define XFER_SERVE_WAITING_MAX  4096        //  GETs waiting for room for their copies, in the process
#define XFER_SERVE_WAITING_HEAP (32u << 20) //  ... and the heap they hold
#define XFER_SERVE_WAITING_RECEIVER 1024    //  ... of them from one receiver
#define XFER_SERVE_WAITING_RECEIVER_HEAP (8u << 20) //  ... and the heap those hold
#define XFER_POLL_FIXED         3           //  Poll items before the connections': pipe, router, wake-up

//  Fetch states; the values travel in log lines.
enum {
    STATE_DONE = 0,             //  Every byte written
    STATE_READY = 1,            //  A request is to be sent
    STATE_WAITING = 2,          //  A request is in flight
    STATE_FAILED = 20,          //  Failed, or open at HALT
    STATE_CANCELED = 21         //  Canceled by CANCEL_SHARE
};

//  One shared file, in share_table under its path text.
typedef struct _xfer_share_t {
    torvo_mmap_t *mmap;         //  Mapping, hash and frame count (owned)
    int64_t last_access;        //  Last SHARE_FILE, HEAD-OK or accepted GET
    int32_t timeout;            //  Idle time-out in ms; -1 when canceled
    uint32_t size;              //  File size when the share was made
    uint32_t last_offset;       //  Offset of the GET being answered
    zlist_t *requesters;        //  file_transfer_properties_t * (owned)
    zhash_t *earlier;           //  Hash -> size text of offers made before the file
                                //  changed; NULL until it first changes
} xfer_share_t;

//  One connection to a remote engine, in peer_table under both keys.
typedef struct _xfer_peer_t {
    zctx_t *ctx;                //  Thread context the DEALER belongs to
    void *socket;               //  DEALER to the remote ROUTER
    int64_t last_active;        //  Last FILE, request, walk or reply
    zhash_t *fetches;           //  fetch key -> xfer_fetch_t (owning)
    zlist_t *order;             //  The same fetches in creation order
    int polled;                 //  1 once it has its poll item
    char peer_key[XFER_KEY_MAX];    //  "peer-%s:%s" (address, port)
    char poll_key[XFER_KEY_MAX];    //  "poll-%p" of socket
} xfer_peer_t;

//  A further local requester of a file already being fetched.
typedef struct _xfer_fetch_dup_t {
    char *copy_path;            //  Its copy of the file, made at the finish
    char *channel;              //  Requester: channel of the offer
    char *node;                 //  Requester: the sharing node
    char *type;                 //  Requester: type text
    char *exchange_id;          //  Requester: exchange id
} xfer_fetch_dup_t;

//  One remote file downloaded over one connection.
typedef struct _xfer_fetch_t {
    char *path;                 //  Path on the sharing node
    char *hash;                 //  Hash text of the offer
    char *tmp_folder;           //  Temporary folder when the fetch was made
    FILE *stream;               //  The temporary file, "w+"
    uint32_t size;              //  Whole size in bytes
    uint32_t offset;            //  Bytes written, offset of the next GET
    uint32_t chunk;             //  Length asked for in the next GET
    int32_t retries_used;       //  Time-out retries since the last chunk
    int32_t state;              //  STATE_*
    int64_t last_active;        //  Start of the current time-out
    int32_t timeout;            //  Time allowed per request, ms
    int32_t max_retries;        //  Retries allowed per request
    char *tmp_file;             //  Path of the temporary file
    char *channel;              //  Main requester: channel
    char *node;                 //  Main requester: the sharing node
    char *type;                 //  Main requester: type text
    char *exchange_id;          //  Main requester: exchange id
    int canceled;               //  Main requester canceled, others remain
    zlist_t *dups;              //  xfer_fetch_dup_t *, NULL until the first
    int crc_check;              //  1 when hash is a CRC32 text to check
    uint32_t crc_expected;      //  Its value
    uint32_t crc;               //  CRC32 of the chunks folded in so far
    zframe_t *pending;          //  Last chunk written, not folded in yet
} xfer_fetch_t;

//  Argument of the cancellation walk over peer_table.
typedef struct _xfer_cancel_t {
    zhash_t *peer_table;        //  Connections are removed from here
    const char *exchange_id;    //  Exchange id or "__ALL__"
    xfer_peer_t *peer;          //  Connection being walked
} xfer_cancel_t;

typedef struct _xfer_waiting_t xfer_waiting_t;

//  Everything the transfer thread owns.
typedef struct _xfer_thread_t {
    zctx_t *ctx;                //  Thread context (linger 0)
    void *pipe;                 //  Our end of the transfer pipe
    void *router;               //  Serves HEAD and GET
    zhash_t *share_table;       //  path -> xfer_share_t
    zhash_t *peer_table;        //  peer-/poll- key -> xfer_peer_t
    zmq_pollitem_t *poll_items; //  pipe, router, wake-up of waiting GETs, one per fetched-from peer
    size_t poll_count;          //  Items in poll_items
    int64_t next_housekeeping;  //  Deadline of the next tick
    char *tmp_folder;           //  Folder of new temporary files
    int halted;                 //  HALT received
    int keeps_spares;           //  Counted among the engines that reuse buffers
    int guarded;                //  Counted among the engines the bus-error guard is in for
    xfer_waiting_t *waiting;    //  GETs waiting for room for their copies
} xfer_thread_t;

//  A reply of the serving side before it goes on the ROUTER: its text
//  frames and, for a non-empty GET-OK, the chunk that is sent last as a
//  zero-copy frame over a copy of the chunk's bytes that the reply owns
//  until it is handed to libzmq (counted in the copies outstanding).
typedef struct _xfer_reply_t {
    zmsg_t *msg;                //  Word and frames, no identity yet
    char *chunk;                //  Copy of the chunk's bytes (heap), or NULL
    size_t chunk_size;          //  Bytes at chunk
    uint32_t wait;              //  A GET not answered yet: the bytes it waits for
    size_t wait_held;           //  ... and the count of copies that has no room
} xfer_reply_t;

// ------------------------------------------------------------ xfer.cpp
void transfer_thread_run(void *args, zctx_t *ctx, void *pipe);
//  Turns of every engine's loop so far (each return of its poll).
unsigned long xfer_loop_turns(void);
//  Tables, poll items (pipe and router) and "/tmp"; 0 or -1.
int xfer_thread_init(xfer_thread_t *self, zctx_t *ctx, void *pipe, void *router);
//  Releases what xfer_thread_init made (shares, peers, poll items, folder)
//  and the chunk buffers kept for reuse; closes no pipe or router. Chunk
//  replies still held by libzmq carry copies of their own.
void xfer_thread_release(xfer_thread_t *self);
void xfer_handle_command(xfer_thread_t *self, zmsg_t *msg);
int xfer_fetch_fail_cb(const char *key, void *fetch, void *arg);
int xfer_peer_fail_fetches_cb(const char *key, void *peer, void *arg);
//  Adds the poll item of a connection (events POLLOUT).
int xfer_poll_add(xfer_thread_t *self, xfer_peer_t *peer, const char *path);
//  The first item polling socket, or NULL.
zmq_pollitem_t *xfer_poll_find(xfer_thread_t *self, void *socket);
//  Drops the items whose socket was cleared.
void xfer_poll_rebuild(xfer_thread_t *self, size_t marked);

//  Reads an offset, length or size text as the 32-bit strtoul of the
//  target does: blanks, a sign, then decimal, 0x-hex or 0-octal digits;
//  a minus negates modulo 2^32; text after the digits is ignored. 0 with
//  the value, or -1 with errno EINVAL (no digits) or ERANGE (beyond 32
//  bits); *value is then the partial reading (0 without digits).
int xfer_parse_u32(const char *text, uint32_t *value);
//  atol of a 32-bit long: out-of-range texts clamp like strtol does.
int32_t xfer_atol(const char *text);
//  Sizes and offsets travel as the signed 32-bit reading of their bits.
#define XFER_L(v) ((long) (int32_t) (uint32_t) (v))

//  Sends one message of n text frames; 0 or -1.
int xfer_send_strings(void *socket, int n, ...);
//  "fetch-%s-%s-%ld" of path, hash and size.
char *xfer_fetch_key(const char *path, const char *hash, long size);

// ------------------------------------------------------ xfer_share.cpp
void xfer_share_file(zhash_t *share_table, void *pipe, zmsg_t *msg);
int xfer_share_expire_cb(const char *key, void *share, void *share_table);
typedef struct { zhash_t *share_table; const char *text; } xfer_share_cancel_t;
int xfer_share_cancel_cb(const char *key, void *share, void *arg);
void xfer_share_destroy(void *share);

// ------------------------------------------------------ xfer_serve.cpp
//  The request step: one message from the ROUTER, its reply sent.
void xfer_router_step(xfer_thread_t *self);
//  Serves the GETs that wait, as far as there is room for them now.
void xfer_waiting_step(xfer_thread_t *self);
//  Answers one request of receiver (the ROUTER's identity frame, taken off
//  the request, which starts with its word; NULL stands for one receiver
//  without a name). Returns 1 with *reply filled, 0 when the request gets
//  no reply.
int xfer_serve_request(void *pipe, zhash_t *share_table, zframe_t *receiver, zmsg_t *request,
                       xfer_reply_t *reply);
zmsg_t *xfer_handle_head(zhash_t *share_table, zmsg_t *request);
void xfer_handle_get(void *pipe, zhash_t *share_table, zframe_t *receiver, zmsg_t *request,
                     xfer_reply_t *reply);
//  Sends the reply behind a copy of identity and an empty frame.
int xfer_reply_send(xfer_reply_t *reply, void *socket, zframe_t *identity);
//  Drops an unsent reply, releasing its chunk.
void xfer_reply_discard(xfer_reply_t *reply);
//  1 when the mapped file now ends before end (or cannot be examined).
int xfer_share_shrunk(const torvo_mmap_t *mmap, uint64_t end);

// ------------------------------------------------------ xfer_guard.cpp
//  The SIGBUS guard of the chunk copies, for every engine of the process:
//  start, at an engine's start, puts xfer_sigbus_handler in place of the
//  process's action if no engine has done so (0, or -1 with errno: nothing
//  is counted then); stop, at the stop of an engine that started it, puts
//  the replaced action back after the last one.
int xfer_sigbus_guard_start(void);
void xfer_sigbus_guard_stop(void);
//  arm marks the calling thread as copying the size bytes of the mapping at
//  data (0, or -1 when too many threads copy at once); disarm ends that.
//  xfer_copy_guarded arms around its copy, and a fault of its thread on
//  those pages comes back to it. Every other SIGBUS (another thread's, one at another
//  address, one sent by kill or tgkill) goes to the replaced action.
int xfer_sigbus_guard_arm(const char *data, size_t size);
void xfer_sigbus_guard_disarm(void);
void xfer_sigbus_handler(int signo, siginfo_t *info, void *context);
//  Copies the n bytes at offset of the mapping into copy under the guard,
//  which covers the copy and its shrink check and nothing after them: a
//  bus error once the copy is in the reply must not free it. 0 when copy
//  holds the chunk, 1 when the chunk could not be read whole, -1 (errno
//  set) when no guard is in place or too many threads copy at once.
int xfer_copy_guarded(const torvo_mmap_t *mmap, uint32_t offset, uint32_t n, char *copy);

// -------------------------------------------------- xfer_receivers.cpp
//  The copy of a chunk of n bytes for receiver (NULL: the unnamed one),
//  counted in its receiver's copies outstanding and the process's: 0 with
//  *copy; 1 when there is no room for it now (past the receiver's
//  allowance, the process's total, or with no receiver's slot free), *held
//  the count that refused it; -1 without memory, nothing counted.
int xfer_chunk_copy_take(zframe_t *receiver, uint32_t n, char **copy, size_t *held);
//  Release function of a chunk frame: frees the copy (data) and takes its
//  length (hint, as an integer) off the copies outstanding, its receiver's
//  and the process's, and wakes the engines that have GETs waiting.
void xfer_chunk_frame_free(void *data, void *hint);
//  Bytes of chunk copies built and not yet released, over every engine of
//  the process.
size_t xfer_chunk_copies_outstanding(void);
//  Chunk buffers are kept for reuse while an engine runs: keep counts one
//  more engine, release one fewer, and frees the kept buffers when none is
//  left, also those that libzmq gives back after the last stop.
void xfer_chunk_spares_keep(void);
void xfer_chunk_spares_release(void);
//  Buffers kept for reuse now.
int xfer_chunk_spares_held(void);

//  An engine's GETs that wait, per receiver in the order they came. new
//  makes them with the eventfd that a release makes readable while GETs
//  wait (NULL when it cannot); destroy drops what waits, and no release
//  touches the eventfd after it.
xfer_waiting_t *xfer_waiting_new(void);
void xfer_waiting_destroy(xfer_waiting_t **waiting);
int xfer_waiting_fd(const xfer_waiting_t *waiting);
//  What a request kept whole holds in the heap at most.
size_t xfer_request_heap(zmsg_t *request);
//  1 when GETs of the receiver wait in this engine.
int xfer_waiting_queued(xfer_waiting_t *waiting, zframe_t *identity);
//  Keeps the GET (*request, word first, taken over) behind the receiver's
//  others, or before them when first is set, to wait for need bytes (0:
//  not known yet). 0, also when a GET equal to it waits already (which
//  answers both: *request is destroyed), or -1 when the bounds of what
//  waits leave no room for it (*request left as it was).
int xfer_waiting_add(xfer_waiting_t *waiting, zframe_t *identity, zmsg_t **request, uint32_t need,
                     int first);
//  Takes in what the releases since the last call made free; called when
//  the eventfd is readable.
void xfer_waiting_woken(xfer_waiting_t *waiting);
//  The next GET there is room for now, from the waiting receiver that holds
//  least: 1 with the receiver's identity and the request, or 0.
int xfer_waiting_next(xfer_waiting_t *waiting, zframe_t **identity, zmsg_t **request);
//  GETs that wait in the process and the heap they hold.
void xfer_waiting_held(size_t *gets, size_t *heap);

// ------------------------------------------------------ xfer_fetch.cpp
void xfer_fetch_file(xfer_thread_t *self, zmsg_t *msg);
//  Makes "%s/%ld-%05d-torvo.XXXXXX" in folder (three tries) and opens it
//  "w+"; the stream with *path, or NULL (logged) with *path NULL.
FILE *xfer_tmp_file_open(const char *folder, char **path);
void xfer_peer_destroy(void *peer);
void xfer_fetch_destroy(void *fetch);
//  Closes the fetch's file and removes it, logged, and forgets its path.
void xfer_fetch_remove_part(xfer_fetch_t *fetch);
//  Takes the fetch out of order and deletes it from fetches.
void xfer_fetch_remove(xfer_peer_t *peer, xfer_fetch_t *fetch);
void xfer_peer_pass(xfer_thread_t *self, int64_t now);
void xfer_send_request(xfer_peer_t *peer, xfer_fetch_t *fetch);
void xfer_process_reply(void *pipe, xfer_peer_t *peer, zmsg_t *reply);
int xfer_fetch_retry_cb(const char *key, void *fetch, void *list);
int xfer_fetch_timeout_cb(const char *key, void *fetch, void *pipe);
int xfer_fetch_poll_events_cb(const char *key, void *fetch, void *events);
int xfer_fetch_reset_retries_cb(const char *key, void *fetch, void *arg);

// ----------------------------------------------------- xfer_finish.cpp
void xfer_send_progress(void *pipe, xfer_fetch_t *fetch);
void xfer_send_finish(void *pipe, xfer_fetch_t *fetch, const char *word);
//  The fetching side of CANCEL_SHARE.
void xfer_cancel_fetches(zhash_t *peer_table, const char *text);
int xfer_peer_cancel_cb(const char *key, void *peer, void *cancel);
int xfer_fetch_cancel_cb(const char *key, void *fetch, void *cancel);
void xfer_fetch_dup_destroy(xfer_fetch_dup_t **dup_p);

#ifdef __cplusplus
}
#endif

#endif
