// Fuzz input as a multi-part message: the bytes are cut into frames at each
// 0xff byte, so frames may hold any other byte, zeros included.
#ifndef TORVO_FUZZ_FRAMES_H
#define TORVO_FUZZ_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include "czmq_compat.h"

static inline zmsg_t *
fuzz_frames(const uint8_t *data, size_t size)
{
    zmsg_t *msg = zmsg_new();
    size_t start = 0;
    for (size_t i = 0; i <= size; i++)
        if (i == size || data[i] == 0xff) {
            zmsg_addmem(msg, data + start, i - start);
            start = i + 1;
        }
    return msg;
}

#endif
