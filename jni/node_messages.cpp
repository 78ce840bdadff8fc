// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

int core_recv_node_msg(local_node_t *node, core_state_t *core, zmsg_t *msg, int64_t now) { zmsg_destroy(&msg); return 0; }
void mesh_msg_destroy(mesh_msg_t **self_p) {}
int node_cmd_channel(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
int node_cmd_direct(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
