// The file-transfer engine: a thread of its own, reached only through the
// PAIR pipe that transfer_thread_new returns.
#ifndef TORVO_XFER_H
#define TORVO_XFER_H

#include "czmq_compat.h"
#include "torvo_util.h"

#ifdef __cplusplus
extern "C" {
#endif

//  One local requester of a share.
typedef struct _file_transfer_properties_t {
    char *exchange_id;
    char *type;
    char *node;
    char *channel;
} file_transfer_properties_t;

//  Starts the transfer thread in ctx; returns the core's end of the pipe,
//  NULL when the thread cannot be forked.
TORVO_EXPORT void *transfer_thread_new(zctx_t *ctx);

TORVO_EXPORT file_transfer_properties_t *file_transfer_properties_new(
    const char *exchange_id, const char *type, const char *node, const char *channel);
TORVO_EXPORT void file_transfer_properties_destroy(file_transfer_properties_t **self_p);

#ifdef __cplusplus
}
#endif

#endif
