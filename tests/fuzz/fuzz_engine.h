// The transfer pipe of an engine driven without its thread, as the fuzz
// targets of the engine use it: a context with linger 0 (as the transfer
// thread's own) and two PAIR ends without a high-water mark, the core's
// bound and the engine's connected on an in-process endpoint.
#ifndef TORVO_FUZZ_ENGINE_H
#define TORVO_FUZZ_ENGINE_H

#include <stdlib.h>

#include "czmq_compat.h"

static inline zctx_t *
fuzz_engine_pipe(const char *endpoint, void **core, void **pipe)
{
    zctx_t *ctx = zctx_new();
    if (!ctx)
        abort();
    zctx_set_linger(ctx, 0);
    *core = zsocket_new(ctx, ZMQ_PAIR);
    *pipe = zsocket_new(ctx, ZMQ_PAIR);
    zsocket_set_hwm(*core, 0);
    zsocket_set_hwm(*pipe, 0);
    if (zsocket_bind(*core, "%s", endpoint) == -1 || zsocket_connect(*pipe, "%s", endpoint) != 0)
        abort();
    return ctx;
}

#endif
