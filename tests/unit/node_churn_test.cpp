// A stable node while a few hundred other nodes come and go. Each of them
// does what a real node does: it connects a SUB to the node's PUB and a
// PUSH to its PULL, sends its heartbeat, trades channel lists, a beacon and
// a data message, and then goes in one of the ways a node goes. The node
// runs its timer tick between them, as its loop would. What the node keeps
// of a peer that has gone must be nothing: the heap it holds after the
// churn is compared with the heap it held before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

#include "node_private.h"
#include "support/frames.h"
#include "support/heap_in_use.h"
#include "support/udp_loopback.h"

namespace {

const char *const kOwn = "OWNNODE00000C000";
const char *const kVersion = "100003";

//  The ways a node leaves the mesh, as the stable node sees them.
enum Leaving { kHalt, kKilled, kUndiscovered, kRestarted, kLeavingCount };

//  One other node: its own context and the four sockets of a node.
struct Visitor {
    zctx_t *ctx = nullptr;
    void *pub = nullptr, *pull = nullptr, *sub = nullptr, *push = nullptr;
    int pub_port = 0, pull_port = 0;
    std::string name;
    int seq = 0;
    bool answered = false;          //  its CHANNEL_LIST was answered
    bool beacon_answered = false;
};

class ChurnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx = zctx_new();
        ASSERT_NE(ctx, nullptr);
        zctx_set_linger(ctx, 2000);
        memset(&node, 0, sizeof node);
        memset(&core, 0, sizeof core);
        core.ctx = ctx;
        strcpy(node.name, kOwn);
        node.liveness_timeout = 15000;      //  heartbeats make watched peers
        peer_table_new(&node);
        node.channels = zhash_new();
        node.pub = zsocket_new(ctx, ZMQ_PUB);
        zsocket_set_hwm(node.pub, 2000);
        node.pub_port = zsocket_bind(node.pub, "tcp://127.0.0.1:*");
        core.pull = zsocket_new(ctx, ZMQ_PULL);
        node.pull_port = zsocket_bind(core.pull, "tcp://127.0.0.1:*");
        ASSERT_GT(node.pub_port, 0);
        ASSERT_GT(node.pull_port, 0);
        node.sub = zsocket_new(ctx, ZMQ_SUB);
        zsocket_set_subscribe(node.sub, (std::string("@") + kOwn).c_str());
        for (const char *channel : { CONTROL_CHANNEL, "chat" }) {
            zhash_insert(node.channels, channel, (void *) "exists");
            zsocket_set_subscribe(node.sub, channel);
        }
        core.udp_socket = udp_loopback_socket(&heartbeat_to);
        ASSERT_GE(core.udp_socket, 0);
        heartbeat_from = socket(AF_INET, SOCK_DGRAM, 0);
    }

    void TearDown() override
    {
        peer_table_destroy(&node);
        zhash_destroy(&node.channels);
        close(core.udp_socket);
        close(heartbeat_from);
        zctx_destroy(&ctx);
    }

    static void send_frames(void *socket, const Frames &frames)
    {
        zmsg_t *msg = message_of(frames);
        zmsg_send(&msg, socket);
    }

    //  A control message of the visitor: to the node, or to all without a
    //  target.
    static Frames control(Visitor &v, bool to_node, const Frames &command)
    {
        char type[64];
        snprintf(type, sizeof type, "%s%5d", INTERNAL_TYPE, ++v.seq);
        Frames out;
        if (to_node)
            out.push_back(std::string("@") + kOwn);
        out.insert(out.end(), { CONTROL_CHANNEL, v.name, "DATA", type });
        out.insert(out.end(), command.begin(), command.end());
        return out;
    }

    void come(Visitor &v, const std::string &name)
    {
        v.name = name;
        v.answered = v.beacon_answered = false;
        v.ctx = zctx_new();
        v.pub = zsocket_new(v.ctx, ZMQ_PUB);
        v.pub_port = zsocket_bind(v.pub, "tcp://127.0.0.1:*");
        v.pull = zsocket_new(v.ctx, ZMQ_PULL);
        v.pull_port = zsocket_bind(v.pull, "tcp://127.0.0.1:*");
        v.sub = zsocket_new(v.ctx, ZMQ_SUB);
        for (std::string topic : { "@" + name, std::string(CONTROL_CHANNEL), std::string("chat") })
            zsocket_set_subscribe(v.sub, topic.c_str());
        zsocket_connect(v.sub, "tcp://127.0.0.1:%d", node.pub_port);
        v.push = zsocket_new(v.ctx, ZMQ_PUSH);
        zsocket_connect(v.push, "tcp://127.0.0.1:%d", node.pull_port);
    }

    //  The visitor's sockets end with its process.
    static void die(Visitor &v)
    {
        zctx_destroy(&v.ctx);
        v.pub = v.pull = v.sub = v.push = nullptr;
    }

    void heartbeat(Visitor &v, int generation)
    {
        std::string text = "02 " + v.name + " " + std::to_string(v.pub_port) + " "
                         + std::to_string(generation * 100000 + 3) + " "
                         + std::to_string(v.pull_port);
        sendto(heartbeat_from, text.data(), text.size(), 0,
               (struct sockaddr *) &heartbeat_to, sizeof heartbeat_to);
        zmq_pollitem_t item = { NULL, core.udp_socket, ZMQ_POLLIN, 0 };
        ASSERT_EQ(zmq_poll(&item, 1, 1000), 1);
        ASSERT_EQ(core_recv_heartbeat(&node, &core, zclock_time()), 0);
    }

    //  What the node reads from its SUB and PULL goes to its own step;
    //  what reaches the visitor is answered as a node answers.
    void pump(Visitor &v, int wait_ms)
    {
        zmq_pollitem_t items[] = { { node.sub, 0, ZMQ_POLLIN, 0 }, { core.pull, 0, ZMQ_POLLIN, 0 },
                                   { v.pull, 0, ZMQ_POLLIN, 0 } };
        if (zmq_poll(items, 3, wait_ms) <= 0)
            return;
        for (int i = 0; i < 2; i++)
            if (items[i].revents & ZMQ_POLLIN) {
                zmsg_t *msg = zmsg_recv(items[i].socket);
                if (!msg)
                    continue;
                data_seen |= i == 0 && frames_in(msg)[0] == "chat";
                core_recv_node_msg(&node, &core, msg, zclock_time());
            }
        if (items[2].revents & ZMQ_POLLIN) {
            zmsg_t *msg = zmsg_recv(v.pull);
            Frames in = frames_in(msg);
            zmsg_destroy(&msg);
            std::string command = in.size() > 5 ? in[5] : "";
            if (command == "CHANNEL_LIST")
                send_frames(v.push, control(v, true, { "CHANNEL_LIST_RESP", kVersion, CONTROL_CHANNEL, "chat" }));
            v.answered |= command == "CHANNEL_LIST_RESP";
            v.beacon_answered |= command == "BEACON_RESP";
        }
    }

    peer_t *peer(const Visitor &v) { return (peer_t *) zhash_lookup(node.peers, v.name.c_str()); }

    bool in_common(const Visitor &v)
    {
        peer_t *p = peer(v);
        return p && strcmp(p->checksum, kVersion) == 0 && zhash_size(p->common_channels) == 2;
    }

    //  Heard by heartbeat, then everything two nodes trade when they meet.
    void meet(Visitor &v, int generation)
    {
        heartbeat(v, generation);
        ASSERT_NE(peer(v), nullptr);
        send_frames(v.push, control(v, true, { "CHANNEL_LIST" }));
        send_frames(v.push, control(v, true, { "BEACON", kVersion }));
        data_seen = false;
        int64_t deadline = zclock_time() + 10000;
        while (!(data_seen && in_common(v) && v.answered && v.beacon_answered)
           &&  zclock_time() < deadline) {
            if (!data_seen)
                send_frames(v.pub, { "chat", v.name, "DATA", "text/plain", "hello" });
            pump(v, 5);
        }
        ASSERT_TRUE(data_seen && in_common(v) && v.answered && v.beacon_answered)
            << v.name << " data " << data_seen << " lists " << in_common(v)
            << " answers " << v.answered << v.beacon_answered;
    }

    void leave(Visitor &v, Leaving how, int index)
    {
        switch (how) {
        case kHalt:
            send_frames(v.pub, control(v, false, { "HALT" }));
            for (int64_t end = zclock_time() + 5000; peer(v) && zclock_time() < end; )
                pump(v, 5);
            die(v);
            break;
        case kKilled:
            //  Silent from then on: it expires at the node's next tick.
            die(v);
            peer(v)->last_seen -= node.liveness_timeout + 1;
            core_timer_tick(&node, &core, zclock_time());
            break;
        case kUndiscovered: {
            zmsg_t *command = message_of({ v.name });
            node_cmd_undiscover(&node, &core, command);
            zmsg_destroy(&command);
            die(v);
            break;
        }
        case kRestarted:
            //  Killed, and back on other ports before it expired: its
            //  heartbeat of the next launch replaces the record.
            die(v);
            come(v, v.name);
            meet(v, 2);
            leave(v, kHalt, index);
            break;
        default:
            break;
        }
        ASSERT_EQ(peer(v), nullptr) << "peer " << index << " is still known";
    }

    void churn(int first, int count)
    {
        for (int index = first; index < first + count; index++) {
            Visitor v;
            char name[17];
            snprintf(name, sizeof name, "PEER%012d", index);
            come(v, name);
            meet(v, 1);
            if (HasFatalFailure())
                return die(v);
            leave(v, (Leaving) (index % kLeavingCount), index);
            if (HasFatalFailure())
                return;
            core_timer_tick(&node, &core, zclock_time());
        }
    }

    //  The node's loop without visitors: its SUB and PULL polled, a tick
    //  every second.
    void idle(int ms)
    {
        zmq_pollitem_t items[] = { { node.sub, 0, ZMQ_POLLIN, 0 }, { core.pull, 0, ZMQ_POLLIN, 0 } };
        int64_t end = zclock_time() + ms, next_tick = zclock_time() + 1000;
        for (int64_t now = zclock_time(); now < end; now = zclock_time()) {
            zmq_poll(items, 2, (long) (std::min(next_tick, end) - now));
            for (zmq_pollitem_t &item : items) {
                zmsg_t *msg = (item.revents & ZMQ_POLLIN) ? zmsg_recv(item.socket) : NULL;
                if (msg)
                    core_recv_node_msg(&node, &core, msg, zclock_time());
            }
            if (zclock_time() >= next_tick) {
                core_timer_tick(&node, &core, zclock_time());
                next_tick += 1000;
            }
        }
    }

    //  The heap once the node has ended what the last peers left: a
    //  connection to a peer that died before it was dropped keeps its
    //  queue for the context's linger of 2 s.
    size_t settled_heap()
    {
        idle(2500);
        return heap_in_use();
    }

    zctx_t *ctx = nullptr;
    local_node_t node;
    core_state_t core;
    struct sockaddr_in heartbeat_to;
    int heartbeat_from = -1;
    bool data_seen = false;
};

//  Every departed peer used to leave its connection to the node's PUB
//  behind, its two message queues and all (some 36 KB a peer), because
//  the core never gave that socket the chance to end it; the bound here
//  is a tenth of that.
TEST_F(ChurnTest, PeersThatComeAndGoLeaveNothingBehind)
{
    const int warm_up = 24, peers = 240;
    const size_t per_peer_bound = 3600;
    churn(0, warm_up);
    ASSERT_FALSE(HasFatalFailure());
    size_t before = settled_heap();
    churn(warm_up, peers);
    ASSERT_FALSE(HasFatalFailure());
    size_t after = settled_heap();
    EXPECT_EQ(zhash_size(node.peers), 0u);
    long long growth = (long long) after - (long long) before;
    printf("heap %zu before, %zu after %d peers: %lld bytes per peer\n", before, after,
           peers, growth / peers);
    EXPECT_LT(growth, (long long) (per_peer_bound * peers))
        << "the node keeps about " << growth / peers << " bytes of every peer that has gone";
}

}  // namespace
