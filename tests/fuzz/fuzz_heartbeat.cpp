// Heartbeat datagrams from anyone on the LAN: the split and checks the node
// runs, then the restart test against a stored version taken from the same
// input. Every text the parser fills must end inside its buffer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "node_private.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("TORVO_LOG_LEVEL", "S", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    discovery_t out;
    memset(&out, 0x7f, sizeof out);
    if (heartbeat_parse((const char *) data, size, &out, 15000) != 0)
        return 0;
    if (memchr(out.name, 0, sizeof out.name) == NULL
    ||  memchr(out.checksum, 0, sizeof out.checksum) == NULL)
        abort();
    if (out.pub_port < 0 || out.pull_port < 0 || out.monitor != 1)
        abort();
    //  a stored version as a peer would have it: the input's tail as text
    size_t half = size / 2;
    char *stored = (char *) malloc(size - half + 1);
    memcpy(stored, data + half, size - half);
    stored[size - half] = 0;
    heartbeat_is_restart(out.checksum, stored);
    free(stored);
    return 0;
}
