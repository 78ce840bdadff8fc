// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

int node_cmd_join(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
int node_cmd_leave(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
int node_cmd_connected_users(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
