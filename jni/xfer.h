// The file-transfer engine: a thread of its own, reached only through the
// PAIR pipe that transfer_thread_new returns.
#ifndef TORVO_XFER_H
#define TORVO_XFER_H

#include "czmq_compat.h"
#include "torvo_util.h"

#ifdef __cplusplus
extern "C" {
#endif

//  One local requester of a share: the offer it came from.
typedef struct _file_transfer_properties_t {
    char *exchange_id;          //  The application's id of this offer
    char *type;                 //  Type text of the offer
    char *node;                 //  Node offered to, "" for the whole channel
    char *channel;              //  Channel of the offer
} file_transfer_properties_t;

//  Starts the transfer thread in ctx; returns the core's end of the pipe,
//  NULL when the thread cannot be forked. The first message on the pipe is
//  "START" with the transfer port, or "FAIL".
TORVO_EXPORT void *transfer_thread_new(zctx_t *ctx);

//  Copies the four texts into a new record; note the argument order, which
//  is not that of the fields. Never returns NULL: out of memory aborts.
TORVO_EXPORT file_transfer_properties_t *file_transfer_properties_new(
    const char *node, const char *channel, const char *exchange_id, const char *type);

//  Frees the record *props and its texts. The caller's pointer is left as
//  it is and must not be used again.
TORVO_EXPORT void file_transfer_properties_destroy(file_transfer_properties_t **props);

#ifdef __cplusplus
}
#endif

#endif
