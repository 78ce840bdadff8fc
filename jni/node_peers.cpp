// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

void peer_destroy(void *item) {}
int peer_liveness_cb(const char *key, void *item, void *node) { return 0; }
int node_cmd_discover(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
int node_cmd_undiscover(local_node_t *node, core_state_t *core, zmsg_t *msg) { return 0; }
