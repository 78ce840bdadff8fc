// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

int core_handle_transfer_event(local_node_t *node, core_state_t *core, zmsg_t *msg) { zmsg_destroy(&msg); return 0; }
