// A UDP socket on the loopback address, for tests that hand datagrams to
// the node's heartbeat step.
#ifndef TORVO_TEST_UDP_LOOPBACK_H
#define TORVO_TEST_UDP_LOOPBACK_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

//  A new socket bound to 127.0.0.1 on a port of the system's choice, whose
//  address *bound receives; -1 when it cannot be made.
inline int udp_loopback_socket(struct sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(bound, 0, sizeof *bound);
    bound->sin_family = AF_INET;
    bound->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *bound;
    if (fd < 0 || bind(fd, (struct sockaddr *) bound, sizeof *bound) != 0
    ||  getsockname(fd, (struct sockaddr *) bound, &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

#endif
