// The heartbeat socket's set-up and the heartbeat as it leaves the node.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "node_private.h"
#include "support/descriptors.h"
#include "support/log_capture.h"

namespace {

// The port comes in host order and is converted here. Port 0 asks the kernel for a free one when
// the address is bound.
struct sockaddr_in ipv4(const char *text, int port)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

//  A loopback address of its own per run, so parallel tests that use port
//  9006 on loopback never meet.
std::string private_loopback()
{
    std::random_device random;
    return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(random() % 256)
         + "." + std::to_string(1 + random() % 250);
}

}  // namespace

TEST(UdpSetup, BindsTheBroadcastAddressOnThePortOfHeartbeats)
{
    std::string own = private_loopback();
    core_state_t core;
    memset(&core, 0, sizeof core);
    // The port is left at 0 on purpose: the check for HEARTBEAT_PORT below then shows that the
    // set-up chose the port itself.
    core.broadcast = ipv4(own.c_str(), 0);
    int fd = core_udp_setup(&core);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, core.udp_socket);

    struct sockaddr_in bound;
    socklen_t size = sizeof bound;
    ASSERT_EQ(0, getsockname(fd, (struct sockaddr *) &bound, &size));
    EXPECT_EQ(HEARTBEAT_PORT, ntohs(bound.sin_port));
    EXPECT_EQ(core.broadcast.sin_addr.s_addr, bound.sin_addr.s_addr);
    for (int option : { SO_REUSEADDR, SO_BROADCAST }) {
        int value = 0;
        socklen_t length = sizeof value;
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, option, &value, &length));
        EXPECT_EQ(1, value) << "option " << option;
    }
    //  A second node on the same host shares the port.
    core_state_t second = core;
    // The copy carries the same address, so this bind asks for exactly the address and port that
    // fd still holds, which Linux grants only when both sockets have set SO_REUSEADDR.
    int other = core_udp_setup(&second);
    EXPECT_GE(other, 0);

    //  Reads never block: nothing waiting is an error of its own.
    char byte;
    EXPECT_EQ(-1, recv(fd, &byte, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
    close(fd);
    if (other >= 0)
        close(other);
}

TEST(UdpSetup, FailedBindLeavesNoSocketAndNamesTheStep)
{
    core_state_t core;
    memset(&core, 0, sizeof core);
    // A value that is neither 0 nor -1, so the -1 expected below must have been written by the
    // failing call.
    core.udp_socket = 12345;
    //  Not an address of this host.
    core.broadcast = ipv4("192.0.2.77", 0);
    // The figure includes the directory's own entries and descriptor, so only the comparison of
    // two such counts means anything.
    int before = open_descriptors();
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, core_udp_setup(&core));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, core.udp_socket);
    EXPECT_EQ(std::string("bind: ") + strerror(EADDRNOTAVAIL) + "\n", err);
    EXPECT_EQ(before, open_descriptors());
}

TEST(Heartbeat, LeavesAsFiveBlankSeparatedFields)
{
    int listener = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address = ipv4("127.0.0.1", 0);
    ASSERT_EQ(0, bind(listener, (struct sockaddr *) &address, sizeof address));
    socklen_t size = sizeof address;
    // Reads back the port the kernel picked. The address then serves as the core's broadcast
    // target, so the heartbeat lands on this listener.
    getsockname(listener, (struct sockaddr *) &address, &size);

    core_state_t core;
    memset(&core, 0, sizeof core);
    core.udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
    core.broadcast = address;
    local_node_t node;
    memset(&node, 0, sizeof node);

    struct Case {
        const char *name;
        int pub_port;
        int checksum;
        const char *text;
    } cases[] = {
        { "GhIjKlMnOpQrC000", 49152, 100001, "02 GhIjKlMnOpQrC000 49152 100001 49153" },
        //  Ports below 10000 keep five digits; a name without prefix is short.
        { "04D2", 1234, 200003, "02 04D2 01234 200003 01235" },
        { "", 7, 1, "02  00007 1 00008" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        snprintf(node.name, sizeof node.name, "%s", c.name);
        node.pub_port = c.pub_port;
        // The pull port is the last field on the wire: a pub port of 49152 gives 49153 there.
        node.pull_port = c.pub_port + 1;
        node.checksum = c.checksum;
        core_send_heartbeat(&node, &core);
        char buffer[512];
        ssize_t got = recv(listener, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        // The string is built from the received length, so a terminating NUL sent along would make
        // the comparison fail.
        EXPECT_EQ(c.text, std::string(buffer, got));
    }
    // Fields of 2, 16, 5, 6 and 5 characters plus 4 blanks make 38.
    EXPECT_EQ(38u, strlen(cases[0].text));
    close(core.udp_socket);
    close(listener);
}

TEST(Heartbeat, FailedSendIsLoggedAndSurvived)
{
    core_state_t core;
    memset(&core, 0, sizeof core);
    // Zeroed memory would leave descriptor 0, which may well be open; -1 is sure to give EBADF.
    core.udp_socket = -1;
    core.broadcast = ipv4("0.0.0.0", HEARTBEAT_PORT);
    local_node_t node;
    memset(&node, 0, sizeof node);
    LogCapture log;
    core_send_heartbeat(&node, &core);
    // Compares the whole log, so a second line would fail the test too.
    EXPECT_EQ(log_line('E', std::string("sendto failed: ") + strerror(EBADF)), log.text());
}
