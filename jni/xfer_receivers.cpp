// What the serving side holds for each receiver, over every engine of the
// process: the copies of its chunks that libzmq has not sent yet, and its
// GETs that wait for room for theirs.
//
// A receiver is named by its ROUTER identity and counted in a slot of a
// fixed table. A peer that asks and never reads makes libzmq hold every
// reply it is sent, and that must cost only that peer its GETs: past its
// allowance, or past the process's total, its GETs wait, in the order they
// came, in a queue of the engine that received them. Nobody polls them:
// the release of a copy, on libzmq's I/O thread, wakes the engines that
// have GETs waiting through an eventfd in their poll sets, and each serves
// first the waiting receiver that holds least.
//
// One mutex covers the table, the queues' counts and the engines' wake-up
// state; each step under it costs the same whatever the number of
// receivers and of GETs that wait.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"

// ---------------------------------------------------------------- receivers

#define S_BUCKETS (2 * XFER_SERVE_RECEIVERS)
#define S_NONE    (-1)

//  A slot is in use while copies of the receiver's chunks are outstanding
//  or one of the engines has GETs of it waiting; then it is found by its
//  identity. The slots are never freed: a copy points at its own until
//  libzmq releases it on its I/O thread.
typedef struct _xfer_receiver_t {
    size_t held;                //  Bytes of copies outstanding
    size_t waiting;             //  GETs that wait, every engine's
    size_t waiting_heap;        //  ... and the heap they hold
    int users;                  //  Engines with GETs of it waiting
    int used;                   //  1 while in its bucket
    int next;                   //  Next slot of its bucket
    size_t identity_size;
    unsigned char identity[XFER_SERVE_IDENTITY_MAX];
} s_receiver_t;

static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
static s_receiver_t s_receivers[XFER_SERVE_RECEIVERS];
static int s_buckets[S_BUCKETS];
static int s_free[XFER_SERVE_RECEIVERS];    //  Slots not in use, a stack
static int s_free_count;
static int s_ready;
static uint32_t s_seed;
static size_t s_total;                      //  Copies outstanding (read without the lock)
static size_t s_waiting, s_waiting_heap;    //  GETs that wait, every engine's
static xfer_waiting_t *s_engines;           //  Every engine's waiting GETs

//  The identities come from the network, a peer may choose its own: the
//  hash is seeded per process, so that nobody lines them up in one bucket.
static uint32_t
s_hash(const void *identity, size_t size)
{
    const unsigned char *p = (const unsigned char *) identity;
    uint32_t h = 2166136261u ^ s_seed;
    for (size_t i = 0; i < size; i++)
        h = (h ^ p[i]) * 16777619u;
    return h % S_BUCKETS;
}

static void
s_init(void)
{
    if (s_ready)
        return;
    for (int i = 0; i < S_BUCKETS; i++)
        s_buckets[i] = S_NONE;
    for (int i = 0; i < XFER_SERVE_RECEIVERS; i++)
        s_free[i] = XFER_SERVE_RECEIVERS - 1 - i;
    s_free_count = XFER_SERVE_RECEIVERS;
    s_seed = (uint32_t) zclock_time() ^ (uint32_t) (uintptr_t) &s_seed ^ (uint32_t) getpid();
    s_ready = 1;
}

//  The identity of receiver (NULL: the unnamed one).
static const void *
s_identity(zframe_t *receiver, size_t *size)
{
    *size = receiver ? zframe_size(receiver) : 0;
    const void *identity = receiver ? zframe_data(receiver) : NULL;
    return identity ? identity : "";
}

//  The slot of the identity (size at most XFER_SERVE_IDENTITY_MAX); a free
//  one taken for it when take is set; NULL when it has none.
static s_receiver_t *
s_slot(const void *identity, size_t size, int take)
{
    s_init();
    uint32_t bucket = s_hash(identity, size);
    for (int i = s_buckets[bucket]; i != S_NONE; i = s_receivers[i].next) {
        s_receiver_t *r = &s_receivers[i];
        if (r->identity_size == size && memcmp(r->identity, identity, size) == 0)
            return r;
    }
    if (!take || s_free_count == 0)
        return NULL;
    int i = s_free[--s_free_count];
    s_receiver_t *r = &s_receivers[i];
    memcpy(r->identity, identity, size);
    r->identity_size = size;
    r->used = 1;
    r->next = s_buckets[bucket];
    s_buckets[bucket] = i;
    return r;
}

static int
s_index(const s_receiver_t *r)
{
    return (int) (r - s_receivers);
}

//  Gives the slot back once nothing is counted in it.
static void
s_slot_leave(s_receiver_t *r)
{
    if (r->held > 0 || r->users > 0 || !r->used)
        return;
    int i = s_index(r);
    int *link = &s_buckets[s_hash(r->identity, r->identity_size)];
    while (*link != i)
        link = &s_receivers[*link].next;
    *link = r->next;
    r->used = 0;
    s_free[s_free_count++] = i;
}

typedef enum { S_ROOM, S_FULL_OWN, S_FULL_SHARED } s_room_t;

//  Whether n more bytes of copies for a receiver that holds own fit now;
//  *held is then the count that refused them.
static s_room_t
s_room(size_t own, uint32_t n, size_t *held)
{
    *held = own;
    if (own + n > XFER_SERVE_COPIES_MAX)
        return S_FULL_OWN;
    //  The last part of the total is kept for receivers that hold little:
    //  however many receivers sit on their allowances, one that asks for a
    //  chunk or two is still served.
    size_t total = own + n > XFER_SERVE_COPIES_SMALL
                 ? XFER_SERVE_COPIES_TOTAL - XFER_SERVE_COPIES_KEPT : XFER_SERVE_COPIES_TOTAL;
    *held = s_total;
    return s_total + n > total ? S_FULL_SHARED : S_ROOM;
}

static void s_wake(int slot);

//  Takes n bytes of copies off the receiver's count and the process's.
static void
s_release(s_receiver_t *r, size_t n)
{
    pthread_mutex_lock(&s_lock);
    r->held -= n;
    __atomic_store_n(&s_total, s_total - n, __ATOMIC_RELEASE);
    s_slot_leave(r);
    s_wake(s_index(r));
    pthread_mutex_unlock(&s_lock);
}

size_t
xfer_chunk_copies_outstanding(void)
{
    return __atomic_load_n(&s_total, __ATOMIC_ACQUIRE);
}

// ---------------------------------------------------------------- copies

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

void
xfer_chunk_frame_free(void *data, void *hint)
{
    if (!data)
        return;                 //  a GET whose chunk had no copy
    char *base = (char *) data - S_HEADER;
    s_release(s_header(base).receiver, (size_t) (uintptr_t) hint);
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

int
xfer_chunk_copy_take(zframe_t *receiver, uint32_t n, char **copy, size_t *held)
{
    size_t size;
    const void *identity = s_identity(receiver, &size);
    *copy = NULL;
    if (size > XFER_SERVE_IDENTITY_MAX) {
        *held = 0;
        return 1;
    }
    pthread_mutex_lock(&s_lock);
    s_receiver_t *r = s_slot(identity, size, 0);
    s_room_t room = s_room(r ? r->held : 0, n, held);
    if (room == S_ROOM && !r && (r = s_slot(identity, size, 1)) == NULL)
        room = S_FULL_SHARED;       //  every slot in use: no room, nor any to wait in
    if (room == S_ROOM) {
        r->held += n;
        __atomic_store_n(&s_total, s_total + n, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&s_lock);
    if (room != S_ROOM)
        return 1;
    char *base = s_spare_take(n);
    s_header_t header = { n, r };
    if (base)
        header.capacity = s_capacity(base);
    else if ((base = (char *) malloc(S_HEADER + (size_t) n)) == NULL) {
        s_release(r, n);
        return -1;
    }
    memcpy(base, &header, sizeof(header));
    *copy = base + S_HEADER;
    return 0;
}

// ---------------------------------------------------------------- waiting

//  A GET that waits, kept as it came, word first. It is found by its
//  digest too: a GET asked again while it waits (the fetching side's
//  time-out came first) is answered by the one that waits.
typedef struct _s_get_t {
    struct _s_get_t *next;      //  In its receiver's queue
    struct _s_get_t *same;      //  In its digest's bucket
    struct _s_get_t **link;     //  ... what points at it there
    zmsg_t *request;
    uint32_t need;              //  Bytes of copy it waits for (0: not known yet)
    uint32_t digest;
    size_t heap;                //  What it holds (xfer_request_heap)
    int slot;
} s_get_t;

#define S_GET_BUCKETS 4096

//  One receiver's GETs in one engine, in the order they came. A receiver
//  whose own allowance is full is parked: only the release of its own
//  copies can make room for it. The others are ready, in a heap by what
//  they hold, and wait for room in the process's total.
typedef struct {
    s_get_t *head, *tail;
    size_t key;                 //  What the receiver holds, as last seen
    int at;                     //  Its place in ready, S_NONE when not there
} s_queue_t;

struct _xfer_waiting_t {
    xfer_waiting_t *next;       //  In s_engines
    int fd;                     //  eventfd, readable once woken
    int signaled;               //  Woken and not yet seen
    size_t gets;                //  GETs waiting here
    uint32_t released[XFER_SERVE_RECEIVERS / 32];   //  Slots released since last seen
    s_queue_t queues[XFER_SERVE_RECEIVERS];         //  By slot
    s_queue_t *ready[XFER_SERVE_RECEIVERS];         //  Min-heap by key
    int ready_count;
    s_get_t *by_digest[S_GET_BUCKETS];
};

//  Called with s_lock held, by every release: the engines that have GETs
//  waiting are woken once until they look. An engine leaves s_engines
//  under the lock before its eventfd is closed, so a late release writes
//  to no descriptor that has been reused.
static void
s_wake(int slot)
{
    for (xfer_waiting_t *w = s_engines; w; w = w->next) {
        w->released[slot / 32] |= 1u << (slot % 32);
        if (w->gets > 0 && !w->signaled) {
            uint64_t one = 1;
            w->signaled = write(w->fd, &one, sizeof(one)) == (ssize_t) sizeof(one);
        }
    }
}

static int
s_queue_slot(const xfer_waiting_t *w, const s_queue_t *q)
{
    return (int) (q - w->queues);
}

static void
s_ready_put(xfer_waiting_t *w, int at, s_queue_t *q)
{
    w->ready[at] = q;
    q->at = at;
}

//  Moves q up or down the heap to the place of its key.
static void
s_ready_fix(xfer_waiting_t *w, s_queue_t *q)
{
    int at = q->at;
    while (at > 0 && w->ready[(at - 1) / 2]->key > q->key) {
        s_ready_put(w, at, w->ready[(at - 1) / 2]);
        at = (at - 1) / 2;
    }
    for (;;) {
        int child = 2 * at + 1;
        if (child >= w->ready_count)
            break;
        if (child + 1 < w->ready_count && w->ready[child + 1]->key < w->ready[child]->key)
            child++;
        if (w->ready[child]->key >= q->key)
            break;
        s_ready_put(w, at, w->ready[child]);
        at = child;
    }
    s_ready_put(w, at, q);
}

static void
s_ready_add(xfer_waiting_t *w, s_queue_t *q)
{
    q->at = w->ready_count++;
    w->ready[q->at] = q;
    s_ready_fix(w, q);
}

static void
s_ready_remove(xfer_waiting_t *w, s_queue_t *q)
{
    s_queue_t *last = w->ready[--w->ready_count];
    int at = q->at;
    q->at = S_NONE;
    if (last != q) {
        s_ready_put(w, at, last);
        s_ready_fix(w, last);
    }
}

size_t
xfer_request_heap(zmsg_t *request)
{
    return sizeof(s_get_t) + (zmsg_size(request) + 1) * (size_t) XFER_SERVE_FRAME_HEAP
         + zmsg_content_size(request);
}

xfer_waiting_t *
xfer_waiting_new(void)
{
    xfer_waiting_t *w = (xfer_waiting_t *) calloc(1, sizeof(*w));
    if (!w)
        return NULL;
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd == -1) {
        LOGE("*** eventfd failed: %s", strerror(errno));
        free(w);
        return NULL;
    }
    for (int i = 0; i < XFER_SERVE_RECEIVERS; i++)
        w->queues[i].at = S_NONE;
    pthread_mutex_lock(&s_lock);
    s_init();
    w->next = s_engines;
    s_engines = w;
    pthread_mutex_unlock(&s_lock);
    return w;
}

int
xfer_waiting_fd(const xfer_waiting_t *w)
{
    return w->fd;
}

//  Takes the first GET off q, whose receiver is r, with the counts.
//  Called with s_lock held.
static s_get_t *
s_queue_pop(xfer_waiting_t *w, s_queue_t *q, s_receiver_t *r)
{
    s_get_t *g = q->head;
    q->head = g->next;
    *g->link = g->same;
    if (g->same)
        g->same->link = g->link;
    if (!q->head) {
        q->tail = NULL;
        if (q->at != S_NONE)
            s_ready_remove(w, q);
        r->users--;
    }
    w->gets--;
    r->waiting--;
    r->waiting_heap -= g->heap;
    s_waiting--;
    s_waiting_heap -= g->heap;
    s_slot_leave(r);
    return g;
}

void
xfer_waiting_destroy(xfer_waiting_t **p)
{
    xfer_waiting_t *w = *p;
    if (!w)
        return;
    pthread_mutex_lock(&s_lock);
    xfer_waiting_t **link = &s_engines;
    while (*link != w)
        link = &(*link)->next;
    *link = w->next;
    for (int i = 0; i < XFER_SERVE_RECEIVERS; i++)
        while (w->queues[i].head) {
            s_get_t *g = s_queue_pop(w, &w->queues[i], &s_receivers[i]);
            zmsg_destroy(&g->request);
            free(g);
        }
    pthread_mutex_unlock(&s_lock);
    close(w->fd);
    free(w);
    *p = NULL;
}

int
xfer_waiting_queued(xfer_waiting_t *w, zframe_t *identity)
{
    size_t size;
    const void *id = s_identity(identity, &size);
    pthread_mutex_lock(&s_lock);
    s_receiver_t *r = size <= XFER_SERVE_IDENTITY_MAX ? s_slot(id, size, 0) : NULL;
    int queued = r && w->queues[s_index(r)].head != NULL;
    pthread_mutex_unlock(&s_lock);
    return queued;
}

static uint32_t
s_digest(zmsg_t *request)
{
    uint32_t h = 2166136261u ^ s_seed;
    for (zframe_t *f = zmsg_first(request); f; f = zmsg_next(request)) {
        size_t size = zframe_size(f);
        const unsigned char *p = zframe_data(f);
        for (size_t i = 0; i < size; i++)
            h = (h ^ p[i]) * 16777619u;
        h = (h ^ (uint32_t) size) * 16777619u;
    }
    return h;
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

//  The GET of the slot equal to request that waits here, or NULL.
static s_get_t *
s_waiting_equal(xfer_waiting_t *w, zmsg_t *request, int slot, uint32_t digest)
{
    for (s_get_t *g = w->by_digest[digest % S_GET_BUCKETS]; g; g = g->same)
        if (g->digest == digest && g->slot == slot && s_msg_eq(g->request, request))
            return g;
    return NULL;
}

int
xfer_waiting_add(xfer_waiting_t *w, zframe_t *identity, zmsg_t **request, uint32_t need, int first)
{
    size_t size;
    const void *id = s_identity(identity, &size);
    size_t heap = xfer_request_heap(*request);
    s_get_t *g = (s_get_t *) calloc(1, sizeof(*g));
    if (!g || size > XFER_SERVE_IDENTITY_MAX) {
        free(g);
        return -1;
    }
    uint32_t digest = s_digest(*request);
    pthread_mutex_lock(&s_lock);
    s_receiver_t *r = s_slot(id, size, 1);
    if (r && !first && s_waiting_equal(w, *request, s_index(r), digest)) {
        pthread_mutex_unlock(&s_lock);
        free(g);
        zmsg_destroy(request);
        return 0;
    }
    int kept = r && r->waiting < XFER_SERVE_WAITING_RECEIVER
            && r->waiting_heap + heap <= XFER_SERVE_WAITING_RECEIVER_HEAP
            && s_waiting < XFER_SERVE_WAITING_MAX && s_waiting_heap + heap <= XFER_SERVE_WAITING_HEAP;
    if (kept) {
        s_queue_t *q = &w->queues[s_index(r)];
        g->request = *request;
        g->need = need;
        g->heap = heap;
        g->digest = digest;
        g->slot = s_index(r);
        g->link = &w->by_digest[digest % S_GET_BUCKETS];
        g->same = *g->link;
        if (g->same)
            g->same->link = &g->same;
        *g->link = g;
        *request = NULL;
        if (!q->head) {
            q->head = q->tail = g;
            r->users++;
            q->key = r->held;
            s_ready_add(w, q);
        }
        else if (first) {
            g->next = q->head;
            q->head = g;
        }
        else {
            q->tail->next = g;
            q->tail = g;
        }
        w->gets++;
        r->waiting++;
        r->waiting_heap += heap;
        s_waiting++;
        s_waiting_heap += heap;
    }
    else if (r)
        s_slot_leave(r);
    pthread_mutex_unlock(&s_lock);
    if (!kept)
        free(g);
    return kept ? 0 : -1;
}

void
xfer_waiting_woken(xfer_waiting_t *w)
{
    uint64_t count;
    //  Read first: a release after the read writes again.
    if (read(w->fd, &count, sizeof(count)) == -1 && errno != EAGAIN)
        LOGE("*** read of the wake-up of waiting GETs failed: %s", strerror(errno));
    pthread_mutex_lock(&s_lock);
    w->signaled = 0;
    for (int word = 0; word < XFER_SERVE_RECEIVERS / 32; word++) {
        uint32_t bits = w->released[word];
        w->released[word] = 0;
        for (; bits; bits &= bits - 1) {
            int slot = word * 32 + __builtin_ctz(bits);
            s_queue_t *q = &w->queues[slot];
            if (!q->head)
                continue;
            q->key = s_receivers[slot].held;
            if (q->at == S_NONE)
                s_ready_add(w, q);
            else
                s_ready_fix(w, q);
        }
    }
    pthread_mutex_unlock(&s_lock);
}

int
xfer_waiting_next(xfer_waiting_t *w, zframe_t **identity, zmsg_t **request)
{
    s_get_t *g = NULL;
    s_receiver_t *r = NULL;
    pthread_mutex_lock(&s_lock);
    while (!g && w->ready_count > 0) {
        s_queue_t *q = w->ready[0];
        r = &s_receivers[s_queue_slot(w, q)];
        size_t held;
        s_room_t room = s_room(r->held, q->head->need, &held);
        if (room == S_FULL_SHARED)
            break;              //  no room for the one that holds least
        if (room == S_FULL_OWN) {
            s_ready_remove(w, q);
            continue;
        }
        //  It will hold its chunk too: its place is set as if it did.
        q->key = r->held + q->head->need;
        s_ready_fix(w, q);
        g = s_queue_pop(w, q, r);
        *identity = zframe_new(r->identity, r->identity_size);
    }
    pthread_mutex_unlock(&s_lock);
    if (!g)
        return 0;
    *request = g->request;
    free(g);
    return 1;
}

void
xfer_waiting_held(size_t *gets, size_t *heap)
{
    pthread_mutex_lock(&s_lock);
    *gets = s_waiting;
    *heap = s_waiting_heap;
    pthread_mutex_unlock(&s_lock);
}
