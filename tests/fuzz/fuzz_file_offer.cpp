// File offers from any node, and the events our engine reports: the input
// is cut into frames at each 0xff byte. As an offer's payload it must be
// refused, or stored with every field in its range and a file name that is
// no path; the stored offer then goes to the engine as a twelve-frame
// fetch. As an engine event (its word picked by the first byte) it must be
// read without touching a frame that is not there.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_frames.h"
#include "node_private.h"

static void *s_zmq_ctx;
static void *s_engine_reader;       //  Other end of the node's transfer pipe
static void *s_pub_reader;          //  Other end of the node's PUB
static local_node_t s_node;
static core_state_t s_core;

static void *
s_pair(const char *endpoint, void **reader)
{
    void *writer = zmq_socket(s_zmq_ctx, ZMQ_PAIR);
    *reader = zmq_socket(s_zmq_ctx, ZMQ_PAIR);
    int hwm = 0;
    zmq_setsockopt(writer, ZMQ_SNDHWM, &hwm, sizeof hwm);
    zmq_setsockopt(*reader, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_bind(*reader, endpoint);
    zmq_connect(writer, endpoint);
    return writer;
}

//  Frames a reader holds, all read and dropped; returns how many messages.
static int
s_drain(void *reader, size_t *last_frames)
{
    int count = 0;
    zmsg_t *msg;
    while ((msg = torvo_recv_nowait(reader))) {
        *last_frames = zmsg_size(msg);
        zmsg_destroy(&msg);
        count++;
    }
    return count;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("TORVO_LOG_LEVEL", "S", 1);
    s_zmq_ctx = zmq_ctx_new();
    memset(&s_node, 0, sizeof s_node);
    s_node.file_offers = zhash_new();
    s_node.peers = zhash_new();
    strcpy(s_node.name, "FUZZNODE0000C000");
    s_node.pub = s_pair("inproc://fuzz-pub", &s_pub_reader);
    s_core.transfer_pipe = s_pair("inproc://fuzz-engine", &s_engine_reader);
    strcpy(local_address, "10.1.2.3");
    transfer_port = 50000;
    return 0;
}

static void
s_offer(const uint8_t *data, size_t size)
{
    mesh_msg_t *msg = (mesh_msg_t *) calloc(1, sizeof(mesh_msg_t));
    msg->channel = strdup("fuzz");
    msg->node = strdup("SHARER");
    msg->type = strdup("t");
    msg->kind = KIND_FILE;
    msg->payload = fuzz_frames(data, size);
    uint64_t seq = file_offer_seq;
    node_recv_file_offer(&s_node, msg);

    size_t stored = zhash_size(s_node.file_offers);
    if (stored > 1 || file_offer_seq != seq + stored)
        abort();
    if (!stored)
        return;
    file_offer_t *offer = (file_offer_t *) zhash_first(s_node.file_offers);
    struct in_addr parsed;
    if (offer->port < 49152 || offer->port > 65535
    ||  inet_pton(AF_INET, offer->address, &parsed) != 1)
        abort();
    char *name = offer_file_name(offer->path);
    if (!name || strchr(name, '/') || streq(name, "..") || streq(name, "."))
        abort();
    free(name);

    zmsg_t *ok = zmsg_new();
    zmsg_addstr(ok, zhash_cursor(s_node.file_offers));
    if (node_cmd_file_ok(&s_node, &s_core, ok) != 0 || zhash_size(s_node.file_offers) != 0)
        abort();
    zmsg_destroy(&ok);
    size_t frames = 0;
    if (s_drain(s_engine_reader, &frames) != 1 || frames != 10)
        abort();
}

static void
s_event(const uint8_t *data, size_t size)
{
    static const char *words[] = { "PROGRESS", "DONE", "FAILED", "TIME_OUT", "SHARED",
                                   "SENT_CHUNK", "SENT_FILE", "QUEUED", "CANCELED" };
    if (size == 0)
        return;
    zmsg_t *event = fuzz_frames(data + 1, size - 1);
    zmsg_pushstr(event, words[data[0] % (sizeof words / sizeof words[0])]);
    int shared = data[0] % (sizeof words / sizeof words[0]) == 4;
    size_t given = zmsg_size(event) - 1;
    core_handle_transfer_event(&s_node, &s_core, event);
    size_t frames = 0;
    int sent = s_drain(s_pub_reader, &frames);
    //  Only a whole SHARED event leaves the node, as one offer.
    if (sent != (shared && given >= 7 ? 1 : 0))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & 0x80)
        s_event(data + 1, size - 1);
    else
        s_offer(data + 1, size - 1);
    return 0;
}
