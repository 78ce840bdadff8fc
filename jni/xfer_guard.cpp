// The bus-error guard of the chunk copies. A copy reads a share's mapping,
// and a file cut since it was mapped leaves pages that fault with SIGBUS:
// such a fault comes back to its copy, which then refuses the GET.
//
// The signal's action is one for the process, and the transfer threads of
// several engines copy at once: the guard goes in once, at the first
// engine's start, and the action it replaced comes back at the last one's
// stop. What a copy needs (its jump point and the pages it reads) is kept
// for the thread that copies.
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"
#include "torvo_util_private.h"

//  The action the guard replaced; written only while the guard is not in
//  place, before it goes in, so that the handler never runs without it.
static struct sigaction s_previous;
//  Engines counted since the guard went in, under s_lock.
static int s_engines;
static pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
//  1 while the guard is in place, and the errno of the last start that
//  could not put it there (both atomic).
static int s_in_place;
static int s_failure = EINVAL;
//  Copies armed in the process (atomic): while there are none, a fault is
//  handed on without a look at the copies.
static int s_armed;

//  The copies in progress, one a copying thread. The handler finds the
//  faulting thread's own by its thread id in this fixed table: it may run
//  on any thread of the process, and a read of thread-local storage there
//  may allocate (a library loaded by dlopen, emulated TLS on Android),
//  which no signal handler may do.
#define S_COPIES 64

typedef struct {
    pid_t tid;                  //  0 while free (atomic)
    uintptr_t from;             //  The pages of the mapping it reads
    uintptr_t length;
    sigjmp_buf jump;
} s_copy_t;

static s_copy_t s_copies[S_COPIES];

static pid_t
s_gettid(void)
{
    return (pid_t) syscall(SYS_gettid);
}

//  The calling thread's copy, or NULL.
static s_copy_t *
s_copy_of(pid_t tid)
{
    for (int i = 0; i < S_COPIES; i++)
        if (__atomic_load_n(&s_copies[i].tid, __ATOMIC_ACQUIRE) == tid)
            return &s_copies[i];
    return NULL;
}

static void
s_disarm(s_copy_t *copy)
{
    __atomic_store_n(&copy->tid, 0, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&s_armed, 1, __ATOMIC_ACQ_REL);
}

void
xfer_sigbus_handler(int signo, siginfo_t *info, void *context)
{
    //  Only a fault that the kernel raised (si_code > 0) for a page of the
    //  mapping that this thread is copying comes back to its copy. A bus
    //  error of any other thread, and a SIGBUS sent by kill or tgkill, are
    //  not ours to catch.
    if (info && info->si_code > 0 && __atomic_load_n(&s_armed, __ATOMIC_ACQUIRE) > 0) {
        s_copy_t *copy = s_copy_of(s_gettid());
        if (copy && (uintptr_t) info->si_addr - copy->from < copy->length) {
            //  The jump point is used up; the entry stays the thread's
            //  until its copy gives it back, so nobody's sigsetjmp writes
            //  over the jump point while it is read.
            copy->length = 0;
            siglongjmp(copy->jump, 1);
        }
    }
    torvo_sigbus_chain(&s_previous, signo, info, context);
}

static int
s_install(void)
{
    struct sigaction previous, guard;
    if (sigaction(SIGBUS, NULL, &previous) == -1)
        return -1;
    s_previous = previous;
    memset(&guard, 0, sizeof(guard));
    guard.sa_sigaction = xfer_sigbus_handler;
    //  The previous action runs from the guard's handler: with its mask,
    //  and on its stack, and calls that it lets go on still do.
    guard.sa_mask = previous.sa_mask;
    guard.sa_flags = SA_SIGINFO | (previous.sa_flags & (SA_ONSTACK | SA_RESTART));
    if (sigaction(SIGBUS, &guard, NULL) == -1)
        return -1;
    __atomic_store_n(&s_in_place, 1, __ATOMIC_RELEASE);
    return 0;
}

int
xfer_sigbus_guard_start(void)
{
    pthread_mutex_lock(&s_lock);
    int rc = s_engines > 0 ? 0 : s_install();
    if (rc == 0)
        s_engines++;
    else
        __atomic_store_n(&s_failure, errno, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&s_lock);
    return rc;
}

void
xfer_sigbus_guard_stop(void)
{
    pthread_mutex_lock(&s_lock);
    if (s_engines > 0 && --s_engines == 0) {
        __atomic_store_n(&s_in_place, 0, __ATOMIC_RELEASE);
        //  An action put in place over the guard since is not ours to undo.
        struct sigaction now;
        if (sigaction(SIGBUS, NULL, &now) == 0 && (now.sa_flags & SA_SIGINFO)
            && now.sa_sigaction == xfer_sigbus_handler
            && sigaction(SIGBUS, &s_previous, NULL) == -1)
            LOGF("*** Failed to restore signal handler: %s", strerror(errno));
    }
    pthread_mutex_unlock(&s_lock);
}

//  Takes a free entry of the table for the calling thread's copy of the
//  size bytes of the mapping at data; NULL when every entry is taken.
static s_copy_t *
s_arm(const char *data, size_t size)
{
    //  The mapping spans whole pages; a read of its last page past size
    //  faults as that page does.
    uintptr_t page = (uintptr_t) sysconf(_SC_PAGESIZE);
    pid_t tid = s_gettid();
    for (int i = 0; i < S_COPIES; i++) {
        pid_t none = 0;
        s_copy_t *copy = &s_copies[i];
        if (!__atomic_compare_exchange_n(&copy->tid, &none, tid, 0, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        //  No fault of this thread can come before the copy starts, and the
        //  handler of another thread passes an entry that is not its own.
        copy->from = (uintptr_t) data;
        copy->length = (size + page - 1) / page * page;
        __atomic_add_fetch(&s_armed, 1, __ATOMIC_ACQ_REL);
        return copy;
    }
    return NULL;
}

int
xfer_sigbus_guard_arm(const char *data, size_t size)
{
    return s_arm(data, size) ? 0 : -1;
}

void
xfer_sigbus_guard_disarm(void)
{
    s_copy_t *copy = s_copy_of(s_gettid());
    if (copy)
        s_disarm(copy);
}

int
xfer_copy_guarded(const torvo_mmap_t *mmap, uint32_t offset, uint32_t n, char *copy)
{
    if (!__atomic_load_n(&s_in_place, __ATOMIC_ACQUIRE)) {
        errno = __atomic_load_n(&s_failure, __ATOMIC_ACQUIRE);
        return -1;
    }
    s_copy_t *armed = s_arm(mmap->data, mmap->size);
    if (!armed) {
        errno = EBUSY;
        return -1;
    }
    if (sigsetjmp(armed->jump, 1) != 0) {
        s_disarm(armed);
        return 1;
    }
    memcpy(copy, mmap->data + offset, n);
    //  A file cut inside the chunk's last page leaves the rest of that
    //  page reading as zeros instead of faulting; and a cut during the
    //  copy is caught here too.
    int shrunk = xfer_share_shrunk(mmap, (uint64_t) offset + n);
    s_disarm(armed);
    return shrunk;
}
