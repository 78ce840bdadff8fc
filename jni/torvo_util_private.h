// Internals of the helpers that the unit tests reach: the stat call that
// torvo_stat makes (so a test can make a file look busy), a hook into the
// hashing of a shared file (so a test can change the file meanwhile) and
// the pure computation behind torvo_random_port.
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

//  Called while torvo_prepare_file_share hashes a file, after every block
//  read, with the bytes hashed so far; NULL (the default) calls nothing.
//  For tests only: a file that changes while it is hashed.
typedef void (torvo_hash_hook_t)(const char *path, unsigned int hashed);
void torvo_util_set_hash_hook(torvo_hash_hook_t *hook);

//  The hash text "CRC32:%lX" of a CRC-32, or NULL when it cannot be made.
char *torvo_crc_text(unsigned long crc);

//  The port that torvo_random_port gives for the draw r (0 <= r < 2^31).
int torvo_port_of_draw(long r);

//  Hands a SIGBUS that a handler of ours does not take to the action that
//  handler replaced. A default action, or an ignored one for a fault, is
//  put back: a fault then strikes again as the instruction is retried, a
//  sent signal is sent again. An ignored signal that was sent is dropped.
//  Safe in a signal handler.
void torvo_sigbus_chain(const struct sigaction *previous, int signo, siginfo_t *info,
                        void *context);

#ifdef __cplusplus
}
#endif

#endif
