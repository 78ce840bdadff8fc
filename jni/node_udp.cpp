// The heartbeat socket and the sending side of discovery: one broadcast
// datagram per timer tick, from port 9006 to the interface's broadcast
// address, port 9006.
#include "node_private.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

//  The first step that fails names itself on standard error; the node
//  then runs without heartbeats (udp_socket -1).
int core_udp_setup(core_state_t *core)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    const char *failed = NULL;
    struct sockaddr_in address = core->broadcast;
    address.sin_family = AF_INET;
    address.sin_port = htons(HEARTBEAT_PORT);
    char probe;

    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        failed = "Reusing ADDR failed";
    else
    if (bind(fd, (struct sockaddr *) &address, sizeof address) < 0)
        failed = "bind";
    else
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
        failed = "setsockopt";
    else
    if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno != EAGAIN)
        failed = "recvfrom would not block";

    if (failed) {
        perror(failed);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    core->udp_socket = fd;
    return fd;
}

void core_send_heartbeat(local_node_t *node, core_state_t *core)
{
    char beat[255];
    int length = snprintf(beat, sizeof beat, "%s %s %05d %d %05d", HEARTBEAT_VERSION,
                          node->name, node->pub_port, node->checksum, node->pull_port);
    if (length >= (int) sizeof beat)
        length = sizeof beat - 1;
    struct sockaddr_in *to = &core->broadcast;
    if (sendto(core->udp_socket, beat, length, 0, (struct sockaddr *) to, sizeof *to) < 0)
        LOGE("sendto failed: %s", strerror(errno));
}
