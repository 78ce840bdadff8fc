// File offers inside the node core, without a JVM: offers taken from node
// messages into the offer table (or refused), FILE_OK turned into the
// engine's fetch command, FILE_KO, the bound on offers left unanswered, and
// the offer sent out for a new share. The callbacks themselves are covered
// by the node tests with real JVMs; the bound's test sees recvFileNotify
// through a stand-in for the few JNI calls an offer makes.
#include <gtest/gtest.h>

#include <stdarg.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "node_private.h"
#include "support/heap_in_use.h"
#include "support/log_capture.h"

namespace {

using Frames = std::vector<std::string>;
using Seq = decltype(file_offer_seq);   //  Offer keys are its decimal texts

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
        Seq seq = file_offer_seq;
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
        Seq seq = file_offer_seq;
        node_recv_file_offer(&node, offer_msg(c.payload));
        EXPECT_EQ(0u, zhash_size(node.file_offers));
        EXPECT_EQ(seq, file_offer_seq);
    }
}

TEST_F(OffersTest, EachOfferGetsANewKeyAndExtraFramesAreIgnored)
{
    Frames first = payload("/sdcard/DCIM/photo.jpg", "10", "10.9.0.7", "50000");
    first.push_back("an extra frame");
    Seq seq = file_offer_seq;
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
    Seq seq = file_offer_seq;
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
    Seq seq = file_offer_seq;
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

//  ------------------------------------------------------------------ bound

//  The JNI calls that an offer's callbacks make, and nothing else: Java
//  strings are heap copies of their texts; recvFileNotify is counted with
//  the arguments of its last call, recvFileFailed with those of its first
//  and last.
struct FakeJvm {
    JNINativeInterface_ table;
    JNIEnv env;
    static long notified;
    static Frames last;                 //  Its string arguments, then the size
    static long failed;
    static Frames first_failed;         //  Its string arguments, then the reason
    static Frames last_failed;
    static char notify_id, failed_id;   //  What the two method ids point at

    static jstring new_string(JNIEnv *, const char *text)
    {
        return reinterpret_cast<jstring>(strdup(text));
    }
    static void delete_ref(JNIEnv *, jobject ref)
    {
        free(ref);
    }
    static jboolean exception_check(JNIEnv *)
    {
        return JNI_FALSE;
    }
    static void call_void(JNIEnv *, jobject, jmethodID method, va_list args)
    {
        if (method == reinterpret_cast<jmethodID>(&failed_id)) {
            last_failed.clear();
            for (int i = 0; i < 5; i++)
                last_failed.push_back(reinterpret_cast<const char *>(va_arg(args, jobject)));
            last_failed.push_back(std::to_string(va_arg(args, jint)));
            if (failed++ == 0)
                first_failed = last_failed;
            return;
        }
        ASSERT_EQ(reinterpret_cast<jmethodID>(&notify_id), method);
        notified++;
        last.clear();
        for (int i = 0; i < 6; i++)
            last.push_back(reinterpret_cast<const char *>(va_arg(args, jobject)));
        jlong size = va_arg(args, jlong);
        last.push_back(reinterpret_cast<const char *>(va_arg(args, jobject)));
        last.push_back(std::to_string(size));
    }
    explicit FakeJvm(local_node_t *node)
    {
        memset(&table, 0, sizeof table);
        table.NewStringUTF = new_string;
        table.DeleteLocalRef = delete_ref;
        table.ExceptionCheck = exception_check;
        table.CallVoidMethodV = call_void;
        env.functions = &table;
        node->env = &env;
        node->thiz = reinterpret_cast<jobject>(this);
        node->recvFileNotify = reinterpret_cast<jmethodID>(&notify_id);
        node->recvFileFailed = reinterpret_cast<jmethodID>(&failed_id);
        notified = failed = 0;
        last.clear();
        first_failed.clear();
        last_failed.clear();
    }
};
long FakeJvm::notified;
Frames FakeJvm::last;
long FakeJvm::failed;
Frames FakeJvm::first_failed;
Frames FakeJvm::last_failed;
char FakeJvm::notify_id;
char FakeJvm::failed_id;

class OfferBoundTest : public OffersTest {
protected:
    //  count offers from one sender, none of them answered.
    void flood(long count)
    {
        for (long i = 0; i < count; i++)
            node_recv_file_offer(&node, offer_msg(payload("/sdcard/flood.bin", "10", "10.9.0.7", "50000")));
    }

    static zmsg_t *answer(const std::string &key)
    {
        zmsg_t *cmd = zmsg_new();
        for (const char *f : { key.c_str(), "30000", "0", "65536" })
            zmsg_addstr(cmd, f);
        return cmd;
    }

    int file_ok(const std::string &key)
    {
        zmsg_t *cmd = answer(key);
        int rc = node_cmd_file_ok(&node, &core, cmd);
        zmsg_destroy(&cmd);
        return rc;
    }

    int file_ko(const std::string &key)
    {
        zmsg_t *cmd = answer(key);
        int rc = node_cmd_file_ko(&node, &core, cmd);
        zmsg_destroy(&cmd);
        return rc;
    }

    bool kept(Seq seq)
    {
        return zhash_lookup(node.file_offers, std::to_string(seq).c_str()) != NULL;
    }

    static size_t lines_with(const std::string &log, const std::string &text)
    {
        size_t lines = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            lines++;
        return lines;
    }
};

TEST_F(OfferBoundTest, FloodOfUnansweredOffersHoldsBoundedHeapAndNewOffersStillReachJava)
{
    const long kFlood = 200000;
    FakeJvm jvm(&node);
    Seq first = file_offer_seq;
    long long before = heap_in_use();
    LogCapture capture;
    flood(kFlood / 2);
    long long half = heap_in_use();
    flood(kFlood / 2);
    long long after = heap_in_use();
    std::string log = capture.text();
    //  Past the bound an offer costs nothing that stays: the second half of
    //  the flood adds no more than the slack of the allocator's counts
    //  (each offer held several hundred bytes when nothing bounded them),
    //  and the whole table stays a small part of a phone's memory.
    EXPECT_LT(after - half, 64 * 1024) << "half " << half << " after " << after;
    EXPECT_LT(after - before, 8 * 1024 * 1024) << "before " << before << " after " << after;
    EXPECT_EQ(kFlood, FakeJvm::notified);
    //  One line every few seconds, never one per dropped offer.
    size_t lines = lines_with(log, "Dropping the oldest unanswered file offer");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 50u);

    //  An offer after the flood reaches Java, and its key answers it.
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/after.bin", "77", "10.9.0.7", "50000")));
    ASSERT_EQ(kFlood + 1, FakeJvm::notified);
    std::string key = std::to_string(first + kFlood);
    Frames want = { "SHARERNODE01C000", "films", "after.bin", "CRC32:1A2B3C4D", "xid-1",
                    "video/mp4", key, "77" };
    EXPECT_EQ(want, FakeJvm::last);
    EXPECT_EQ(0, file_ok(key));
    Frames fetch = read(engine_reader);
    ASSERT_GE(fetch.size(), 6u);
    EXPECT_EQ("/sdcard/after.bin", fetch[5]);

    //  The first offers of the flood went: their keys are unknown keys.
    size_t left = zhash_size(node.file_offers);
    EXPECT_EQ(-1, file_ok(std::to_string(first)));
    EXPECT_EQ(0, file_ko(std::to_string(first + 1)));
    EXPECT_EQ(left, zhash_size(node.file_offers));
    EXPECT_TRUE(nothing(engine_reader));
}

TEST_F(OfferBoundTest, AtTheBoundTheOldestUnansweredOfferGoesAndAnsweredOnesAreSkipped)
{
    LogCapture capture;
    //  The bound is where the table stops growing.
    Seq first = file_offer_seq;
    size_t bound = 0;
    do {
        bound = zhash_size(node.file_offers);
        flood(1);
    } while (zhash_size(node.file_offers) > bound && bound < 100000);
    ASSERT_EQ(bound, zhash_size(node.file_offers)) << "no bound below 100000 offers";
    //  Far above the few offers a user leaves waiting.
    EXPECT_GE(bound, 1000u);
    EXPECT_FALSE(kept(first));
    EXPECT_TRUE(kept(first + 1));

    //  Answered offers leave room, and the next oldest ones are skipped
    //  when the table is full again.
    EXPECT_EQ(0, file_ko(std::to_string(first + 1)));
    EXPECT_EQ(0, file_ok(std::to_string(first + 3)));
    EXPECT_EQ("/sdcard/flood.bin", read(engine_reader).at(5));
    flood(2);
    EXPECT_TRUE(kept(first + 2));
    flood(2);
    for (Seq seq = first; seq <= first + 4; seq++)
        EXPECT_FALSE(kept(seq)) << seq - first;
    EXPECT_TRUE(kept(first + 5));
    EXPECT_EQ(bound, zhash_size(node.file_offers));

    //  Three offers dropped within moments: one line, for the first.
    std::string log = capture.text();
    EXPECT_EQ(1u, lines_with(log, "Dropping"));
    EXPECT_NE(std::string::npos, log.find(log_line('E', "Dropping the oldest unanswered file offer: "
                                                   + std::to_string(bound) + " unanswered already, "
                                                   "1 dropped since last logged"))) << log;
}

//  An offer holds what it names and nothing that its sender added: frames
//  past the six would stay with every unanswered offer.
TEST_F(OfferBoundTest, OfferKeepsNoFramesPastTheSix)
{
    FakeJvm jvm(&node);
    Frames frames = payload("/sdcard/padded.bin", "10", "10.9.0.7", "50000");
    frames.push_back(std::string(4 * 1024 * 1024, 'x'));
    long long before = heap_in_use();
    node_recv_file_offer(&node, offer_msg(frames));
    long long after = heap_in_use();
    ASSERT_EQ(1, FakeJvm::notified);
    ASSERT_NE(nullptr, stored());
    EXPECT_LT(after - before, 64 * 1024) << "before " << before << " after " << after;
}

//  Offers of the longest texts a real offer has fill the bytes the table
//  may hold before its number: the oldest go, and what is kept stays
//  within those bytes.
TEST_F(OfferBoundTest, OffersOfLongTextsHoldBoundedBytes)
{
    FakeJvm jvm(&node);
    const size_t path_length = 4000;
    const long count = 4096;
    Seq first = file_offer_seq;
    long long before = heap_in_use();
    LogCapture capture;
    for (long i = 0; i < count; i++) {
        std::string path = "/sdcard/" + std::string(path_length - 8, 'a' + i % 26);
        node_recv_file_offer(&node, offer_msg(payload(path, "10", "10.9.0.7", "50000")));
    }
    long long after = heap_in_use();
    EXPECT_EQ(count, FakeJvm::notified);
    EXPECT_LE(node.file_offers_bytes, (size_t) FILE_OFFERS_BYTES_MAX);
    EXPECT_LT(after - before, (long long) (FILE_OFFERS_BYTES_MAX + (1u << 20)))
        << "before " << before << " after " << after;
    EXPECT_LT(zhash_size(node.file_offers), (size_t) count);
    EXPECT_FALSE(kept(first));
    EXPECT_TRUE(kept(first + count - 1));
    EXPECT_NE(capture.text().find("Dropping the oldest unanswered file offer"), std::string::npos);
    //  Answered or dropped, every offer gives back what it held.
    zhash_destroy(&node.file_offers);
    node.file_offers = zhash_new();
    EXPECT_EQ(node.file_offers_bytes, 0u);
}

//  No real offer names more than a path of the longest a file system takes
//  and a few short names: one offer of huge texts is refused before it is
//  kept or told to Java, and pushes out none of the offers the
//  application was told of.
TEST_F(OfferBoundTest, OfferOfHugeTextsIsRefusedAndPushesOutNone)
{
    FakeJvm jvm(&node);
    Seq first = file_offer_seq;
    flood(100);
    mesh_msg_t *huge = offer_msg(payload("/sdcard/" + std::string(32u << 20, 'h'), "10",
                                         "10.9.0.7", "50000"));
    long long before = heap_in_use();
    LogCapture capture;
    node_recv_file_offer(&node, huge);
    long long after = heap_in_use();
    //  A second one within moments is counted, not logged.
    node_recv_file_offer(&node, offer_msg(payload("/sdcard/" + std::string(64 * 1024, 'h'), "10",
                                                  "10.9.0.7", "50000")));
    std::string log = capture.text();
    EXPECT_EQ(100, FakeJvm::notified);
    EXPECT_EQ(0, FakeJvm::failed);
    EXPECT_EQ(100u, zhash_size(node.file_offers));
    EXPECT_LE(node.file_offers_bytes, (size_t) FILE_OFFERS_BYTES_MAX);
    EXPECT_LT(after - before, 64 * 1024) << "before " << before << " after " << after;
    std::string line = log_line('E', "Refusing a file offer of ");
    line.pop_back();
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    EXPECT_EQ(1u, lines_with(log, "Refusing a file offer")) << log;
    //  The offers the application was told of can all be accepted.
    for (Seq seq = first; seq < first + 100; seq++) {
        ASSERT_EQ(0, file_ok(std::to_string(seq))) << seq - first;
        EXPECT_EQ("/sdcard/flood.bin", read(engine_reader).at(5));
    }
}

//  Every text of an offer counts, and an offer of the longest texts real
//  ones have is kept.
TEST_F(OfferBoundTest, OfferTextsAtTheirLongestAreKeptAndAnyHugeOneIsRefused)
{
    const std::string longest_path = "/sdcard/" + std::string(4095 - 8, 'p');
    const std::string name(255, 'n');
    const std::string huge(64 * 1024, 'h');
    struct Case {
        const char *what;
        Frames payload;
        std::string sender, channel, type;
        bool kept;
    } cases[] = {
        { "longest path and names", { name, longest_path, name, "10", "10.9.0.7", "50000" },
          name, name, name, true },
        { "path", payload("/sdcard/" + huge, "10", "10.9.0.7", "50000"), "S", "films", "t", false },
        { "exchange id", { huge, "/sdcard/a.bin", "CRC32:1", "10", "10.9.0.7", "50000" },
          "S", "films", "t", false },
        { "hash", { "xid", "/sdcard/a.bin", huge, "10", "10.9.0.7", "50000" }, "S", "films", "t", false },
        { "sender", payload("/sdcard/a.bin", "10", "10.9.0.7", "50000"), huge, "films", "t", false },
        { "channel", payload("/sdcard/a.bin", "10", "10.9.0.7", "50000"), "S", huge, "t", false },
        { "type", payload("/sdcard/a.bin", "10", "10.9.0.7", "50000"), "S", "films", huge, false },
    };
    FakeJvm jvm(&node);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zhash_destroy(&node.file_offers);
        node.file_offers = zhash_new();
        long notified = FakeJvm::notified;
        mesh_msg_t *msg = offer_msg(c.payload);
        free(msg->node);
        free(msg->channel);
        free(msg->type);
        msg->node = strdup(c.sender.c_str());
        msg->channel = strdup(c.channel.c_str());
        msg->type = strdup(c.type.c_str());
        node_recv_file_offer(&node, msg);
        EXPECT_EQ(c.kept, stored() != NULL);
        EXPECT_EQ(notified + (c.kept ? 1 : 0), FakeJvm::notified);
    }
}

//  An offer pushed out at the bound was shown to the application, which
//  may let its user accept it at any later time: it ends as a fetch that
//  could not start, with the names recvFileNotify gave, when it goes.
TEST_F(OfferBoundTest, OfferPushedOutAtTheBoundFailsTowardJavaWithItsNames)
{
    FakeJvm jvm(&node);
    const long count = 4200;
    Seq first = file_offer_seq;
    for (long i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        node_recv_file_offer(&node, offer_msg({ "xid-" + n, "/sdcard/offer-" + n + ".bin",
                                                "CRC32:1A2B3C4D", "10", "10.9.0.7", "50000" }));
    }
    long held = (long) zhash_size(node.file_offers);
    ASSERT_LT(held, count);
    EXPECT_EQ(count, FakeJvm::notified);
    EXPECT_EQ(count - held, FakeJvm::failed);
    Frames want = { "SHARERNODE01C000", "films", "offer-0.bin", "CRC32:1A2B3C4D", "xid-0", "-2" };
    EXPECT_EQ(want, FakeJvm::first_failed);
    std::string last_gone = std::to_string(count - held - 1);
    want = { "SHARERNODE01C000", "films", "offer-" + last_gone + ".bin", "CRC32:1A2B3C4D",
             "xid-" + last_gone, "-2" };
    EXPECT_EQ(want, FakeJvm::last_failed);
    EXPECT_FALSE(kept(first + count - held - 1));
    EXPECT_TRUE(kept(first + count - held));

    //  Its accept starts nothing and tells nothing more.
    EXPECT_EQ(-1, file_ok(std::to_string(first)));
    EXPECT_TRUE(nothing(engine_reader));
    EXPECT_EQ(count - held, FakeJvm::failed);
}

//  Keys are never reused, and the oldest offer is found whatever number
//  the counter shows: the bound holds across the counter's limit.
TEST_F(OfferBoundTest, BoundHoldsAcrossTheKeyCounterLimit)
{
    Seq saved = file_offer_seq;
    file_offer_seq = std::numeric_limits<Seq>::max() - 1000;
    Seq first = file_offer_seq;
    const long count = 6000;
    size_t most = 0;
    for (long i = 0; i < count; i++) {
        flood(1);
        most = std::max(most, zhash_size(node.file_offers));
    }
    EXPECT_LE(most, (size_t) FILE_OFFERS_MAX);
    EXPECT_EQ((size_t) FILE_OFFERS_MAX, zhash_size(node.file_offers));
    //  The newest offers are held under keys of their own, the oldest gone.
    EXPECT_FALSE(kept(first));
    EXPECT_FALSE(kept(first + 1000));
    EXPECT_TRUE(kept(first + (Seq) (count - FILE_OFFERS_MAX)));
    EXPECT_TRUE(kept(first + (Seq) (count - 1)));
    //  The newest answered, the next offers come after the ones left, and
    //  the oldest of those goes at the bound again.
    EXPECT_EQ(0, file_ok(std::to_string(first + (Seq) (count - 1))));
    EXPECT_EQ("/sdcard/flood.bin", read(engine_reader).at(5));
    flood(2);
    EXPECT_FALSE(kept(first + (Seq) (count - FILE_OFFERS_MAX)));
    EXPECT_TRUE(kept(first + (Seq) (count - FILE_OFFERS_MAX + 1)));
    EXPECT_TRUE(kept(first + (Seq) count));
    EXPECT_TRUE(kept(first + (Seq) (count + 1)));
    file_offer_seq = saved;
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
