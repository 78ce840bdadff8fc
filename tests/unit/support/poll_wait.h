// Whether a thread of this process waits in poll(), as a blocking send of
// libzmq does: a test that must act while the send waits can see it.
#ifndef TORVO_TEST_POLL_WAIT_H
#define TORVO_TEST_POLL_WAIT_H

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

inline bool waits_in_poll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr))
        return false;
#ifdef SYS_poll
    if (nr == SYS_poll)
        return true;
#endif
    return nr == SYS_ppoll;
}

#endif
