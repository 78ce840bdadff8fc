// Multi-part messages as lists of byte strings, for tests that feed the
// node's steps and read back what they send.
#ifndef TORVO_TEST_FRAMES_H
#define TORVO_TEST_FRAMES_H

#include <string>
#include <vector>

#include "czmq_compat.h"

using Frames = std::vector<std::string>;

//  A new message of the frames, bytes as they are.
inline zmsg_t *message_of(const Frames &frames)
{
    zmsg_t *msg = zmsg_new();
    for (const std::string &frame : frames)
        zmsg_addmem(msg, frame.data(), frame.size());
    return msg;
}

//  The frames of a message, which stays the caller's.
inline Frames frames_in(zmsg_t *msg)
{
    Frames out;
    for (zframe_t *f = msg ? zmsg_first(msg) : NULL; f; f = zmsg_next(msg))
        out.emplace_back((const char *) zframe_data(f), zframe_size(f));
    return out;
}

#endif
