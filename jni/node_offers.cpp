// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

void file_offer_destroy(void *item) {}
void node_recv_file_offer(local_node_t *node, mesh_msg_t *msg) {}
int node_cmd_file_ok(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
int node_cmd_file_ko(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
