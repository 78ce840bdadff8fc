// The CZMQ 1.x context, socket, thread, hash-walk and zero-copy calls,
// rebuilt over CZMQ 4 and plain libzmq sockets.
#include "czmq_compat.h"
#include "android_log.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct _zctx_t {
    void *context;              //  libzmq context (owned by the main context only)
    zlist_t *sockets;           //  Sockets made by zsocket_new and not yet destroyed
    pthread_mutex_t lock;       //  Guards sockets
    int linger;                 //  ms, applied when a socket of ours is closed
    int hwm;                    //  Send and receive mark of new sockets
    bool main;                  //  Owns (and ends) the libzmq context
};

//  What the forked thread needs; freed by the thread itself.
typedef struct {
    zthread_attached_fn *fn;    //  Body of the thread
    void *args;                 //  Its caller's argument
    zctx_t *shadow;             //  Context of the thread, destroyed after the body
    void *pipe;                 //  The thread's end of the pipe
} s_fork_t;

//  What the release function of a zero-copy frame calls.
typedef struct {
    zframe_free_fn *free_fn;    //  The caller's release function
    void *arg;                  //  Its argument
} s_release_t;

// ---------------------------------------------------------------- signals

//  Only sets the flags: this runs inside a JVM, so nothing but an
//  async-signal-safe store belongs here. CZMQ 4's own code watches
//  zsys_interrupted, so both are raised.
static void
s_on_interrupt(int signum)
{
    zctx_interrupted = 1;
    zsys_interrupted = 1;
}

static void
s_install_handlers(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = s_on_interrupt;
    sigemptyset(&action.sa_mask);
    //  No SA_RESTART: a blocking poll must return so the loops see the flag.
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, NULL) != 0)
        LOGE("sigaction(SIGINT): %s", strerror(errno));
    if (sigaction(SIGTERM, &action, NULL) != 0)
        LOGE("sigaction(SIGTERM): %s", strerror(errno));
}

static pthread_once_t s_handlers_once = PTHREAD_ONCE_INIT;

// ---------------------------------------------------------------- context

static zctx_t *
s_ctx_new(void *context, bool main, int linger, int hwm)
{
    zctx_t *self = (zctx_t *) calloc(1, sizeof(zctx_t));
    if (!self)
        return NULL;
    self->sockets = zlist_new();
    if (!self->sockets) {
        free(self);
        return NULL;
    }
    pthread_mutex_init(&self->lock, NULL);
    self->context = context;
    self->main = main;
    self->linger = linger;
    self->hwm = hwm;
    return self;
}

zctx_t *
zctx_new(void)
{
    void *context = zmq_ctx_new();
    if (!context) {
        LOGE("zmq_ctx_new: %s", zmq_strerror(zmq_errno()));
        return NULL;
    }
    zmq_ctx_set(context, ZMQ_IO_THREADS, 1);
    zctx_t *self = s_ctx_new(context, true, 0, 1000);
    if (!self) {
        zmq_ctx_term(context);
        return NULL;
    }
    pthread_once(&s_handlers_once, s_install_handlers);
    return self;
}

zctx_t *
zctx_shadow(zctx_t *self)
{
    if (!self)
        return NULL;
    //  Copies the raw context, not a pointer to the parent: the parent may
    //  be gone while the shadow's thread still closes its sockets.
    return s_ctx_new(self->context, false, 0, self->hwm);
}

static void
s_close(void *socket, int linger)
{
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(socket);
}

void
zctx_destroy(zctx_t **self_p)
{
    if (!self_p || !*self_p)
        return;
    zctx_t *self = *self_p;
    pthread_mutex_lock(&self->lock);
    void *socket;
    while ((socket = zlist_pop(self->sockets)))
        s_close(socket, self->linger);
    pthread_mutex_unlock(&self->lock);
    zlist_destroy(&self->sockets);
    pthread_mutex_destroy(&self->lock);
    //  Waits for the sockets of every shadow (their blocking calls get
    //  ETERM); a signal must not cut that wait short.
    if (self->main)
        while (zmq_ctx_term(self->context) == -1 && zmq_errno() == EINTR)
            ;
    free(self);
    *self_p = NULL;
}

void
zctx_set_linger(zctx_t *self, int linger)
{
    if (self)
        self->linger = linger;
}

void
zctx_set_hwm(zctx_t *self, int hwm)
{
    if (self)
        self->hwm = hwm;
}

void *
zctx_underlying(zctx_t *self)
{
    return self ? self->context : NULL;
}

// ---------------------------------------------------------------- sockets

void *
zsocket_new(zctx_t *self, int type)
{
    if (!self)
        return NULL;
    void *socket = zmq_socket(self->context, type);
    if (!socket)
        return NULL;
    zsocket_set_hwm(socket, self->hwm);
    //  Set from the start, not only at the close: a disconnect ends the
    //  endpoint's queue with the linger of that moment, and libzmq's own
    //  default (-1) would keep its unsent messages, and the end of the
    //  context, waiting forever.
    zsocket_set_linger(socket, self->linger);
    pthread_mutex_lock(&self->lock);
    int rc = zlist_append(self->sockets, socket);
    pthread_mutex_unlock(&self->lock);
    if (rc != 0) {
        s_close(socket, 0);
        return NULL;
    }
    return socket;
}

void
zsocket_destroy(zctx_t *self, void *socket)
{
    if (!self || !socket)
        return;
    //  Only a socket still registered here is closed: anything else was
    //  destroyed already or belongs to another context, and closing it
    //  would leave a dangling entry behind.
    pthread_mutex_lock(&self->lock);
    bool ours = zlist_exists(self->sockets, socket);
    if (ours)
        zlist_remove(self->sockets, socket);
    pthread_mutex_unlock(&self->lock);
    if (ours)
        s_close(socket, self->linger);
}

//  Formats an endpoint into a new heap string.
static char *
s_endpoint(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    if (len < 0)
        return NULL;
    char *endpoint = (char *) malloc(len + 1);
    if (endpoint)
        vsnprintf(endpoint, len + 1, format, args);
    return endpoint;
}

//  The port of a bound TCP endpoint, as libzmq resolved it.
static int
s_bound_port(void *socket)
{
    char last[256];
    size_t size = sizeof last;
    if (zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, last, &size) != 0)
        return -1;
    const char *colon = strrchr(last, ':');
    int port = colon ? atoi(colon + 1) : 0;
    return port > 0 ? port : -1;
}

static int
s_bind(void *socket, const char *endpoint)
{
    if (zmq_bind(socket, endpoint) != 0)
        return -1;
    return strncmp(endpoint, "tcp://", 6) == 0 ? s_bound_port(socket) : 0;
}

static int
s_connect(void *socket, const char *endpoint)
{
    return zmq_connect(socket, endpoint) == 0 ? 0 : -1;
}

static int
s_disconnect(void *socket, const char *endpoint)
{
    return zmq_disconnect(socket, endpoint) == 0 ? 0 : -1;
}

//  Formats the endpoint and hands it to one of the three above.
static int
s_on_endpoint(void *socket, int (*op)(void *, const char *), const char *format, va_list args)
{
    char *endpoint = s_endpoint(format, args);
    if (!endpoint)
        return -1;
    int rc = op(socket, endpoint);
    free(endpoint);
    return rc;
}

int
zsocket_bind(void *socket, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = s_on_endpoint(socket, s_bind, format, args);
    va_end(args);
    return rc;
}

int
zsocket_connect(void *socket, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = s_on_endpoint(socket, s_connect, format, args);
    va_end(args);
    return rc;
}

int
zsocket_disconnect(void *socket, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int rc = s_on_endpoint(socket, s_disconnect, format, args);
    va_end(args);
    return rc;
}

void
zsocket_set_hwm(void *socket, int hwm)
{
    zmq_setsockopt(socket, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(socket, ZMQ_RCVHWM, &hwm, sizeof hwm);
}

void
zsocket_set_subscribe(void *socket, const char *subscribe)
{
    zmq_setsockopt(socket, ZMQ_SUBSCRIBE, subscribe, strlen(subscribe));
}

void
zsocket_set_unsubscribe(void *socket, const char *unsubscribe)
{
    zmq_setsockopt(socket, ZMQ_UNSUBSCRIBE, unsubscribe, strlen(unsubscribe));
}

void
zsocket_set_linger(void *socket, int linger)
{
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
}

int
zsocket_type(void *socket)
{
    int type = -1;
    size_t size = sizeof type;
    if (zmq_getsockopt(socket, ZMQ_TYPE, &type, &size) != 0)
        return -1;
    return type;
}

int
zsocket_events(void *socket)
{
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) != 0)
        return 0;
    return events;
}

// ---------------------------------------------------------------- threads

static void *
s_thread_shim(void *arg)
{
    s_fork_t *shim = (s_fork_t *) arg;
    shim->fn(shim->args, shim->shadow, shim->pipe);
    //  Closes whatever the body left open, with linger 0.
    zctx_destroy(&shim->shadow);
    free(shim);
    return NULL;
}

void *
zthread_fork(zctx_t *ctx, zthread_attached_fn *thread_fn, void *args)
{
    if (!ctx || !thread_fn)
        return NULL;
    void *pipe = zsocket_new(ctx, ZMQ_PAIR);
    if (!pipe)
        return NULL;
    s_fork_t *shim = (s_fork_t *) calloc(1, sizeof(s_fork_t));
    if (!shim || zsocket_bind(pipe, "inproc://zctx-pipe-%p", pipe) != 0)
        goto failed;
    shim->fn = thread_fn;
    shim->args = args;
    shim->shadow = zctx_shadow(ctx);
    if (!shim->shadow)
        goto failed;
    shim->pipe = zsocket_new(shim->shadow, ZMQ_PAIR);
    if (!shim->pipe || zsocket_connect(shim->pipe, "inproc://zctx-pipe-%p", pipe) != 0)
        goto failed;
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int rc = pthread_create(&thread, &attr, s_thread_shim, shim);
        pthread_attr_destroy(&attr);
        if (rc == 0)
            return pipe;
        LOGE("pthread_create: %s", strerror(rc));
    }
failed:
    if (shim)
        zctx_destroy(&shim->shadow);
    free(shim);
    zsocket_destroy(ctx, pipe);
    return NULL;
}

// ---------------------------------------------------------------- hash walk

int
zhash_foreach(zhash_t *self, zhash_foreach_fn *callback, void *argument)
{
    if (!self || !callback)
        return 0;
    //  Walks a snapshot of the keys, so the callback may delete entries;
    //  each key is looked up again before its turn, and the callback gets
    //  the snapshot's copy, which outlives a deletion of the entry.
    zlist_t *keys = zhash_keys(self);
    if (!keys)
        return 0;
    int rc = 0;
    for (const char *key = (const char *) zlist_first(keys); key && rc == 0;
         key = (const char *) zlist_next(keys)) {
        void *item = zhash_lookup(self, key);
        if (item)
            rc = callback(key, item, argument);
    }
    zlist_destroy(&keys);
    return rc;
}

// ---------------------------------------------------------------- zero copy

static void
s_release(void *data, void *hint)
{
    s_release_t *release = (s_release_t *) hint;
    release->free_fn(data, release->arg);
    free(release);
}

//  Sends the frames of msg, each with the more flag.
static int
s_send_leading(zmsg_t *msg, void *socket)
{
    for (zframe_t *frame = zmsg_first(msg); frame; frame = zmsg_next(msg)) {
        if (zmq_send(socket, zframe_data(frame), zframe_size(frame), ZMQ_SNDMORE) == -1)
            return -1;
    }
    return 0;
}

//  The last frame, over data without a copy. libzmq owns the buffer from
//  zmq_msg_init_data on; a refused frame is closed here, which releases it
//  on this thread, so the release function runs exactly once either way.
static int
s_send_zero_copy(void *socket, void *data, size_t size, zframe_free_fn *free_fn, void *arg)
{
    s_release_t *release = (s_release_t *) malloc(sizeof(s_release_t));
    if (!release) {
        free_fn(data, arg);
        return -1;
    }
    release->free_fn = free_fn;
    release->arg = arg;
    zmq_msg_t part;
    if (zmq_msg_init_data(&part, data, size, s_release, release) != 0) {
        s_release(data, release);
        return -1;
    }
    if (zmq_msg_send(&part, socket, 0) == -1) {
        zmq_msg_close(&part);
        return -1;
    }
    return 0;
}

#undef zmsg_send
//  A signal caught by a handler of the process (the JVM's SIGPIPE, a
//  profiler's) cuts a send short with EINTR. Once a first frame is out,
//  CZMQ 4 goes on with the rest by itself; before it, the message is left
//  whole with the caller and is sent again here, within the socket's own
//  send time-out (so a dead peer still fails the send in bounded time),
//  until the interrupt flag is raised.
static int
s_send_again(zmsg_t **msg_p, void *socket)
{
    int timeout = -1;
    size_t size = sizeof timeout;
    zmq_getsockopt(socket, ZMQ_SNDTIMEO, &timeout, &size);
    int64_t deadline = zclock_time() + timeout;
    int rc = -1;
    while (*msg_p && !zctx_interrupted && (timeout < 0 || zclock_time() <= deadline)) {
        rc = zmsg_send(msg_p, socket);
        if (rc == 0 || zmq_errno() != EINTR)
            break;
    }
    return rc;
}

int
zmsg_send_release(zmsg_t **msg_p, void *socket)
{
    if (!msg_p)
        return -1;
    int rc = socket ? zmsg_send(msg_p, socket) : -1;
    if (rc != 0 && socket && *msg_p && zmq_errno() == EINTR)
        rc = s_send_again(msg_p, socket);
    zmsg_destroy(msg_p);
    return rc;
}
#define zmsg_send zmsg_send_release

int
zmsg_send_zero_copy(zmsg_t **msg_p, void *socket, void *data, size_t size,
                    zframe_free_fn *free_fn, void *arg)
{
    bool owned = size > 0 && free_fn;
    zmsg_t *msg = msg_p ? *msg_p : NULL;
    int rc = socket ? 0 : -1;
    if (rc == 0 && msg)
        rc = s_send_leading(msg, socket);
    if (rc == 0 && owned)
        rc = s_send_zero_copy(socket, data, size, free_fn, arg);
    else if (rc == 0)
        rc = zmq_send(socket, data, size, 0) == -1 ? -1 : 0;
    else if (owned)
        free_fn(data, arg);
    if (msg_p)
        zmsg_destroy(msg_p);
    return rc;
}
