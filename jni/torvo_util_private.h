// Internals of the helpers that the unit tests reach: the stat call that
// torvo_stat makes (so a test can make a file look busy) and the pure
// computation behind torvo_random_port.
#ifndef TORVO_UTIL_PRIVATE_H
#define TORVO_UTIL_PRIVATE_H

#include <signal.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

//  Same contract as stat(2).
typedef int (torvo_stat_call_t)(const char *path, struct stat *st);

//  Replaces the call torvo_stat makes; NULL restores stat(2). For tests
//  only: set it while no other thread is inside torvo_stat.
void torvo_util_set_stat_call(torvo_stat_call_t *call);

//  The port that torvo_random_port gives for the draw r (0 <= r < 2^31).
int torvo_port_of_draw(long r);

//  Hands a SIGBUS that a handler of ours does not take to the action that
//  handler replaced. A default or ignored action is put back: a fault then
//  strikes again as the instruction is retried, a sent signal is sent
//  again. Safe in a signal handler.
void torvo_sigbus_chain(const struct sigaction *previous, int signo, siginfo_t *info,
                        void *context);

#ifdef __cplusplus
}
#endif

#endif
