// File offers inside the node core, without a JVM: offers taken from node
// messages into the offer table (or refused), FILE_OK turned into the
// engine's fetch command, FILE_KO, and the offer sent out for a new share.
// The callbacks themselves are covered by the node tests with real JVMs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_private.h"

namespace {

using Frames = std::vector<std::string>;

//  Every frame of a message, the message consumed.
Frames frames_of(zmsg_t *msg)
{
    Frames out;
    while (zmsg_size(msg) > 0) {
        char *text = zmsg_popstr(msg);
        out.push_back(text);
        free(text);
    }
    zmsg_destroy(&msg);
    return out;
}

//  One node record with the tables and sockets these steps use; each
//  socket the node sends on is one end of an in-process pair whose other
//  end the test reads.
class OffersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zmq_ctx = zmq_ctx_new();
        memset(&node, 0, sizeof node);
        memset(&core, 0, sizeof core);
        node.file_offers = zhash_new();
        node.peers = zhash_new();
        strcpy(node.name, "SHARERNODE01C000");
        node.pub = pair(&pub_reader);
        core.transfer_pipe = pair(&engine_reader);
        strcpy(local_address, "10.9.0.7");
        transfer_port = 50123;
    }

    void TearDown() override
    {
        zhash_destroy(&node.file_offers);
        zhash_destroy(&node.peers);
        for (void *s : sockets)
            zmq_close(s);
        zmq_ctx_term(zmq_ctx);
    }

    void *pair(void **reader)
    {
        char endpoint[64];
        snprintf(endpoint, sizeof endpoint, "inproc://offers-%zu", sockets.size());
        void *writer = zmq_socket(zmq_ctx, ZMQ_PAIR);
        *reader = zmq_socket(zmq_ctx, ZMQ_PAIR);
        int linger = 0;
        zmq_setsockopt(writer, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(*reader, ZMQ_LINGER, &linger, sizeof linger);
        zmq_bind(*reader, endpoint);
        zmq_connect(writer, endpoint);
        sockets.push_back(writer);
        sockets.push_back(*reader);
        return writer;
    }

    //  Frames waiting on a reader, or none. In-process sends are queued
    //  by the time zmsg_send returns, so a short wait tells "nothing".
    static Frames read(void *reader, int wait_ms = 200)
    {
        zmq_pollitem_t item = { reader, 0, ZMQ_POLLIN, 0 };
        if (zmq_poll(&item, 1, wait_ms) <= 0)
            return {};
        return frames_of(zmsg_recv(reader));
    }

    static bool nothing(void *reader)
    {
        return read(reader, 10).empty();
    }

    //  A received offer as core_recv_node_msg hands it over.
    static mesh_msg_t *offer_msg(const Frames &payload)
    {
        mesh_msg_t *msg = (mesh_msg_t *) calloc(1, sizeof(mesh_msg_t));
        msg->channel = strdup("films");
        msg->node = strdup("SHARERNODE01C000");
        msg->type = strdup("video/mp4");
        msg->kind = KIND_FILE;
        msg->payload = zmsg_new();
        for (const std::string &frame : payload)
            zmsg_addmem(msg->payload, frame.data(), frame.size());
        return msg;
    }

    static Frames payload(const std::string &path, const std::string &size,
                          const std::string &address, const std::string &port)
    {
        return { "xid-1", path, "CRC32:1A2B3C4D", size, address, port };
    }

    //  The single offer in the table, or NULL.
    file_offer_t *stored()
    {
        return zhash_size(node.file_offers) == 1
             ? (file_offer_t *) zhash_first(node.file_offers) : NULL;
    }

    void *zmq_ctx;
    std::vector<void *> sockets;
    local_node_t node;
    core_state_t core;
    void *pub_reader;
    void *engine_reader;
};

//  ------------------------------------------------------------------ receiving

TEST_F(OffersTest, SizeAndPortFramesAreReadAsCNumbersAndChecked)
{
    struct Case {
        const char *size, *port;
        bool taken;
        unsigned int want_size;
        int want_port;
    } cases[] = {
        { "1234", "49152", true, 1234, 49152 },
        { "4294967295", "65535", true, 4294967295u, 65535 },
        { "010", "0xC000", true, 8, 49152 },          //  octal size, hex port
        { "  +77tail", "50000x", true, 77, 50000 },   //  text after the digits
        { "-1", "50000", true, 4294967295u, 50000 },  //  minus is modulo 2^32
        { "0", "50000", true, 0, 50000 },
        { "4294967296", "50000", false, 0, 0 },       //  beyond 32 bits
        { "99999999999999999999999", "50000", false, 0, 0 },
        { "", "50000", false, 0, 0 },                 //  no digits
        { "abc", "50000", false, 0, 0 },
        { "0x", "50000", true, 0, 50000 },            //  "0" read, 'x' after it
        { "100", "49151", false, 0, 0 },
        { "100", "65536", false, 0, 0 },
        { "100", "-49152", false, 0, 0 },
        { "100", "4294967296", false, 0, 0 },         //  overflow
        { "100", "port", false, 0, 0 },
        { "100", "", false, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("size [") + c.size + "] port [" + c.port + "]");
        zhash_destroy(&node.file_offers);
        node.file_offers = zhash_new();
        long seq = file_offer_seq;
        node_recv_file_offer(&node, offer_msg(payload("/sdcard/a.bin", c.size, "10.9.0.7", c.port)));
        file_offer_t *offer = stored();
        ASSERT_EQ(c.taken, offer != NULL);
        //  A refused offer uses no key.
        EXPECT_EQ(seq + (c.taken ? 1 : 0), file_offer_seq);
        if (!offer)
            continue;
        EXPECT_EQ(c.want_size, offer->size);
        EXPECT_EQ(c.want_port, offer->port);
        EXPECT_EQ(std::to_string(seq), zhash_cursor(node.file_offers));
    }
}

TEST_F(OffersTest, OffersWithoutUsableNameAddressOrFramesAreDropped)
{
    struct Case {
        const char *what;
        Frames payload;
    } cases[] = {
        { "five frames", { "xid-1", "/sdcard/a.bin", "CRC32:1", "10", "10.9.0.7" } },
        { "dot-name", payload(".hidden", "10", "10.9.0.7", "50000") },
        { "parent dir", payload("/sdcard/..", "10", "10.9.0.7", "50000") },
        { "root only", payload("///", "10", "10.9.0.7", "50000") },
        { "empty path", payload("", "10", "10.9.0.7", "50000") },
        { "host name", payload("/sdcard/a.bin", "10", "example.invalid", "50000") },
        { "zmq source", payload("/sdcard/a.bin", "10", "eth0;10.9.0.7", "50000") },
        { "empty address", payload("/sdcard/a.bin", "10", "", "50000") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long seq = file_offer_seq;
        node_recv_file_offer(&node, offer_msg(c.payload));
        EXPECT_EQ(0u, zhash_size(node.file_offers));
        EXPECT_EQ(seq, file_offer_seq);
    }
}

TEST_F(OffersTest, EachOfferGetsANewKeyAndExtraFramesAreIgnored)
{
    Frames first = payload("/sdcard/DCIM/photo.jpg", "10", "10.9.0.7", "50000");
    first.push_back("an extra frame");
    long seq = file_offer_seq;
    node_recv_file_offer(&node, offer_msg(first));
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/DCIM/photo.jpg", "10", "10.9.0.7", "50000")));
    ASSERT_EQ(2u, zhash_size(node.file_offers));
    file_offer_t *offer = (file_offer_t *) zhash_lookup(node.file_offers, std::to_string(seq).c_str());
    ASSERT_NE(nullptr, offer);
    EXPECT_STREQ("/sdcard/DCIM/photo.jpg", offer->path);
    EXPECT_STREQ("CRC32:1A2B3C4D", offer->hash);
    EXPECT_STREQ("10.9.0.7", offer->address);
    EXPECT_NE(nullptr, zhash_lookup(node.file_offers, std::to_string(seq + 1).c_str()));
}

TEST_F(OffersTest, FileNameIsTheLastComponentAndNeverAPath)
{
    struct Case {
        const char *path, *name;
    } cases[] = {
        { "/sdcard/DCIM/photo.jpg", "photo.jpg" },
        { "photo.jpg", "photo.jpg" },
        { "/sdcard/DCIM/", "DCIM" },
        { "/photo.jpg", "photo.jpg" },    //  no leading '/' for the application
        { "/sdcard/.hidden", ".hidden" },
        { ".hidden", NULL },
        { "/a/..", NULL },
        { "/a/.", NULL },
        { "/..", NULL },
        { "/", NULL },
        { "", NULL },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char *name = offer_file_name(c.path);
        if (c.name)
            EXPECT_STREQ(c.name, name);
        else
            EXPECT_EQ(nullptr, name);
        free(name);
    }
}

//  ------------------------------------------------------------------ answers

TEST_F(OffersTest, FileOkHandsTheEngineTheFetchAndForgetsTheOffer)
{
    long seq = file_offer_seq;
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/big.iso", "3000000000", "10.9.0.7", "0xC001")));
    std::string key = std::to_string(seq);
    ASSERT_NE(nullptr, zhash_lookup(node.file_offers, key.c_str()));

    zmsg_t *cmd = zmsg_new();
    for (const char *f : { key.c_str(), "30000", "0", "65536" })
        zmsg_addstr(cmd, f);
    EXPECT_EQ(0, node_cmd_file_ok(&node, &core, cmd));
    zmsg_destroy(&cmd);
    //  The pipe carries the size as its signed 32-bit reading.
    Frames want = { "FILE", "films", "SHARERNODE01C000", "video/mp4", "xid-1", "/sdcard/big.iso",
                    "CRC32:1A2B3C4D", "-1294967296", "10.9.0.7", "49153", "30000", "0", "65536" };
    EXPECT_EQ(want, read(engine_reader));
    EXPECT_EQ(nullptr, zhash_lookup(node.file_offers, key.c_str()));

    //  The key is used up: a second answer finds nothing and ends the pass.
    cmd = zmsg_new();
    zmsg_addstr(cmd, key.c_str());
    EXPECT_EQ(-1, node_cmd_file_ok(&node, &core, cmd));
    zmsg_destroy(&cmd);
    cmd = zmsg_new();
    EXPECT_EQ(-1, node_cmd_file_ok(&node, &core, cmd));
    zmsg_destroy(&cmd);
    EXPECT_TRUE(nothing(engine_reader));
}

TEST_F(OffersTest, FileKoForgetsOnlyTheNamedOffer)
{
    long seq = file_offer_seq;
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/a.bin", "10", "10.9.0.7", "50000")));
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/b.bin", "10", "10.9.0.7", "50000")));
    std::string first = std::to_string(seq);
    for (const std::string &key : { std::string("no-such-key"), first }) {
        zmsg_t *cmd = zmsg_new();
        zmsg_addstr(cmd, key.c_str());
        EXPECT_EQ(0, node_cmd_file_ko(&node, &core, cmd));
        zmsg_destroy(&cmd);
    }
    EXPECT_EQ(1u, zhash_size(node.file_offers));
    EXPECT_NE(nullptr, zhash_lookup(node.file_offers, std::to_string(seq + 1).c_str()));
    EXPECT_TRUE(nothing(engine_reader));
}

//  ------------------------------------------------------------------ sharing

//  The engine's "SHARED" event as core_handle_transfer_event gets it.
static zmsg_t *shared_event(const char *target)
{
    zmsg_t *msg = zmsg_new();
    for (const char *f : { "SHARED", target, "films", "video/mp4", "xid-9", "/sdcard/f.mp4",
                           "CRC32:DEADBEEF", "3000000000" })
        zmsg_addstr(msg, f);
    return msg;
}

TEST_F(OffersTest, SharedGoesToTheChannelOrToOneNode)
{
    void *push_reader;
    peer_t peer;
    memset(&peer, 0, sizeof peer);
    peer.push = pair(&push_reader);
    peer_t pushless;
    memset(&pushless, 0, sizeof pushless);
    zhash_insert(node.peers, "PEERWITHPUSHC002", &peer);
    zhash_insert(node.peers, "PEERNOPUSH00C004", &pushless);

    Frames offer = { "films", "SHARERNODE01C000", "FILE", "video/mp4", "xid-9", "/sdcard/f.mp4",
                     "CRC32:DEADBEEF", "3000000000", "10.9.0.7", "50123" };
    struct Case {
        const char *target;
        bool on_push;
    } cases[] = {
        { "", false },
        { "PEERWITHPUSHC002", true },
        { "PEERNOPUSH00C004", false },
        { "UNKNOWNPEER0C006", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("target [") + c.target + "]");
        EXPECT_EQ(0, core_handle_transfer_event(&node, &core, shared_event(c.target)));
        Frames want = offer;
        if (*c.target)
            want.insert(want.begin(), std::string("@") + c.target);
        EXPECT_EQ(want, read(c.on_push ? push_reader : pub_reader));
        EXPECT_TRUE(nothing(c.on_push ? pub_reader : push_reader));
    }
}

TEST_F(OffersTest, EventsMissingFramesOrOfOtherWordsSendNothing)
{
    //  Without a JVM no callback can be seen here; what matters is that
    //  short events are read safely and nothing leaves the node.
    std::vector<Frames> events = {
        { "SHARED", "", "films", "video/mp4", "xid-9", "/sdcard/f.mp4", "CRC32:1" },
        { "SHARED" },
        { "QUEUED", "/p", "h", "", "", "c", "n", "t", "x" },
        { "CANCELED", "x" },
        { "PROGRESS", "/p", "h", "10" },
        { "DONE", "/p" },
        { "FAILED" },
        { "TIME_OUT", "/p", "h", "", "", "c", "n", "t" },
        { "SENT_CHUNK", "/p", "10", "5", "0", "h", "t", "c", "n" },
        { "SENT_FILE", "/p" },
    };
    for (const Frames &event : events) {
        SCOPED_TRACE(event[0] + " with " + std::to_string(event.size() - 1) + " frames");
        zmsg_t *msg = zmsg_new();
        for (const std::string &f : event)
            zmsg_addstr(msg, f.c_str());
        EXPECT_EQ(0, core_handle_transfer_event(&node, &core, msg));
        EXPECT_TRUE(nothing(pub_reader));
        EXPECT_TRUE(nothing(engine_reader));
    }
    EXPECT_EQ(0, core_handle_transfer_event(&node, &core, zmsg_new()));
}

}  // namespace
