// The mesh inside one process, without a JVM: a node record with real
// sockets, peers whose PULL ends are sockets of the test, and messages fed
// to the same steps the core loop calls. What the node sends is read back
// frame by frame; what it tells Java is left to the node tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "node_private.h"
#include "support/descriptors.h"
#include "support/engine_harness.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/udp_loopback.h"

namespace {

const char *const kOwn = "OWNNODE00000C000";

//  The frames of a received message, which is released.
Frames frames_of(zmsg_t *msg)
{
    Frames out = frames_in(msg);
    zmsg_destroy(&msg);
    return out;
}

//  The type frame of control message number seq.
std::string control_type(int seq)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s%5d", INTERNAL_TYPE, seq);
    return buf;
}

//  A control message as a peer would send it to the node.
Frames control_from(const std::string &sender, const Frames &command)
{
    Frames out = { std::string("@") + kOwn, CONTROL_CHANNEL, sender, "DATA", control_type(7) };
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

class MeshTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = zctx_new();
        ASSERT_NE(ctx, nullptr);
        memset(&node, 0, sizeof node);
        memset(&core, 0, sizeof core);
        core.ctx = ctx;
        core.udp_socket = -1;
        strcpy(node.name, kOwn);
        node.address = strdup("127.0.0.1");
        node.pub_port = 50000;
        node.pull_port = 50001;
        node.checksum = 100001;
        node.use_udp_discovery = 1;
        node.use_node_expiry = 1;
        node.liveness_timeout = 15000;
        peer_table_new(&node);
        node.channels = zhash_new();
        zhash_insert(node.channels, CONTROL_CHANNEL, (void *) "exists");
        node.sub = zsocket_new(ctx, ZMQ_SUB);
        //  PUB stands in as a PAIR whose other end the test reads
        char endpoint[64];
        snprintf(endpoint, sizeof endpoint, "inproc://mesh-pub-%p", (void *) this);
        pub_reader = zsocket_new(ctx, ZMQ_PAIR);
        zsocket_bind(pub_reader, "%s", endpoint);
        node.pub = zsocket_new(ctx, ZMQ_PAIR);
        zsocket_connect(node.pub, "%s", endpoint);
    }

    //  A socket left open or a message that lingers would hold zctx_destroy
    //  forever: the end runs on a thread of its own, and one that does not
    //  come within 10 s fails the test instead of hanging the program.
    void TearDown() override
    {
        peer_table_destroy(&node);
        zhash_destroy(&node.channels);
        free(node.address);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        zctx_t *ending = ctx;
        ctx = nullptr;
        std::thread([ending, ended]() mutable { zctx_destroy(&ending); *ended = true; }).detach();
        for (int waited = 0; !*ended && waited < 10000; waited += 10)
            usleep(10 * 1000);
        EXPECT_TRUE(*ended) << "the context did not end: a socket or a queued message held it";
    }

    //  A PULL socket standing for a peer's; returns its port.
    int peer_pull(void **reader)
    {
        *reader = zsocket_new(ctx, ZMQ_PULL);
        return zsocket_bind(*reader, "tcp://127.0.0.1:*");
    }

    peer_t *add_peer(const char *name, int pull_port)
    {
        discovery_t d;
        memset(&d, 0, sizeof d);
        strcpy(d.address, "127.0.0.1");
        snprintf(d.name, sizeof d.name, "%s", name);
        d.pub_port = 40000;
        d.pull_port = pull_port;
        d.monitor = 1;
        return peer_new(&node, ctx, &d, node.sub);
    }

    //  A peer with a PUSH socket to a PULL of the test, its first
    //  CHANNEL_LIST already read.
    peer_t *add_pushed_peer(const char *name, void **reader)
    {
        peer_t *peer = add_peer(name, peer_pull(reader));
        Frames first = read(*reader);
        EXPECT_EQ(first.back(), "CHANNEL_LIST");
        return peer;
    }

    //  The next message on a socket, or nothing within wait_ms.
    static Frames read(void *reader, int wait_ms = 1000)
    {
        zmq_pollitem_t item = { reader, 0, ZMQ_POLLIN, 0 };
        if (zmq_poll(&item, 1, wait_ms) <= 0)
            return {};
        return frames_of(zmsg_recv(reader));
    }

    int feed(const Frames &frames, int64_t now = 0)
    {
        return core_recv_node_msg(&node, &core, message_of(frames), now ? now : zclock_time());
    }

    peer_t *peer(const char *name) { return (peer_t *) zhash_lookup(node.peers, name); }

    zctx_t *ctx = nullptr;
    local_node_t node;
    core_state_t core;
    void *pub_reader = nullptr;
};

//  Frames of a control message the node sent: the header checked, the
//  command and its arguments returned.
Frames control_args(const Frames &msg, const std::string &target, int seq)
{
    size_t skip = target.empty() ? 0 : 1;
    EXPECT_GE(msg.size(), 5 + skip);
    if (msg.size() < 5 + skip)
        return {};
    if (!target.empty()) {
        EXPECT_EQ(msg[0], "@" + target);
    }
    EXPECT_EQ(msg[skip + 0], CONTROL_CHANNEL);
    EXPECT_EQ(msg[skip + 1], kOwn);
    EXPECT_EQ(msg[skip + 2], "DATA");
    EXPECT_EQ(msg[skip + 3], control_type(seq));
    return Frames(msg.begin() + skip + 4, msg.end());
}

//  ------------------------------------------------------------------ framing

TEST_F(MeshTest, ControlMessagesCarryTheNextSequenceNumber)
{
    const int rows[] = { 6, 99998, 99999 };
    for (int before : rows) {
        SCOPED_TRACE(before);
        internal_seq = before;
        node_send_halt(&node);
        Frames halt = read(pub_reader);
        EXPECT_EQ(control_args(halt, "", before + 1), Frames{ "HALT" });
        EXPECT_EQ(internal_seq, before + 1);
    }
    EXPECT_EQ(control_type(7), "application/nimra-internal    7");
    EXPECT_EQ(control_type(100000), "application/nimra-internal100000");
}

//  ------------------------------------------------------------------ peers

TEST_F(MeshTest, NewPeerIsAskedForItsChannelsOnItsPush)
{
    void *pull;
    int seq = internal_seq;
    peer_t *p = add_peer("PEERA", peer_pull(&pull));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->push, nullptr);
    EXPECT_STREQ(p->checksum, "-1");
    EXPECT_EQ(control_args(read(pull), "PEERA", seq + 1), Frames{ "CHANNEL_LIST" });

    //  without a PULL port: no PUSH socket and no request at all
    peer_t *q = add_peer("PEERB", 0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->push, nullptr);
    EXPECT_TRUE(read(pub_reader, 200).empty());
    EXPECT_EQ(zhash_size(node.peers), 2u);
}

TEST_F(MeshTest, ChannelRequestsAreSpacedThenThePeerIsLost)
{
    void *pull;
    peer_t *p = add_pushed_peer("PEERA", &pull);
    int64_t t = p->last_request;

    //  equal texts and requests 2000 ms apart or less ask nothing
    peer_check_version(&node, p, "-1", t + 5000);
    peer_check_version(&node, p, "100003", t + 2000);
    EXPECT_TRUE(read(pull, 200).empty());
    EXPECT_EQ(p->requests, 0);
    EXPECT_EQ(p->last_seen, t + 2000);

    for (int i = 1; i <= 6; i++) {
        SCOPED_TRACE(i);
        t += 2001;
        peer_check_version(&node, p, "100003", t);
        EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");
        EXPECT_EQ(p->requests, i);
        EXPECT_EQ(p->last_request, t);
    }
    std::string log = logged_by([&] { peer_check_version(&node, p, "100003", t + 2001); });
    EXPECT_NE(log.find("Node PEERA not responding to channel list request"), std::string::npos);
    EXPECT_EQ(p->lost, 1);
    EXPECT_EQ(p->push, nullptr);
    EXPECT_TRUE(read(pull, 200).empty());

    //  any accepted message brings it back with a new PUSH and a request
    //  that is not counted
    int64_t before = p->last_request;
    EXPECT_EQ(feed({ CONTROL_CHANNEL, "PEERA", "DATA", "text/plain", "x" }), 0);
    EXPECT_EQ(p->lost, 0);
    EXPECT_EQ(p->requests, 0);
    EXPECT_NE(p->push, nullptr);
    EXPECT_EQ(p->last_request, before);
    EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");
}

TEST_F(MeshTest, LostPeerComesBackWithItsNextHeartbeatVersion)
{
    void *pull;
    peer_t *p = add_pushed_peer("PEERA", &pull);
    p->lost = 1;
    zsocket_destroy(ctx, p->push);
    p->push = NULL;
    peer_check_version(&node, p, "100003", p->last_request + 10000);
    EXPECT_EQ(p->lost, 0);
    EXPECT_NE(p->push, nullptr);
    EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");
    EXPECT_TRUE(read(pull, 200).empty()) << "a reappearance asks once";
}

TEST_F(MeshTest, LivenessProbesOnceThenExpires)
{
    void *pull;
    peer_t *p = add_pushed_peer("PEERA", &pull);
    peer_t *q = add_peer("PEERB", 0);

    p->last_seen = q->last_seen = zclock_time() - 4900;
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    EXPECT_TRUE(read(pull, 200).empty());
    EXPECT_TRUE(read(pub_reader, 200).empty());

    p->last_seen = q->last_seen = zclock_time() - 5100;
    int seq = internal_seq;
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    //  on PUSH the version alone, on PUB with the own PULL port
    Frames on_push = read(pull), on_pub = read(pub_reader);
    ASSERT_FALSE(on_push.empty());
    ASSERT_FALSE(on_pub.empty());
    EXPECT_EQ(on_push[0], "@PEERA");
    EXPECT_EQ(on_pub[0], "@PEERB");
    EXPECT_EQ(Frames(on_push.end() - 2, on_push.end()), (Frames{ "BEACON", "100001" }));
    EXPECT_EQ(Frames(on_pub.end() - 2, on_pub.end()), (Frames{ "BEACON", "100001 50001" }));
    EXPECT_EQ(internal_seq, seq + 2);
    EXPECT_EQ(p->beacon_pending, 1);

    //  one probe per BEACON_RESP
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    EXPECT_TRUE(read(pull, 200).empty());
    feed(control_from("PEERA", { "BEACON_RESP" }), p->last_seen);
    EXPECT_EQ(p->beacon_pending, 0);

    p->last_seen = zclock_time() - 15100;
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    EXPECT_EQ(peer("PEERA"), nullptr);
    EXPECT_NE(peer("PEERB"), nullptr);
}

TEST_F(MeshTest, UnwatchedPeersNeitherProbedNorExpired)
{
    peer_t *p = add_peer("PEERA", 0);
    p->monitor = 0;
    node.use_node_expiry = 0;
    p->last_seen = zclock_time() - 60000;
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    EXPECT_NE(peer("PEERA"), nullptr);
    EXPECT_TRUE(read(pub_reader, 200).empty());

    p->monitor = 1;                 //  watched even with expiry off
    zhash_foreach(node.peers, peer_liveness_cb, &node);
    EXPECT_EQ(peer("PEERA"), nullptr);
}

//  ------------------------------------------------------------------ control

TEST_F(MeshTest, ChannelListIsAnsweredInTheFormOfItsSocket)
{
    void *pull;
    add_pushed_peer("PEERA", &pull);
    add_peer("PEERB", 0);
    zhash_insert(node.channels, "chat", (void *) "exists");

    struct Row { const char *peer; void *reader; const char *version; };
    const Row rows[] = { { "PEERA", pull, "100001" }, { "PEERB", pub_reader, "100001 50001" } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.peer);
        int seq = internal_seq;
        feed(control_from(row.peer, { "CHANNEL_LIST" }));
        Frames args = control_args(read(row.reader), row.peer, seq + 1);
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[0], "CHANNEL_LIST_RESP");
        EXPECT_EQ(args[1], row.version);
        Frames channels(args.begin() + 2, args.end());
        std::sort(channels.begin(), channels.end());
        EXPECT_EQ(channels, (Frames{ CONTROL_CHANNEL, "chat" }));
    }
}

//  The type alone makes a control command: the kind frame and the joined
//  channel it came on do not matter.
TEST_F(MeshTest, ControlCommandsGoByTheirTypeWhateverTheKind)
{
    add_peer("PEERA", 0);
    zhash_insert(node.channels, "chat", (void *) "exists");
    struct Row { const char *channel, *kind; };
    const Row rows[] = { { CONTROL_CHANNEL, "FILE" }, { CONTROL_CHANNEL, "ODD" }, { "chat", "DATA" } };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.channel) + " " + row.kind);
        std::string log = logged_by([&] {
            feed({ "@" + std::string(kOwn), row.channel, "PEERA", row.kind, control_type(7), "CHANNEL_LIST" });
        });
        EXPECT_EQ(log.find("Received unknown message type"), std::string::npos) << log;
        Frames answer = read(pub_reader);
        ASSERT_GE(answer.size(), 6u);
        EXPECT_EQ(answer[5], "CHANNEL_LIST_RESP");
    }
}

TEST_F(MeshTest, CommandsFromUnknownNodesAreNotHandled)
{
    add_peer("PEERA", 0);
    const char *rows[] = { "CHANNEL_LIST", "BEACON", "BEACON_RESP", "HALT" };
    for (const char *command : rows) {
        SCOPED_TRACE(command);
        std::string log = logged_by([&] { EXPECT_EQ(feed(control_from("STRANGER", { command, "100001" })), 0); });
        EXPECT_NE(log.find(std::string("Handling internal command ") + command
                           + " from STRANGER [    7]"), std::string::npos) << log;
        EXPECT_EQ(log.find(std::string("Handling internal command ") + command
                           + " from STRANGER\n"), std::string::npos) << log;
        EXPECT_TRUE(read(pub_reader, 100).empty());
    }
    EXPECT_EQ(zhash_size(node.peers), 1u);
}

TEST_F(MeshTest, ChannelListResponses)
{
    peer_t *p = add_peer("PEERA", 0);
    p->requests = 3;
    feed(control_from("PEERA", { "CHANNEL_LIST_RESP", "100004", "Nimra", "chat", "chat" }));
    EXPECT_STREQ(p->checksum, "100004");
    EXPECT_EQ(zhash_size(p->channels), 2u);
    EXPECT_EQ(p->requests, 0);
    //  common set: local channels the peer lists
    EXPECT_EQ(zhash_size(p->common_channels), 1u);
    EXPECT_NE(zhash_lookup(p->common_channels, CONTROL_CHANNEL), nullptr);

    p->requests = 2;
    std::string log = logged_by([&] { feed(control_from("PEERA", { "CHANNEL_LIST_RESP", "100004", "other" })); });
    EXPECT_NE(log.find("Got spurious reply for channel request"), std::string::npos);
    EXPECT_EQ(p->requests, 2);
    EXPECT_EQ(zhash_size(p->channels), 2u);

    //  the same version with a port is another text; a list of none empties
    feed(control_from("PEERA", { "CHANNEL_LIST_RESP", "100004 40001" }));
    EXPECT_STREQ(p->checksum, "100004 40001");
    EXPECT_EQ(zhash_size(p->channels), 0u);
    EXPECT_EQ(zhash_size(p->common_channels), 0u);

    //  without a version text nothing changes
    feed(control_from("PEERA", { "CHANNEL_LIST_RESP" }));
    EXPECT_STREQ(p->checksum, "100004 40001");
}

TEST_F(MeshTest, BeaconIsAnsweredAndChecksTheVersion)
{
    void *pull;
    peer_t *p = add_pushed_peer("PEERA", &pull);
    p->last_request -= 3000;        //  a request is due
    feed(control_from("PEERA", { "BEACON", "100002" }));
    Frames request = read(pull), answer = read(pull);
    EXPECT_EQ(request.back(), "CHANNEL_LIST");
    EXPECT_EQ(Frames(answer.end() - 2, answer.end()), (Frames{ "BEACON_RESP", "100001" }));
    EXPECT_EQ(p->requests, 1);

    //  no version: answered all the same
    feed(control_from("PEERA", { "BEACON" }));
    EXPECT_EQ(read(pull).back(), "100001");
    EXPECT_EQ(p->requests, 1);

    //  the seventh request due marks it lost; the answer then goes on PUB
    p->requests = 6;
    p->last_request -= 3000;
    feed(control_from("PEERA", { "BEACON", "100002" }));
    EXPECT_EQ(p->lost, 1);
    Frames on_pub = read(pub_reader);
    ASSERT_FALSE(on_pub.empty());
    EXPECT_EQ(on_pub[0], "@PEERA");
    EXPECT_EQ(Frames(on_pub.end() - 2, on_pub.end()), (Frames{ "BEACON_RESP", "100001 50001" }));
}

TEST_F(MeshTest, HaltRemovesTheSender)
{
    void *pull;
    add_pushed_peer("PEERA", &pull);
    add_peer("PEERB", 0);
    feed(control_from("PEERA", { "HALT" }));
    EXPECT_EQ(peer("PEERA"), nullptr);
    EXPECT_NE(peer("PEERB"), nullptr);
}

TEST_F(MeshTest, DiscoverControlMessages)
{
    add_peer("PEERA", 0);
    struct Row {
        const char *what;
        Frames args;                //  after the word DISCOVER
        const char *made;           //  name of the record made, or NULL
        int pull_port;
        const char *log;
    };
    const Row rows[] = {
        { "names a third node", { "THIRD", "127.0.0.2", "41000", "41001" }, "THIRD", 41001,
          "Found new peer at 127.0.0.2 (THIRD) PUB=41000 PULL=41001" },
        { "PULL port not a number", { "NOPULL", "127.0.0.3", "41000", "x" }, "NOPULL", 0,
          "Found new peer at 127.0.0.3 (NOPULL)" },
        { "too few frames", { "X", "127.0.0.4", "41000" }, NULL, 0,
          "Received invalid discovery message from STRANGER" },
        { "names this node", { kOwn, "127.0.0.5", "41000", "41001" }, NULL, 0,
          "Received a request to discover myself" },
        { "names a known node", { "PEERA", "127.0.0.6", "41000", "41001" }, NULL, 0,
          "Received a discovery message from already known peer STRANGER" },
        { "host name", { "BADADDR1", "evil.example", "41000", "41001" }, NULL, 0, "Refusing discovery" },
        { "address with a path", { "BADADDR2", "127.0.0.1/x", "41000", "41001" }, NULL, 0,
          "Refusing discovery" },
        { "short address form", { "BADADDR3", "127.1", "41000", "41001" }, NULL, 0, "Refusing discovery" },
        { "address cut to 15 would change it", { "BADADDR4", "127.0.0.1:41000:9", "41000", "41001" },
          NULL, 0, "Refusing discovery" },
        { "PUB port 0", { "BADPORT1", "127.0.0.7", "0", "41001" }, NULL, 0, "Refusing discovery" },
        { "PUB port too big", { "BADPORT2", "127.0.0.7", "65536", "41001" }, NULL, 0, "Refusing discovery" },
        { "PULL port too big", { "BADPORT3", "127.0.0.7", "41000", "99999999999" }, NULL, 0,
          "Refusing discovery" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Frames command = { "DISCOVER" };
        command.insert(command.end(), row.args.begin(), row.args.end());
        size_t before = zhash_size(node.peers);
        std::string log = logged_by([&] { feed(control_from("STRANGER", command)); });
        EXPECT_NE(log.find(row.log), std::string::npos) << log;
        if (row.made) {
            peer_t *p = peer(row.made);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->monitor, 0);
            EXPECT_EQ(p->pull_port, row.pull_port);
            EXPECT_EQ(p->push != nullptr, row.pull_port != 0);
        }
        else
            EXPECT_EQ(zhash_size(node.peers), before);
    }
}

//  ------------------------------------------------------------------ commands

int command(local_node_t *node, core_state_t *core, core_command_fn *fn, const Frames &args)
{
    zmsg_t *msg = message_of(args);
    int rc = fn(node, core, msg);
    zmsg_destroy(&msg);
    return rc;
}

TEST_F(MeshTest, DiscoverCommandConnectsAndIntroducesItself)
{
    void *pull;
    int port = peer_pull(&pull) - 1;    //  the peer's PULL is its PUB port + 1
    int seq = internal_seq;
    std::string port_text = std::to_string(port);
    EXPECT_EQ(command(&node, &core, node_cmd_discover, { "2130706433-1", "127.0.0.1", port_text, "1" }), 0);
    peer_t *p = peer("2130706433-1");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->monitor, 1);
    EXPECT_EQ(p->pub_port, port);
    EXPECT_EQ(p->pull_port, port + 1);
    EXPECT_EQ(control_args(read(pull), "2130706433-1", seq + 1), Frames{ "CHANNEL_LIST" });
    EXPECT_EQ(control_args(read(pull), "2130706433-1", seq + 2),
              (Frames{ "DISCOVER", kOwn, "127.0.0.1", "50000", "50001" }));
    EXPECT_EQ(control_args(read(pull), "2130706433-1", seq + 3), Frames{ "CHANNEL_LIST" });

    //  the same name again, or the own name: nothing
    command(&node, &core, node_cmd_discover, { "2130706433-1", "127.0.0.1", port_text, "0" });
    command(&node, &core, node_cmd_discover, { kOwn, "127.0.0.1", port_text, "0" });
    EXPECT_TRUE(read(pull, 200).empty());
    EXPECT_EQ(zhash_size(node.peers), 1u);
    EXPECT_EQ(p->monitor, 1);
}

TEST_F(MeshTest, DiscoverCommandRefusesWhatIsNoAddress)
{
    struct Row { const char *address, *port; };
    const Row rows[] = {
        { "localhost", "41000" }, { "10.0.0.300", "41000" }, { "", "41000" },
        { "10.0.0.1 ; x", "41000" }, { "10.0.0.1", "0" }, { "10.0.0.1", "-5" },
        { "10.0.0.1", "65535" },    //  its PULL port would be 65536
        { "10.0.0.1", "abc" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.address) + ":" + row.port);
        std::string log = logged_by([&] { command(&node, &core, node_cmd_discover, { "NAME", row.address, row.port, "1" }); });
        EXPECT_NE(log.find("E/libtorvo"), std::string::npos) << log;
        EXPECT_EQ(log.find("Initiating manual discovery"), std::string::npos) << log;
        EXPECT_EQ(zhash_size(node.peers), 0u);
    }
    //  a short command is dropped without harm
    EXPECT_EQ(command(&node, &core, node_cmd_discover, { "NAME", "10.0.0.1" }), 0);
    EXPECT_EQ(zhash_size(node.peers), 0u);
}

TEST_F(MeshTest, Undiscover)
{
    add_peer("PEERA", 0);
    EXPECT_EQ(command(&node, &core, node_cmd_undiscover, {}), -1);
    EXPECT_EQ(command(&node, &core, node_cmd_undiscover, { "NOBODY" }), 0);
    EXPECT_NE(peer("PEERA"), nullptr);
    EXPECT_EQ(command(&node, &core, node_cmd_undiscover, { "PEERA" }), 0);
    EXPECT_EQ(peer("PEERA"), nullptr);
}

TEST_F(MeshTest, DataToAChannelAndToOneNode)
{
    void *pull;
    add_pushed_peer("PEERA", &pull);
    add_peer("PEERB", 0);
    const std::string zeros("\0\1\0", 3);

    command(&node, &core, node_cmd_channel, { "chat", "DATA", "t", zeros, "" });
    EXPECT_EQ(read(pub_reader), (Frames{ "chat", kOwn, "DATA", "t", zeros, "" }));

    command(&node, &core, node_cmd_direct, { "PEERA", "chat", "DATA", "t", zeros });
    EXPECT_EQ(read(pull), (Frames{ "@PEERA", "chat", kOwn, "DATA", "t", zeros }));

    command(&node, &core, node_cmd_direct, { "PEERB", "chat", "DATA", "t", "" });
    EXPECT_EQ(read(pub_reader), (Frames{ "@PEERB", "chat", kOwn, "DATA", "t", "" }));

    //  unknown, empty or own name: nothing goes out
    for (const char *name : { "NOBODY", "", kOwn }) {
        command(&node, &core, node_cmd_direct, { name, "chat", "DATA", "t", "x" });
        EXPECT_TRUE(read(pub_reader, 200).empty()) << name;
    }
    EXPECT_TRUE(read(pull, 100).empty());
}

TEST_F(MeshTest, JoinAndLeaveMoveTheVersion)
{
    peer_t *p = add_peer("PEERA", 0);
    zhash_insert(p->channels, "chat", (void *) "1");
    struct Row { const char *word, *channel; int version; size_t common; };
    const Row rows[] = {
        { "JOIN", "chat", 100002, 1 },
        { "JOIN", "chat", 100002, 1 },      //  already joined
        { "LEAVE", "chat", 100003, 0 },
        { "LEAVE", "never", 100004, 0 },    //  not joined still counts
        { "LEAVE", CONTROL_CHANNEL, 100004, 0 },
        { "JOIN", "chat", 100005, 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.word) + " " + row.channel);
        core_command_fn *fn = strcmp(row.word, "JOIN") == 0 ? node_cmd_join : node_cmd_leave;
        command(&node, &core, fn, { row.channel });
        EXPECT_EQ(node.checksum, row.version);
        EXPECT_EQ(zhash_size(p->common_channels), row.common);
        EXPECT_NE(zhash_lookup(node.channels, CONTROL_CHANNEL), nullptr);
    }
    EXPECT_EQ(command(&node, &core, node_cmd_join, {}), 0);
    EXPECT_EQ(node.checksum, 100005);
}

//  ------------------------------------------------------------------ receiving

TEST_F(MeshTest, NodeMessagesAndTheSender)
{
    peer_t *p = add_peer("PEERA", 0);
    int64_t seen = p->last_seen;
    p->lost = 1;

    //  a channel not joined: neither heard nor back
    std::string log = logged_by([&] { EXPECT_EQ(feed({ "chat", "PEERA", "DATA", "t", "x" }, seen + 100), -1); });
    EXPECT_NE(log.find("received msg from unknown channel or not joined channel [chat]"),
              std::string::npos);
    EXPECT_EQ(p->last_seen, seen);
    EXPECT_EQ(p->lost, 1);

    //  an unknown kind: heard and back before it is refused
    log = logged_by([&] { EXPECT_EQ(feed({ CONTROL_CHANNEL, "PEERA", "ODD", "t", "x" }, seen + 200), 0); });
    EXPECT_NE(log.find("Received unknown message type"), std::string::npos);
    EXPECT_EQ(p->last_seen, seen + 200);
    EXPECT_EQ(p->lost, 0);

    //  too short: dropped without a word, and the pass goes on
    EXPECT_EQ(logged_by([&] { EXPECT_EQ(feed({ "@PEERA", CONTROL_CHANNEL, "PEERA", "DATA" }, seen + 300), 0); }),
              "");
    EXPECT_EQ(p->last_seen, seen + 200);

    //  "FILE" with fewer than six payload frames: dropped
    EXPECT_EQ(feed({ CONTROL_CHANNEL, "PEERA", "FILE", "t", "1", "2", "3", "4", "5" }, seen + 400), 0);
    EXPECT_EQ(p->last_seen, seen + 400);
}

//  ------------------------------------------------------------------ heartbeats

class HeartbeatTest : public MeshTest {
protected:
    void SetUp() override
    {
        MeshTest::SetUp();
        core.udp_socket = udp_loopback_socket(&to);
        sender = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(core.udp_socket, 0);
    }

    void TearDown() override
    {
        close(core.udp_socket);
        close(sender);
        MeshTest::TearDown();
    }

    int beat(const std::string &text, int64_t now = 0)
    {
        return beat_from(sender, text, now);
    }

    //  A heartbeat from a loopback address of its own.
    int beat_from(const char *source, const std::string &text, int64_t now = 0)
    {
        int from = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        EXPECT_EQ(bind(from, (struct sockaddr *) &address, sizeof address), 0) << source;
        int rc = beat_from(from, text, now);
        close(from);
        return rc;
    }

    int beat_from(int from, const std::string &text, int64_t now)
    {
        sendto(from, text.data(), text.size(), 0, (struct sockaddr *) &to, sizeof to);
        zmq_pollitem_t item = { NULL, core.udp_socket, ZMQ_POLLIN, 0 };
        zmq_poll(&item, 1, 1000);
        return core_recv_heartbeat(&node, &core, now ? now : zclock_time());
    }

    //  A heartbeat of a peer without PULL port (no PUSH socket to make).
    static std::string beat_of(const std::string &name)
    {
        return "02 " + name + " 41000 100001";
    }

    //  Peers made from heartbeats from source until it holds count of them.
    void fill_from(const char *source, int count)
    {
        for (int i = 0; i < count; i++)
            EXPECT_EQ(beat_from(source, beat_of(std::string("P") + source + "-" + std::to_string(i))), 0);
    }

    size_t lines_with(const std::string &log, const std::string &text)
    {
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            count++;
        return count;
    }

    //  A message that comes over TCP from a loopback address of its own,
    //  read as the core reads PULL.
    int feed_from(const char *source, const Frames &frames, int64_t now)
    {
        void *in = zsocket_new(ctx, ZMQ_PULL);
        int port = zsocket_bind(in, "tcp://127.0.0.1:*");
        void *out = zsocket_new(ctx, ZMQ_PUSH);
        char endpoint[64];
        snprintf(endpoint, sizeof endpoint, "tcp://%s:0;127.0.0.1:%d", source, port);
        EXPECT_EQ(zmq_connect(out, endpoint), 0) << endpoint;
        zmsg_t *msg = message_of(frames);
        zmsg_send(&msg, out);
        zmq_pollitem_t item = { in, 0, ZMQ_POLLIN, 0 };
        EXPECT_EQ(zmq_poll(&item, 1, 5000), 1);
        zmsg_t *got = torvo_recv_nowait(in);
        int rc = got ? core_recv_node_msg(&node, &core, got, now) : -2;
        zsocket_destroy(ctx, out);
        zsocket_destroy(ctx, in);
        return rc;
    }

    int sender = -1;
    struct sockaddr_in to;
};

TEST_F(HeartbeatTest, HeartbeatsMakeAndRemakePeers)
{
    void *pull;
    int pull_port = peer_pull(&pull);
    std::string beat_text = "02 PEERA 41000 100003 " + std::to_string(pull_port);

    EXPECT_EQ(beat(std::string("02 ") + kOwn + " 50000 100001 50001"), 0);
    EXPECT_EQ(zhash_size(node.peers), 0u);

    EXPECT_EQ(beat(beat_text), 0);
    peer_t *p = peer("PEERA");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->address, "127.0.0.1");
    EXPECT_EQ(p->pub_port, 41000);
    EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");
    //  a new record is not asked again by the same heartbeat
    EXPECT_TRUE(read(pull, 200).empty());

    //  same launch, new version: asked once its spacing allows
    free(p->checksum);
    p->checksum = strdup("100002");
    p->last_request -= 3000;
    EXPECT_EQ(beat(beat_text), 0);
    EXPECT_EQ(peer("PEERA"), p);
    EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");
    EXPECT_EQ(p->requests, 1);

    //  another launch: removed and made again
    std::string log = logged_by([&] { EXPECT_EQ(beat("02 PEERA 41000 200001 " + std::to_string(pull_port)), 0); });
    EXPECT_NE(log.find("discovery.checksum : 200001 :: peer->checksum :100002"), std::string::npos) << log;
    EXPECT_NE(log.find("Calling disappear on node PEERA"), std::string::npos);
    p = peer("PEERA");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->checksum, "-1");
    EXPECT_EQ(p->requests, 0);
    EXPECT_EQ(read(pull).back(), "CHANNEL_LIST");

    EXPECT_EQ(beat("02 PEERA x 200001"), -1);
}

//  Any host may send a heartbeat under a known name. One from another
//  address than the record's neither keeps the record alive nor passes for
//  a restart; once nothing has come from the record's address for the
//  liveness time-out (a default one when there is none, expiry on or off),
//  a heartbeat of the name makes the record anew where it comes from: a
//  node that moved is found there, and a record a forger took goes back to
//  the real node, no sooner.
TEST_F(HeartbeatTest, AnotherAddressTakesARecordOnlyOnceItsOwnIsSilent)
{
    struct Row {
        const char *what;
        int liveness_timeout;
        uint8_t expiry;
        int64_t silence;            //  that the record's address must keep
    };
    const Row rows[] = {
        { "watched", 15000, 1, 15000 },
        { "short time-out", 4000, 1, 4000 },
        { "expiry off", 15000, 0, 15000 },
        { "no time-out", 0, 0, 15000 },
    };
    const char *here = "127.0.0.1", *there = "127.0.0.2";
    const std::string same_launch = "02 PEERA 41000 100003", next_launch = "02 PEERA 41000 200001";
    int64_t t0 = zclock_time();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        t0 += 1000000;              //  rows far apart, their log limits too
        node.liveness_timeout = row.liveness_timeout;
        node.use_node_expiry = row.expiry;
        int64_t s = row.silence;
        logged_by([&] {
            EXPECT_EQ(beat_from(here, same_launch, t0), 0);
            feed(control_from("PEERA", { "CHANNEL_LIST_RESP", "100003", CONTROL_CHANNEL }));
        });
        peer_t *p = peer("PEERA");
        ASSERT_NE(p, nullptr);
        ASSERT_STREQ(p->checksum, "100003");
        int64_t seen = p->last_seen;

        //  two forged restarts: nothing changes, and one line tells them
        std::string log = logged_by([&] {
            EXPECT_EQ(beat_from(there, next_launch, t0 + 1000), 0);
            EXPECT_EQ(beat_from(there, next_launch, t0 + 1001), 0);
        });
        p = peer("PEERA");
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p->address, here);
        EXPECT_STREQ(p->checksum, "100003");
        EXPECT_EQ(p->last_seen, seen);
        EXPECT_EQ(log.find("Calling disappear"), std::string::npos) << log;
        EXPECT_EQ(lines_with(log, "Ignoring heartbeat of PEERA from 127.0.0.2: known at 127.0.0.1"), 1u) << log;

        //  (time, source, where the record is afterwards)
        struct Step {
            int64_t at;
            const char *from;
            const char *then;
        };
        const Step steps[] = {
            { t0 + s, here, here },             //  heard where it is
            { t0 + 2 * s, there, here },        //  silent exactly that long: kept
            { t0 + 2 * s + 1, there, there },   //  moved
            { t0 + 2 * s + 2, here, there },    //  no flapping back
            { t0 + 3 * s + 1, here, there },
            { t0 + 3 * s + 2, here, here },     //  taken back
        };
        for (const Step &step : steps) {
            SCOPED_TRACE(step.at - t0);
            const char *before = peer("PEERA")->address;
            bool moves = strcmp(before, step.then) != 0;
            std::string moved = std::string("Peer PEERA moved from ") + before + " to " + step.then;
            log = logged_by([&] { EXPECT_EQ(beat_from(step.from, same_launch, step.at), 0); });
            p = peer("PEERA");
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->address, step.then);
            EXPECT_EQ(lines_with(log, moved), moves ? 1u : 0u) << log;
            EXPECT_EQ(lines_with(log, "Calling disappear on node PEERA"), moves ? 1u : 0u) << log;
            if (moves) {
                EXPECT_STREQ(p->checksum, "-1");
            }
            if (strcmp(step.from, step.then) == 0) {
                EXPECT_EQ(p->last_seen, step.at);
            }
        }
        logged_by([&] { command(&node, &core, node_cmd_undiscover, { "PEERA" }); });
        EXPECT_EQ(zhash_size(node.peer_addresses), 0u);
    }
}

//  A record found by discovery whose node was never heard by heartbeat at
//  its address (its broadcasts do not reach us) is not taken by a
//  heartbeat from elsewhere, however long its address has been quiet:
//  nothing was ever heard there to fall silent (one that a DISCOVER message
//  made is asked first, below). Once heard there, it moves as any.
TEST_F(HeartbeatTest, RecordNeverHeardByHeartbeatIsNotTakenFromElsewhere)
{
    int64_t now = zclock_time();
    struct Row {
        const char *what;
        std::function<void()> make;
    } rows[] = {
        { "by discover_node", [&] { command(&node, &core, node_cmd_discover, { "PEERA", "127.0.0.1", "41000", "0" }); } },
        { "by a DISCOVER message",
          [&] { feed(control_from("STRANGER", { "DISCOVER", "PEERA", "127.0.0.1", "41000", "41001" })); } },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        now += 1000000;
        logged_by(row.make);
        ASSERT_NE(peer("PEERA"), nullptr);
        std::string log = logged_by([&] { EXPECT_EQ(beat_from("127.0.0.2", beat_of("PEERA"), now + 600000), 0); });
        ASSERT_NE(peer("PEERA"), nullptr);
        EXPECT_STREQ(peer("PEERA")->address, "127.0.0.1") << log;
        EXPECT_NE(log.find("Ignoring heartbeat of PEERA from 127.0.0.2: known at 127.0.0.1"), std::string::npos) << log;

        logged_by([&] { EXPECT_EQ(beat_from("127.0.0.1", beat_of("PEERA"), now + 600001), 0); });
        logged_by([&] { EXPECT_EQ(beat_from("127.0.0.2", beat_of("PEERA"), now + 700000), 0); });
        ASSERT_NE(peer("PEERA"), nullptr);
        EXPECT_STREQ(peer("PEERA")->address, "127.0.0.2") << "heard at its address once, it may move";
        logged_by([&] { command(&node, &core, node_cmd_undiscover, { "PEERA" }); });
    }
}

//  What a DISCOVER message names may be any host's word. Its record gives
//  way to heartbeats of its name from elsewhere once nothing has come from
//  its own address for the liveness time-out (a default one when there is
//  none) and a beacon sent then is not answered from there; while its node
//  answers there it stays. A node of its name elsewhere (one that heard our
//  heartbeats) writes to us too: that keeps nothing.
TEST_F(HeartbeatTest, ADiscoveredRecordGivesWayOnlyWhenItsNodeDoesNotAnswer)
{
    struct Row {
        const char *what;
        int liveness_timeout;
        uint8_t expiry;
        bool pull;                  //  the record has a PUSH socket
        int64_t silence;            //  that its address must keep
    };
    const Row rows[] = {
        { "expiry off", 15000, 0, true, 15000 },
        { "no time-out", 0, 0, true, 15000 },
        { "short time-out", 4000, 1, true, 4000 },
        { "no PULL port", 0, 0, false, 15000 },
    };
    const char *there = "127.0.0.3", *elsewhere = "127.0.0.2";
    const std::string answer_text = "100003";
    for (const Row &row : rows)
        for (bool answers : { false, true }) {
            SCOPED_TRACE(std::string(row.what) + (answers ? ", answering" : ", silent"));
            node.liveness_timeout = row.liveness_timeout;
            node.use_node_expiry = row.expiry;
            //  the PULL socket of the node at the named address
            void *pull = row.pull ? zsocket_new(ctx, ZMQ_PULL) : nullptr;
            std::string pull_port = row.pull ? std::to_string(zsocket_bind(pull, "tcp://%s:*", there)) : "0";
            void *beacons = row.pull ? pull : pub_reader;
            logged_by([&] { feed(control_from("STRANGER", { "DISCOVER", "PEERB", there, "41000", pull_port })); });
            peer_t *p = peer("PEERB");
            ASSERT_NE(p, nullptr);
            if (row.pull) {
                Frames first = read(pull);
                ASSERT_FALSE(first.empty());
                EXPECT_EQ(first.back(), "CHANNEL_LIST");
            }
            int64_t t0 = p->last_seen, s = row.silence;
            std::string log;
            auto beat_elsewhere = [&](int64_t at) {
                log = logged_by([&] { EXPECT_EQ(beat_from(elsewhere, beat_of("PEERB"), at), 0); });
            };
            auto answer_from = [&](const char *source, int64_t at) {
                logged_by([&] { EXPECT_EQ(feed_from(source, control_from("PEERB", { "BEACON_RESP", answer_text }), at), 0); });
            };
            //  Whether a BEACON went to it since last looked, waited for
            //  longer when one is expected (channel requests that its
            //  name's answers bring go too).
            auto beacon = [&](bool expected) {
                for (Frames msg; !(msg = read(beacons, expected ? 2000 : 200)).empty();)
                    if (msg.size() >= 2 && msg[0] == "@PEERB" && msg[msg.size() - 2] == "BEACON")
                        return true;
                return false;
            };

            //  its silence too short: ignored, and nothing is asked
            beat_elsewhere(t0 + s);
            EXPECT_STREQ(peer("PEERB")->address, there) << log;
            EXPECT_FALSE(beacon(false));
            //  its name's answers from elsewhere keep nothing: then asked
            answer_from(elsewhere, t0 + s);
            beat_elsewhere(t0 + s + 1);
            EXPECT_STREQ(peer("PEERB")->address, there) << log;
            EXPECT_TRUE(beacon(true));
            int64_t asked = t0 + s + 1, few = 4000;
            beat_elsewhere(asked + 1);
            EXPECT_FALSE(beacon(false)) << "asked once";
            if (answers)
                answer_from(there, asked + 100);
            beat_elsewhere(asked + few);
            p = peer("PEERB");
            ASSERT_NE(p, nullptr);
            EXPECT_STREQ(p->address, answers ? there : elsewhere) << log;
            EXPECT_EQ(lines_with(log, "Peer PEERB moved from 127.0.0.3 to 127.0.0.2"), answers ? 0u : 1u) << log;
            if (answers) {
                //  asked again only once silent that long again, and so on
                EXPECT_FALSE(beacon(false));
                beat_elsewhere(asked + 100 + s);
                EXPECT_FALSE(beacon(false));
                beat_elsewhere(asked + 100 + s + 1);
                EXPECT_TRUE(beacon(true));
                beat_elsewhere(asked + 100 + s + 1 + few);
                EXPECT_STREQ(peer("PEERB")->address, elsewhere) << log;
            }
            logged_by([&] { command(&node, &core, node_cmd_undiscover, { "PEERB" }); });
            EXPECT_EQ(zhash_size(node.peer_addresses), 0u);
            if (pull)
                zsocket_destroy(ctx, pull);
        }
}

//  A record that moves is a new peer where it goes, within that address's
//  bound: it leaves the address that fell silent, but the full one takes
//  no more records than before.
TEST_F(HeartbeatTest, ARecordMovesOnlyWithinTheBoundOfItsNewAddress)
{
    const char *full = "127.0.0.3";
    int64_t now = zclock_time();
    logged_by([&] {
        fill_from(full, PEERS_PER_ADDRESS);
        EXPECT_EQ(beat_from("127.0.0.1", beat_of("PEERA"), now), 0);
    });
    ASSERT_NE(peer("PEERA"), nullptr);
    size_t known = zhash_size(node.peers);
    logged_by([&] { EXPECT_EQ(beat_from(full, beat_of("PEERA"), now + 60000), 0); });
    EXPECT_LE(zhash_size(node.peers), known);
    peer_t *p = peer("PEERA");
    EXPECT_TRUE(!p || strcmp(p->address, full) == 0) << "kept at " << p->address;
    peer_address_t *count = (peer_address_t *) zhash_lookup(node.peer_addresses, full);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->records, PEERS_PER_ADDRESS);
}

TEST_F(HeartbeatTest, FourFieldHeartbeatMakesAPeerReachedOverPub)
{
    EXPECT_EQ(beat("02 PEERB 41000 100001"), 0);
    peer_t *p = peer("PEERB");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pull_port, 0);
    EXPECT_EQ(p->push, nullptr);
    feed(control_from("PEERB", { "CHANNEL_LIST" }));
    Frames answer = read(pub_reader);
    ASSERT_GE(answer.size(), 7u);
    EXPECT_EQ(answer[0], "@PEERB");
    EXPECT_EQ(answer[6], "100001 50001");
}

//  A host that sends heartbeats under ever new names gets PEERS_PER_ADDRESS
//  records; the rest are refused without ending the core loop's pass, and
//  told once every few seconds. Its known peers, other hosts and the
//  application's own discovery are not held back.
TEST_F(HeartbeatTest, OneAddressMakesABoundedNumberOfPeers)
{
    const char *host = "127.0.0.1";
    int64_t now = zclock_time();
    logged_by([&] { fill_from(host, PEERS_PER_ADDRESS); });
    ASSERT_EQ(zhash_size(node.peers), (size_t) PEERS_PER_ADDRESS);

    struct Row {
        const char *name;
        int64_t after;              //  ms after the first refusal
        const char *log;            //  the refusal line, or NULL for none
    };
    const Row rows[] = {
        { "FLOOD0", 0, "Refusing new peers at 127.0.0.1: 16 known there already, 1 refused since last logged" },
        { "FLOOD1", 10, NULL },
        { "FLOOD2", 4999, NULL },
        { "FLOOD3", 5000, "Refusing new peers at 127.0.0.1: 16 known there already, 3 refused since last logged" },
        { "FLOOD4", 5001, NULL },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string log = logged_by([&] { EXPECT_EQ(beat(beat_of(row.name), now + row.after), 0); });
        EXPECT_EQ(peer(row.name), nullptr);
        EXPECT_EQ(lines_with(log, "E/libtorvo"), row.log ? 1u : 0u) << log;
        if (row.log) {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
        }
    }
    //  a DISCOVER message naming that address counts against it too
    logged_by([&] { feed(control_from("STRANGER", { "DISCOVER", "FLOOD5", host, "41000", "41001" })); });
    EXPECT_EQ(peer("FLOOD5"), nullptr);

    //  a known peer there is heard as before
    peer_t *known = peer("P127.0.0.1-3");
    ASSERT_NE(known, nullptr);
    logged_by([&] { EXPECT_EQ(beat(beat_of(known->name), now + 7000), 0); });
    EXPECT_EQ(known->last_seen, now + 7000);

    //  another host, and the application's own discovery, are not refused
    logged_by([&] { EXPECT_EQ(beat_from("127.0.0.2", beat_of("OTHERHOST"), now + 7000), 0); });
    EXPECT_NE(peer("OTHERHOST"), nullptr);
    logged_by([&] { command(&node, &core, node_cmd_discover, { "BYAPP", host, "41000", "1" }); });
    EXPECT_NE(peer("BYAPP"), nullptr);

    //  a record that goes makes room for one
    logged_by([&] { command(&node, &core, node_cmd_undiscover, { "BYAPP" });
                    command(&node, &core, node_cmd_undiscover, { "P127.0.0.1-0" }); });
    logged_by([&] { EXPECT_EQ(beat(beat_of("FLOOD6"), now + 7000), 0); });
    EXPECT_NE(peer("FLOOD6"), nullptr);
    logged_by([&] { EXPECT_EQ(beat(beat_of("FLOOD7"), now + 7000), 0); });
    EXPECT_EQ(peer("FLOOD7"), nullptr);
}

//  A phone whose app is killed and started again comes back under a new
//  name and introduces itself with DISCOVER; with expiry off nothing
//  removes the records of its earlier starts. Started once a second, each
//  start takes the place of the one that has been silent longest once the
//  address is full, and is never refused.
TEST_F(HeartbeatTest, ANodeStartedAgainAndAgainIsNeverRefused)
{
    node.use_node_expiry = 0;
    const char *host = "127.0.0.9";
    auto start_name = [](int i) { return "RESTART" + std::to_string(i); };
    for (int i = 0; i < 24; i++) {
        SCOPED_TRACE(i);
        zhash_foreach(node.peers, [](const char *, void *item, void *) {
            ((peer_t *) item)->last_seen -= 1000;
            return 0;
        }, NULL);
        std::string name = start_name(i);
        std::string log = logged_by([&] { feed(control_from(name, { "DISCOVER", name.c_str(), host, "41000", "41001" })); });
        EXPECT_EQ(log.find("Refusing new peers"), std::string::npos) << log;
        ASSERT_NE(peer(name.c_str()), nullptr) << log;
        EXPECT_EQ(peer(name.c_str())->monitor, 0);
        if (i >= PEERS_PER_ADDRESS) {
            std::string gone = start_name(i - PEERS_PER_ADDRESS);
            EXPECT_NE(log.find("Peer " + gone + " at 127.0.0.9 silent for "), std::string::npos) << log;
            EXPECT_NE(log.find("Calling disappear on node " + gone + "\n"), std::string::npos) << log;
            EXPECT_EQ(peer(gone.c_str()), nullptr);
        }
        size_t kept = std::min(i + 1, (int) PEERS_PER_ADDRESS);
        EXPECT_EQ(zhash_size(node.peers), kept);
        peer_address_t *count = (peer_address_t *) zhash_lookup(node.peer_addresses, host);
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(count->records, (int) kept);
    }
}

//  What "silent long enough" is: longer than the liveness time-out, and
//  never less than 15 s whatever the time-out, so that a flood of new names
//  replaces at most 16 records of an address in that time.
TEST_F(HeartbeatTest, AFullAddressMakesRoomOnlyForARecordSilentLongEnough)
{
    struct Row {
        int liveness_timeout;
        int64_t silence;            //  ms since the 16 records were heard
        bool replaced;
    };
    const Row rows[] = {
        { 15000, 15000, false }, { 15000, 15001, true },
        { 2000, 14000, false }, { 2000, 15001, true },
        { 0, 15000, false }, { -1, 15001, true },
        { 60000, 59000, false }, { 60000, 60001, true },
    };
    int64_t t = zclock_time();
    int host = 0;
    for (const Row &row : rows) {
        std::string source = "127.0.3." + std::to_string(++host);
        SCOPED_TRACE(source + " liveness " + std::to_string(row.liveness_timeout)
                     + " silence " + std::to_string(row.silence));
        node.liveness_timeout = row.liveness_timeout;
        logged_by([&] {
            for (int i = 0; i < PEERS_PER_ADDRESS; i++)
                EXPECT_EQ(beat_from(source.c_str(), beat_of(source + "-" + std::to_string(i)), t), 0);
        });
        std::string late = source + "-new";
        std::string log = logged_by([&] { EXPECT_EQ(beat_from(source.c_str(), beat_of(late), t + row.silence), 0); });
        EXPECT_EQ(peer(late.c_str()) != nullptr, row.replaced) << log;
        EXPECT_EQ(log.find("Refusing new peers at " + source + ": 16 known there already") != std::string::npos,
                  !row.replaced) << log;
        EXPECT_EQ(((peer_address_t *) zhash_lookup(node.peer_addresses, source.c_str()))->records,
                  PEERS_PER_ADDRESS);
    }
}

//  The record that goes is the one silent longest; one heard by its
//  heartbeat or by a message is kept, and so is every record that the
//  application made itself. Once every other record there has been heard
//  recently, new nodes are refused as before.
TEST_F(HeartbeatTest, ARecordHeardRecentlyOrMadeByTheAppStays)
{
    const char *host = "127.0.0.1";
    int64_t t = zclock_time();
    logged_by([&] {
        for (int i = 0; i < PEERS_PER_ADDRESS - 1; i++)
            EXPECT_EQ(beat(beat_of("P" + std::to_string(i)), t + i), 0);
        command(&node, &core, node_cmd_discover, { "BYAPP", host, "41000", "0" });
    });
    ASSERT_NE(peer("BYAPP"), nullptr);
    peer("BYAPP")->last_seen = t - 100000;
    int64_t later = t + 16000;
    logged_by([&] {
        EXPECT_EQ(beat(beat_of("P5"), later), 0);
        feed({ CONTROL_CHANNEL, "P3", "DATA", "text/plain", "x" }, later);
    });
    EXPECT_EQ(peer("P3")->last_seen, later);

    std::vector<std::string> gone;
    std::string log;
    for (int i = 0;; i++) {
        std::string name = "NEW" + std::to_string(i);
        log = logged_by([&] { EXPECT_EQ(beat(beat_of(name), later), 0); });
        if (!peer(name.c_str()))
            break;
        for (int p = 0; p < PEERS_PER_ADDRESS - 1; p++) {
            std::string old = "P" + std::to_string(p);
            if (!peer(old.c_str()) && std::find(gone.begin(), gone.end(), old) == gone.end())
                gone.push_back(old);
        }
        ASSERT_EQ(gone.size(), (size_t) i + 1) << "one record goes for each new node";
    }
    EXPECT_EQ(gone, (std::vector<std::string>{ "P0", "P1", "P2", "P4", "P6", "P7", "P8", "P9", "P10",
                                               "P11", "P12", "P13", "P14" }));
    EXPECT_NE(log.find("Refusing new peers at 127.0.0.1: 16 known there already, 1 refused since last logged"),
              std::string::npos) << log;
    for (const char *kept : { "BYAPP", "P3", "P5" })
        EXPECT_NE(peer(kept), nullptr) << kept;
    EXPECT_EQ(zhash_size(node.peers), (size_t) PEERS_PER_ADDRESS);
}

//  The size of the table that outside input may fill: 512, or less when
//  the descriptor limit leaves no room for 512 peers. Every peer holds 3
//  descriptors and 256 stay for the rest of the process, so a soft limit L
//  gives (L - 256) / 3, but never fewer than one address's 16.
TEST(PeerTableSize, TakenFromTheDescriptorLimit)
{
    struct Row {
        rlim_t limit;
        int peers;
    };
    const Row rows[] = {
        { 20000, 512 }, { 1792, 512 }, { 1791, 511 }, { 1024, 256 }, { 448, 64 },
        { 304, 16 }, { 303, 16 }, { 256, 16 }, { 64, 16 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.limit);
        local_node_t node;
        memset(&node, 0, sizeof node);
        {
            DescriptorLimit limit(row.limit);
            if (!limit.ok) {
                ADD_FAILURE() << "the hard limit is below " << row.limit;
                continue;
            }
            peer_table_new(&node);
        }
        EXPECT_EQ(node.peers_max, row.peers);
        peer_table_destroy(&node);
    }
}

//  Many hosts together fill the table only up to its size; the refusals
//  after are told once every few seconds, and the records given back leave
//  no count behind.
TEST_F(HeartbeatTest, OutsideInputFillsTheTableOnlyToItsSize)
{
    struct Row {
        rlim_t limit;
        int peers;
    };
    for (const Row &row : { Row{ 4096, 512 }, Row{ 640, 128 } }) {
        SCOPED_TRACE(row.limit);
        DescriptorLimit limit(row.limit);
        ASSERT_TRUE(limit.ok) << "the hard limit is below " << row.limit;
        peer_table_destroy(&node);
        peer_table_new(&node);

        //  two hosts more than the table holds: 32 heartbeats refused
        int64_t now = zclock_time();
        int hosts = row.peers / PEERS_PER_ADDRESS + 2;
        std::string log = logged_by([&] {
            for (int host = 1; host <= hosts; host++)
                fill_from(("127.0.1." + std::to_string(host)).c_str(), PEERS_PER_ADDRESS);
        });
        ASSERT_EQ((int) zhash_size(node.peers), row.peers);
        std::string full = "Refusing new peers: " + std::to_string(row.peers) + " known already, ";
        EXPECT_EQ(lines_with(log, "E/libtorvo"), 1u) << log;
        EXPECT_NE(log.find(full + "1 refused since last logged"), std::string::npos) << log;

        log = logged_by([&] {
            EXPECT_EQ(beat_from("127.0.2.1", beat_of("LATE0"), now + 1000), 0);
            EXPECT_EQ(beat_from("127.0.2.2", beat_of("LATE1"), now + 1100), 0);
            feed(control_from("STRANGER", { "DISCOVER", "LATE2", "127.0.2.3", "41000", "41001" }));
        });
        EXPECT_EQ(lines_with(log, "E/libtorvo"), 0u) << log;
        for (const char *name : { "LATE0", "LATE1", "LATE2" })
            EXPECT_EQ(peer(name), nullptr) << name;

        log = logged_by([&] { EXPECT_EQ(beat_from("127.0.2.1", beat_of("LATE3"), now + 7000), 0); });
        EXPECT_NE(log.find(full + "35 refused since last logged"), std::string::npos) << log;

        //  every record expires: nothing is counted any more, and the table
        //  takes peers again
        logged_by([&] {
            zhash_foreach(node.peers, [](const char *, void *item, void *) {
                ((peer_t *) item)->last_seen -= 20000;
                return 0;
            }, NULL);
            peer_liveness_walk(&node, zclock_time());
        });
        EXPECT_EQ(zhash_size(node.peers), 0u);
        EXPECT_EQ(zhash_size(node.peer_addresses), 0u);
        logged_by([&] { EXPECT_EQ(beat_from("127.0.2.1", beat_of("LATE4")), 0); });
        EXPECT_NE(peer("LATE4"), nullptr);
        logged_by([&] { command(&node, &core, node_cmd_undiscover, { "LATE4" }); });
    }
}

//  What the child of the test below finds.
struct LowLimitRun {
    int peers_max;
    int made;                       //  Peers in the table after the flood
    int before, after;              //  Descriptors open before and after it
    int spare;                      //  A descriptor opened after it, or -1
    int socket_made;                //  A messaging socket could still be made
    int heard;                      //  A known peer's heartbeat still taken
};

//  A node under a descriptor limit of 448, in a child process of its own,
//  flooded with heartbeats of 512 peers from 32 hosts, each naming the PUB
//  and PULL ports of another process, so that every peer made holds its
//  real connections.
LowLimitRun s_low_limit_child(const std::vector<int> &pub_ports, int pull_port)
{
    LowLimitRun run;
    memset(&run, 0, sizeof run);
    run.spare = -1;
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 448;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return run;

    zctx_t *ctx = zctx_new();
    local_node_t node;
    core_state_t core;
    memset(&node, 0, sizeof node);
    memset(&core, 0, sizeof core);
    core.ctx = ctx;
    strcpy(node.name, kOwn);
    node.address = strdup("127.0.0.1");
    node.checksum = 100001;
    node.use_node_expiry = 1;
    node.liveness_timeout = 15000;
    peer_table_new(&node);
    run.peers_max = node.peers_max;
    node.channels = zhash_new();
    zhash_insert(node.channels, CONTROL_CHANNEL, (void *) "exists");
    node.sub = zsocket_new(ctx, ZMQ_SUB);
    node.pub = zsocket_new(ctx, ZMQ_PUB);
    zsocket_bind(node.pub, "tcp://127.0.0.1:*");
    struct sockaddr_in to;
    core.udp_socket = udp_loopback_socket(&to);
    if (core.udp_socket < 0)
        return run;
    auto beat = [&](const std::string &source, const std::string &name, int pub_port) {
        int from = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &address.sin_addr);
        std::string text = "02 " + name + " " + std::to_string(pub_port) + " 100001 " + std::to_string(pull_port);
        int rc = -1;
        if (from >= 0 && bind(from, (struct sockaddr *) &address, sizeof address) == 0
        &&  sendto(from, text.data(), text.size(), 0, (struct sockaddr *) &to, sizeof to) > 0) {
            zmq_pollitem_t item = { NULL, core.udp_socket, ZMQ_POLLIN, 0 };
            zmq_poll(&item, 1, 1000);
            rc = core_recv_heartbeat(&node, &core, zclock_time());
        }
        if (from >= 0)
            close(from);
        return rc;
    };

    run.before = open_descriptors();
    for (int host = 1; host <= 32; host++)
        for (int i = 0; i < PEERS_PER_ADDRESS; i++)
            beat("127.0.1." + std::to_string(host), "LOW" + std::to_string(host) + "-" + std::to_string(i),
                 pub_ports[i]);
    run.made = (int) zhash_size(node.peers);
    //  the connections are made by the messaging library's thread, late on
    //  a busy machine: the count is read once it holds every peer's two
    //  connections (or 20 s have gone by) and has then held still for a
    //  second, so that any more they take shows too
    int still = 0;
    for (int waited = 0, last = -1; still < 10 && waited < 20000; waited += 100) {
        usleep(100 * 1000);
        int now_open = open_descriptors();
        still = now_open == last && now_open - run.before >= 2 * run.made ? still + 1 : 0;
        last = now_open;
    }
    run.after = open_descriptors();
    run.spare = open("/dev/null", O_RDONLY);
    run.socket_made = zsocket_new(ctx, ZMQ_PAIR) != NULL;
    peer_t *known = (peer_t *) zhash_lookup(node.peers, "LOW1-0");
    if (known) {
        known->last_seen -= 1000;
        int64_t before = known->last_seen;
        run.heard = beat("127.0.1.1", "LOW1-0", pub_ports[0]) == 0 && known->last_seen > before;
    }
    return run;
}

//  The PUB ports and the PULL port the flooding peers name, bound in a
//  process of their own for the span of a scope: the node's child is forked
//  from this one, and a fork while messaging threads run here can copy a
//  lock one of them holds (the sanitizer's allocator's: the child hangs).
struct PeerPorts {
    std::vector<int> pub;
    int pull = 0;
    pid_t pid = -1;
    int hold = -1;                  //  The child ends when this closes

    PeerPorts()
    {
        int ports[2], held[2];
        if (pipe(ports) != 0)
            return;
        if (pipe(held) != 0) {
            close(ports[0]);
            close(ports[1]);
            return;
        }
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            close(ports[0]);
            close(held[1]);
            zctx_t *ctx = zctx_new();
            void *pub_socket = zsocket_new(ctx, ZMQ_PUB), *pull_socket = zsocket_new(ctx, ZMQ_PULL);
            int bound[PEERS_PER_ADDRESS + 1];
            for (int i = 0; i < PEERS_PER_ADDRESS; i++)
                bound[i] = zsocket_bind(pub_socket, "tcp://0.0.0.0:*");
            bound[PEERS_PER_ADDRESS] = zsocket_bind(pull_socket, "tcp://0.0.0.0:*");
            if (write(ports[1], bound, sizeof bound) != (ssize_t) sizeof bound)
                _exit(1);
            char byte;
            while (read(held[0], &byte, 1) > 0)
                ;
            zctx_destroy(&ctx);
            _exit(0);
        }
        close(ports[1]);
        close(held[0]);
        hold = held[1];
        int bound[PEERS_PER_ADDRESS + 1];
        if (pid > 0 && read(ports[0], bound, sizeof bound) == (ssize_t) sizeof bound
        &&  std::all_of(bound, bound + PEERS_PER_ADDRESS + 1, [](int port) { return port > 0; })) {
            pub.assign(bound, bound + PEERS_PER_ADDRESS);
            pull = bound[PEERS_PER_ADDRESS];
        }
        close(ports[0]);
    }
    ~PeerPorts()
    {
        close(hold);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    PeerPorts(const PeerPorts &) = delete;
    PeerPorts &operator=(const PeerPorts &) = delete;
};

//  A node under a low descriptor limit refuses new peers before it runs
//  out of descriptors: what the peers it made hold, counted, fits in what
//  the limit leaves besides the 256 kept for the rest of the process, and
//  the node goes on working. Without the limit the flood would take 1536
//  descriptors.
TEST(PeerTableSize, ALowLimitStopsTheTableBeforeTheDescriptorsRunOut)
{
    //  a PUB port for each of the 16 peers of a host: the node's SUB makes
    //  one connection per endpoint, as it does for real nodes
    PeerPorts ports;
    ASSERT_EQ(ports.pub.size(), (size_t) PEERS_PER_ADDRESS) << "the ports could not be bound";
    const std::vector<int> &pub_ports = ports.pub;
    int pull_port = ports.pull;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::optional<int> ended = eh::run_in_child([&] {
        close(pipe_fds[0]);
        LowLimitRun run = s_low_limit_child(pub_ports, pull_port);
        return write(pipe_fds[1], &run, sizeof run) == (ssize_t) sizeof run ? 0 : 1;
    });
    close(pipe_fds[1]);
    LowLimitRun run;
    memset(&run, 0, sizeof run);
    ssize_t got = read(pipe_fds[0], &run, sizeof run);
    close(pipe_fds[0]);
    ASSERT_TRUE(ended.has_value()) << "the child died or hung: it ran out of descriptors";
    ASSERT_EQ(*ended, 0);
    ASSERT_EQ(got, (ssize_t) sizeof run);

    EXPECT_EQ(run.peers_max, 64);
    EXPECT_EQ(run.made, 64);
    int held = run.after - run.before;
    EXPECT_GE(held, 2 * run.made) << "every peer holds its SUB and PUSH connections";
    EXPECT_LE(held, 448 - 256) << held << " descriptors for " << run.made << " peers";
    EXPECT_GE(run.spare, 0);
    EXPECT_TRUE(run.socket_made);
    EXPECT_TRUE(run.heard);
}

}  // namespace
