// The CZMQ 1.x calls this library is written against, over CZMQ 4 and
// libzmq 4.3, which dropped them. Sockets are plain libzmq sockets (void *),
// so CZMQ 4's zmsg_*, zframe_* and zstr_* calls take them as they are.
#ifndef TORVO_CZMQ_COMPAT_H
#define TORVO_CZMQ_COMPAT_H

#include <czmq.h>

#ifdef __cplusplus
extern "C" {
#endif

//  A messaging context and the sockets made in it. The main context owns
//  the libzmq context; a shadow context (the one zthread_fork hands to a
//  thread) shares it, closes its sockets with a linger of 0 and never ends
//  the libzmq context.
typedef struct _zctx_t zctx_t;

//  Set once SIGINT or SIGTERM arrives (after the first zctx_new), never
//  cleared. CZMQ 4 still exports the variable (czmq.h declares it); the
//  handlers that the first zctx_new installs set it and zsys_interrupted,
//  and do nothing else.

//  New main context with one I/O thread, linger 0 and the default
//  high-water mark of 1000. Installs the SIGINT/SIGTERM handlers.
//  Returns NULL when the libzmq context cannot be made.
zctx_t *zctx_new(void);

//  Closes every socket still registered with the context with the
//  context's linger (a shadow's is 0), then, for a main context, ends the
//  libzmq context, which waits until the sockets of forked threads are
//  closed too. Sets *self_p to NULL; harmless on NULL.
void zctx_destroy(zctx_t **self_p);

//  New shadow context over the same libzmq context, with linger 0 and the
//  parent's high-water mark; it owns its own socket list and never ends
//  the libzmq context. NULL on failure.
zctx_t *zctx_shadow(zctx_t *self);

void zctx_set_linger(zctx_t *self, int linger);   // ms, for sockets made afterwards and for every close
void zctx_set_hwm(zctx_t *self, int hwm);         // send and receive mark of sockets made afterwards

//  The raw libzmq context (for tests and fakes).
void *zctx_underlying(zctx_t *self);

//  New socket of a libzmq type, registered with the context, with the
//  context's high-water mark and linger applied. NULL on failure.
void *zsocket_new(zctx_t *self, int type);

//  Closes the socket with the context's linger and unregisters it. A socket
//  not registered with self (already destroyed, or another context's) is
//  left alone.
void zsocket_destroy(zctx_t *self, void *socket);

//  Bind to a formatted endpoint. Returns the bound port for TCP endpoints
//  (also when "*" asked for an ephemeral one), 0 for other transports,
//  -1 on failure.
int zsocket_bind(void *socket, const char *format, ...) __attribute__((format(printf, 2, 3)));
int zsocket_connect(void *socket, const char *format, ...) __attribute__((format(printf, 2, 3)));
int zsocket_disconnect(void *socket, const char *format, ...) __attribute__((format(printf, 2, 3)));

void zsocket_set_hwm(void *socket, int hwm);      // send and receive mark
void zsocket_set_subscribe(void *socket, const char *subscribe);
void zsocket_set_unsubscribe(void *socket, const char *unsubscribe);
void zsocket_set_linger(void *socket, int linger);
int zsocket_type(void *socket);
//  The socket's ZMQ_EVENTS (ZMQ_POLLIN, ZMQ_POLLOUT), 0 on failure. Reading
//  them also runs the commands that libzmq's I/O thread has queued for the
//  socket: a socket that its thread never polls, receives from or sends on
//  keeps every connection that came and went (its pipes and their message
//  queues) until then.
int zsocket_events(void *socket);

//  Attached thread: makes a PAIR socket in ctx bound to
//  "inproc://zctx-pipe-%p" (its own address), a shadow context, a PAIR in
//  it connected to the first, and a detached thread that runs
//  thread_fn(args, shadow, pipe) and destroys the shadow context when the
//  body returns. Returns the parent's end of the pipe, NULL on failure.
typedef void (zthread_attached_fn)(void *args, zctx_t *ctx, void *pipe);
void *zthread_fork(zctx_t *ctx, zthread_attached_fn *thread_fn, void *args);

//  Calls callback(key, item, argument) for every entry; stops at the first
//  non-zero result and returns it (0 when every entry was offered). The
//  callback may delete the entry it is given (or any other: an entry
//  deleted before its turn is not offered).
typedef int (zhash_foreach_fn)(const char *key, void *item, void *argument);
int zhash_foreach(zhash_t *self, zhash_foreach_fn *callback, void *argument);

//  CZMQ 1.x's zmsg_send releases the message whether it went out or not;
//  CZMQ 4's keeps it with the caller when the send fails, which would leak
//  every message a failed send leaves behind. This one sends as CZMQ 4
//  does, then destroys whatever is left and sets *msg_p to NULL in every
//  case. A send that a caught signal cuts short (EINTR) is made again
//  within the socket's send time-out, unless zctx_interrupted is set.
//  Returns 0 or -1. Every zmsg_send of the library is this one.
int zmsg_send_release(zmsg_t **msg_p, void *socket);
#define zmsg_send zmsg_send_release

//  Zero-copy send: sends the frames of *msg_p (none when it is NULL) with
//  the more flag, then a last frame of size bytes at data without copying
//  them. free_fn(data, arg) runs exactly once, on whichever thread drops
//  libzmq's last reference: the I/O thread once a TCP frame is written or
//  dropped, the receiver for inproc, the calling thread when the send
//  failed (then before the call returns). A size of 0 sends an ordinary
//  empty frame and never calls free_fn; a NULL free_fn sends a copy.
//  *msg_p is destroyed and set to NULL in every case. Returns 0 or -1.
typedef void (zframe_free_fn)(void *data, void *arg);
int zmsg_send_zero_copy(zmsg_t **msg_p, void *socket, void *data, size_t size,
                        zframe_free_fn *free_fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif
