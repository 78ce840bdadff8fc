// Node messages from any peer: the split into a mesh_msg_t. The input is
// cut into frames at each 0xff byte (so frames may hold any other byte,
// zeros included); a split record must hold exactly the frames after the
// type, and a drop must leave nothing behind.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_frames.h"
#include "node_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zmsg_t *msg = fuzz_frames(data, size);
    size_t frames = zmsg_size(msg);
    int topic = zmsg_first(msg) && zframe_size(zmsg_first(msg)) > 0
             && *(const char *) zframe_data(zmsg_first(msg)) == '@';

    mesh_msg_t *out = NULL;
    int rc = mesh_msg_split(msg, &out);
    size_t header = topic ? 5 : 4;
    if (rc == 0) {
        if (!out || frames < header || zmsg_size(out->payload) != frames - header)
            abort();
        if (out->internal != (strncmp(out->type, INTERNAL_TYPE, INTERNAL_TYPE_LEN) == 0))
            abort();
        if (out->kind < KIND_OTHER || out->kind > KIND_FILE)
            abort();
        mesh_msg_destroy(&out);
    }
    else
    if (out || frames >= header)
        abort();
    return 0;
}
