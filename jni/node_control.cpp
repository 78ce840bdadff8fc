// Placeholder until this concern is built: input is dropped.
#include "node_private.h"

void node_send_halt(local_node_t *node) {}
