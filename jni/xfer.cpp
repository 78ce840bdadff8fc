// The transfer thread: its start, its poll loop, the dispatch of the
// core's commands, the housekeeping tick and the stop. What each command
// and each socket event does lives in xfer_share.cpp (shares),
// xfer_serve.cpp (HEAD/GET serving), xfer_fetch.cpp (fetching) and
// xfer_finish.cpp (completion, copies, cancellation).
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"

// ---------------------------------------------------------------- requesters

//  The build passes whole paths in __FILE__; the report names the source
//  file as it stands in the tree.
#define XFER_SOURCE_FILE "jni/xfer.cpp"

static void
s_out_of_memory(unsigned int line)
{
    fprintf(stderr, "FATAL ERROR at %s:%u, in %s\n", XFER_SOURCE_FILE, line,
            "file_transfer_properties_new");
    fprintf(stderr, "OUT OF MEMORY (malloc returned NULL)\n");
    fflush(stderr);
    abort();
}

//  Each allocation reports its own line when it fails.
static void *
s_calloc_or_die(size_t size, unsigned int line)
{
    void *p = calloc(1, size);
    if (!p)
        s_out_of_memory(line);
    return p;
}

static char *
s_strdup_or_die(const char *text, unsigned int line)
{
    char *p = strdup(text);
    if (!p)
        s_out_of_memory(line);
    return p;
}

file_transfer_properties_t *
file_transfer_properties_new(const char *node, const char *channel, const char *exchange_id,
                             const char *type)
{
    file_transfer_properties_t *self;
    self = (file_transfer_properties_t *) s_calloc_or_die(sizeof(*self), __LINE__);
    self->exchange_id = s_strdup_or_die(exchange_id, __LINE__);
    self->type = s_strdup_or_die(type, __LINE__);
    self->node = s_strdup_or_die(node, __LINE__);
    self->channel = s_strdup_or_die(channel, __LINE__);
    return self;
}

void
file_transfer_properties_destroy(file_transfer_properties_t **props)
{
    if (!props || !*props)
        return;
    file_transfer_properties_t *self = *props;
    free(self->exchange_id);
    free(self->type);
    free(self->node);
    free(self->channel);
    free(self);
}

// ---------------------------------------------------------------- texts

int
xfer_parse_u32(const char *text, uint32_t *value)
{
    *value = 0;
    if (!text) {
        errno = EINVAL;
        return -1;
    }
    const char *p = text;
    while (isspace((unsigned char) *p))
        p++;
    int negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    //  strtoull would take a second sign or blanks after the first; the
    //  conversion we mirror takes neither.
    if (!isalnum((unsigned char) *p)) {
        errno = EINVAL;
        return -1;
    }
    char *end = NULL;
    errno = 0;
    unsigned long long magnitude = strtoull(p, &end, 0);
    if (end == p) {
        errno = EINVAL;
        return -1;
    }
    if (errno == ERANGE || magnitude > UINT32_MAX) {
        *value = UINT32_MAX;
        errno = ERANGE;
        return -1;
    }
    uint32_t bits = (uint32_t) magnitude;
    *value = negative ? (uint32_t) (0u - bits) : bits;
    return 0;
}

int32_t
xfer_atol(const char *text)
{
    if (!text)
        return 0;
    long long v = strtoll(text, NULL, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (int32_t) v;
}

int
xfer_send_strings(void *socket, int n, ...)
{
    zmsg_t *msg = zmsg_new();
    if (!msg)
        return -1;
    va_list args;
    va_start(args, n);
    for (int i = 0; i < n; i++) {
        const char *text = va_arg(args, const char *);
        zmsg_addstr(msg, text ? text : "");
    }
    va_end(args);
    return zmsg_send(&msg, socket);
}

char *
xfer_fetch_key(const char *path, const char *hash, long size)
{
    char *key = NULL;
    if (msnprintf(&key, 0, "fetch-%s-%s-%ld", path, hash, size) < 0)
        return NULL;
    return key;
}

// ---------------------------------------------------------------- poll items

int
xfer_poll_add(xfer_thread_t *self, xfer_peer_t *peer, const char *path)
{
    zmq_pollitem_t *items = (zmq_pollitem_t *) realloc(
        self->poll_items, (self->poll_count + 1) * sizeof(zmq_pollitem_t));
    if (!items) {
        LOGE("*** realloc of poll items failed: %s", strerror(errno));
        return -1;
    }
    self->poll_items = items;
    zmq_pollitem_t *item = &items[self->poll_count];
    memset(item, 0, sizeof(*item));
    item->socket = peer->socket;
    item->events = ZMQ_POLLOUT;
    peer->polled = 1;
    self->poll_count++;
    LOGV("create new poll event(%ld) for path(%s)", (long) self->poll_count, path);
    return 0;
}

zmq_pollitem_t *
xfer_poll_find(xfer_thread_t *self, void *socket)
{
    for (size_t i = XFER_POLL_FIXED; i < self->poll_count; i++)
        if (self->poll_items[i].socket == socket)
            return &self->poll_items[i];
    return NULL;
}

void
xfer_poll_rebuild(xfer_thread_t *self, size_t marked)
{
    if (marked == 0)
        return;
    //  Compacting in place keeps the order and needs no allocation.
    size_t j = XFER_POLL_FIXED;
    for (size_t i = XFER_POLL_FIXED; i < self->poll_count; i++) {
        if (!self->poll_items[i].socket)
            continue;
        zmq_pollitem_t item = { self->poll_items[i].socket, 0, self->poll_items[i].events, 0 };
        self->poll_items[j++] = item;
    }
    self->poll_count = j;
}

// ---------------------------------------------------------------- commands

int
xfer_fetch_fail_cb(const char *key, void *fetch, void *arg)
{
    ((xfer_fetch_t *) fetch)->state = STATE_FAILED;
    return 0;
}

int
xfer_peer_fail_fetches_cb(const char *key, void *peer, void *arg)
{
    return zhash_foreach(((xfer_peer_t *) peer)->fetches, xfer_fetch_fail_cb, NULL);
}

static void
s_cmd_halt(xfer_thread_t *self, zmsg_t *msg)
{
    zhash_foreach(self->peer_table, xfer_peer_fail_fetches_cb, NULL);
    self->halted = 1;
}

static void
s_cmd_share_file(xfer_thread_t *self, zmsg_t *msg)
{
    xfer_share_file(self->share_table, self->pipe, msg);
}

static void
s_cmd_cancel_share(xfer_thread_t *self, zmsg_t *msg)
{
    if (zmsg_size(msg) == 0)
        return;
    char *text = zmsg_popstr(msg);
    if (!text)
        return;
    xfer_share_cancel_t arg = { self->share_table, text };
    zhash_foreach(self->share_table, xfer_share_cancel_cb, &arg);
    xfer_cancel_fetches(self->peer_table, text);
    xfer_send_strings(self->pipe, 2, "CANCELED", text);
    free(text);
}

static void
s_cmd_file(xfer_thread_t *self, zmsg_t *msg)
{
    xfer_fetch_file(self, msg);
}

static void
s_cmd_set_value(xfer_thread_t *self, zmsg_t *msg)
{
    if (zmsg_size(msg) != 2)
        return;
    char *name = zmsg_popstr(msg);
    if (name && streq(name, "TMP_PATH")) {
        char *value = zmsg_popstr(msg);
        if (value) {
            free(self->tmp_folder);
            self->tmp_folder = value;
        }
    }
    free(name);
}

typedef void (xfer_command_fn)(xfer_thread_t *self, zmsg_t *msg);

static const struct {
    const char *word;
    xfer_command_fn *handler;
} s_commands[] = {
    { "HALT", s_cmd_halt },
    { "SHARE_FILE", s_cmd_share_file },
    { "CANCEL_SHARE", s_cmd_cancel_share },
    { "FILE", s_cmd_file },
    { "SET_VALUE", s_cmd_set_value },
};

void
xfer_handle_command(xfer_thread_t *self, zmsg_t *msg)
{
    zframe_t *word = zmsg_pop(msg);
    if (!word)
        return;
    char *text = zframe_strdup(word);
    LOGV("Xfer Received command(%s) from torvo", text ? text : "");
    //  The whole frame must match: a word with a NUL inside is no command.
    for (size_t i = 0; text && i < sizeof(s_commands) / sizeof(s_commands[0]); i++) {
        if (zframe_size(word) == strlen(s_commands[i].word) && streq(text, s_commands[i].word)) {
            s_commands[i].handler(self, msg);
            break;
        }
    }
    free(text);
    zframe_destroy(&word);
}

// ---------------------------------------------------------------- state

int
xfer_thread_init(xfer_thread_t *self, zctx_t *ctx, void *pipe, void *router)
{
    memset(self, 0, sizeof(*self));
    self->ctx = ctx;
    self->pipe = pipe;
    self->router = router;
    self->share_table = zhash_new();
    self->peer_table = zhash_new();
    self->poll_items = (zmq_pollitem_t *) calloc(XFER_POLL_FIXED, sizeof(zmq_pollitem_t));
    self->tmp_folder = strdup("/tmp");
    self->waiting = xfer_waiting_new();
    if (!self->share_table || !self->peer_table || !self->poll_items || !self->tmp_folder
    ||  !self->waiting) {
        xfer_thread_release(self);
        return -1;
    }
    self->poll_items[0].socket = pipe;
    self->poll_items[0].events = ZMQ_POLLIN;
    self->poll_items[1].socket = router;
    self->poll_items[1].events = ZMQ_POLLIN;
    self->poll_items[2].fd = xfer_waiting_fd(self->waiting);
    self->poll_items[2].events = ZMQ_POLLIN;
    self->poll_count = XFER_POLL_FIXED;
    self->next_housekeeping = zclock_time() + XFER_HOUSEKEEPING_MS;
    xfer_chunk_spares_keep();
    self->keeps_spares = 1;
    //  Without the guard the engine still fetches; its GETs are refused.
    self->guarded = xfer_sigbus_guard_start() == 0;
    return 0;
}

void
xfer_thread_release(xfer_thread_t *self)
{
    zhash_destroy(&self->share_table);
    zhash_destroy(&self->peer_table);
    free(self->poll_items);
    self->poll_items = NULL;
    self->poll_count = 0;
    free(self->tmp_folder);
    self->tmp_folder = NULL;
    xfer_waiting_destroy(&self->waiting);
    if (self->keeps_spares)
        xfer_chunk_spares_release();
    self->keeps_spares = 0;
    if (self->guarded)
        xfer_sigbus_guard_stop();
    self->guarded = 0;
}

// ---------------------------------------------------------------- loop

static void
s_housekeeping(xfer_thread_t *self, int64_t now)
{
    if (zhash_size(self->share_table) > 0)
        zhash_foreach(self->share_table, xfer_share_expire_cb, self->share_table);
    self->next_housekeeping = now + XFER_HOUSEKEEPING_MS;
}

static unsigned long s_loop_turns;

unsigned long
xfer_loop_turns(void)
{
    return __atomic_load_n(&s_loop_turns, __ATOMIC_RELAXED);
}

static void
s_loop(xfer_thread_t *self)
{
    while (!zctx_interrupted) {
        int rc = zmq_poll(self->poll_items, (int) self->poll_count, XFER_POLL_MS);
        __atomic_add_fetch(&s_loop_turns, 1, __ATOMIC_RELAXED);
        if (rc == -1) {
            //  A signal caught by a handler of the process (the JVM's
            //  SIGPIPE, a profiler's) is no reason to stop; the interrupt
            //  flag is tested on the way round.
            if (zmq_errno() == EINTR)
                continue;
            return;
        }
        if (self->poll_items[0].revents & ZMQ_POLLIN) {
            zmsg_t *msg = zmsg_recv(self->pipe);
            if (!msg)
                continue;
            xfer_handle_command(self, msg);
            zmsg_destroy(&msg);
            if (self->halted)
                return;
        }
        if (self->poll_items[1].revents & ZMQ_POLLIN)
            xfer_router_step(self);
        //  Room for GETs that wait comes from libzmq's I/O thread, which
        //  wakes the loop; a GET that has just begun to wait may have room
        //  already.
        if (self->poll_items[2].revents & ZMQ_POLLIN)
            xfer_waiting_woken(self->waiting);
        xfer_waiting_step(self);
        int64_t now = zclock_time();
        if (self->poll_count > XFER_POLL_FIXED)
            xfer_peer_pass(self, now);
        if (now >= self->next_housekeeping)
            s_housekeeping(self, now);
    }
}

void
transfer_thread_run(void *args, zctx_t *ctx, void *pipe)
{
    void *router = zsocket_new(ctx, ZMQ_ROUTER);
    //  Replies queued for a receiver that has left the network go only with
    //  its connection, which TCP's own retries end after some 15 minutes.
    //  Data that stays unacknowledged this long ends it sooner; it is set
    //  before the bind, which hands it to every connection accepted.
    int maxrt = XFER_ROUTER_MAXRT_MS;
    if (router && zmq_setsockopt(router, ZMQ_TCP_MAXRT, &maxrt, sizeof(maxrt)) == -1)
        LOGE("*** Failed to set the retransmission time-out of the router: %s",
             zmq_strerror(zmq_errno()));
    int port = -1;
    for (int i = 0; router && port == -1 && i < XFER_ROUTER_TRIES; i++)
        port = zsocket_bind(router, "tcp://0.0.0.0:%d", torvo_random_port());
    if (port == -1) {
        LOGF("Failed to start io-thread");
        if (router)
            zsocket_destroy(ctx, router);
        zstr_send(pipe, "FAIL");
        return;
    }
    char text[16];
    snprintf(text, sizeof(text), "%d", port);
    xfer_send_strings(pipe, 2, "START", text);
    LOGV("io-thread started on port %d", port);

    xfer_thread_t self;
    if (xfer_thread_init(&self, ctx, pipe, router) == 0)
        s_loop(&self);
    zsocket_destroy(ctx, router);
    zsocket_destroy(ctx, pipe);
    xfer_thread_release(&self);
}

void *
transfer_thread_new(zctx_t *ctx)
{
    return zthread_fork(ctx, transfer_thread_run, NULL);
}
