// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

void node_deliver_data(local_node_t *node, mesh_msg_t *msg) {}
