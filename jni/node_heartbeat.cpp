// Placeholder until this concern is built: input is dropped.
#include "node_private.h"
#include <sys/socket.h>

int core_recv_heartbeat(local_node_t *node, core_state_t *core, int64_t now) { char buf[512]; recv(core->udp_socket, buf, sizeof buf, MSG_DONTWAIT); return -1; }
