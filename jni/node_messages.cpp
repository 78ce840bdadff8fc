// Node messages: the split of a received message into a mesh_msg_t and its
// dispatch, the sends of application data to a channel or to one node, and
// the framing of control messages.
#include "node_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

//  ------------------------------------------------------------------ receiving

void mesh_msg_destroy(mesh_msg_t **self_p)
{
    if (!self_p || !*self_p)
        return;
    mesh_msg_t *self = *self_p;
    free(self->channel);
    free(self->node);
    free(self->type);
    zmsg_destroy(&self->payload);
    free(self);
    *self_p = NULL;
}

typedef struct {
    const char *word;
    int kind;
} kind_entry_t;

static const kind_entry_t s_kinds[] = {
    { "DATA", KIND_DATA },
    { "FILE", KIND_FILE },
};

static int s_kind_of(const char *text)
{
    for (size_t i = 0; i < sizeof s_kinds / sizeof s_kinds[0]; i++)
        if (strcmp(text, s_kinds[i].word) == 0)
            return s_kinds[i].kind;
    return KIND_OTHER;
}

//  [@target] channel sender kind type payload...; the "@" frame is never
//  compared with the own name.
int mesh_msg_split(zmsg_t *msg, mesh_msg_t **out)
{
    *out = NULL;
    mesh_msg_t *self = (mesh_msg_t *) calloc(1, sizeof(mesh_msg_t));
    if (!self) {
        zmsg_destroy(&msg);
        return -1;
    }
    self->payload = msg;
    self->channel = zmsg_popstr(msg);
    if (self->channel && self->channel[0] == '@') {
        free(self->channel);
        self->channel = zmsg_popstr(msg);
    }
    char *kind = self->channel ? zmsg_popstr(msg) : NULL;
    if (kind) {
        //  the sender's name came first; the kind follows it
        self->node = kind;
        kind = zmsg_popstr(msg);
    }
    if (kind) {
        self->kind = s_kind_of(kind);
        free(kind);
        self->type = zmsg_popstr(msg);
    }
    if (!self->type) {
        mesh_msg_destroy(&self);
        return -1;
    }
    self->internal = strncmp(self->type, INTERNAL_TYPE, INTERNAL_TYPE_LEN) == 0;
    *out = self;
    return 0;
}

//  A known sender was heard from: a lost one comes back first. The name
//  a message carries is the sender's word alone, and a record that a
//  DISCOVER message made stands against heartbeats of its name from
//  elsewhere only by what comes from its own address (from, "" when not
//  known): a node of that name elsewhere writes to us too.
static void s_note_heard(local_node_t *node, mesh_msg_t *msg, const char *from, int64_t now)
{
    peer_t *peer = (peer_t *) zhash_lookup(node->peers, msg->node);
    if (!peer)
        return;
    if (peer->lost)
        peer_reappear(node, peer);
    peer->last_seen = now;
    if (peer->address_heard && strcmp(from, peer->address) == 0)
        peer->address_heard = now;
}

//  Handlers of the message kinds; each takes the record over and sets
//  *msg_p to NULL when it keeps it.
typedef void (kind_fn)(local_node_t *node, mesh_msg_t **msg_p);

static void s_unknown_kind(local_node_t *node, mesh_msg_t **msg_p)
{
    LOGE("Received unknown message type");
}

static void s_data(local_node_t *node, mesh_msg_t **msg_p)
{
    node_deliver_data(node, *msg_p);
}

//  An offer shorter than its six frames is dropped without a word.
static void s_file(local_node_t *node, mesh_msg_t **msg_p)
{
    if (zmsg_size((*msg_p)->payload) >= 6) {
        node_recv_file_offer(node, *msg_p);
        *msg_p = NULL;              //  the offer keeps it
    }
}

//  Indexed by kind: KIND_OTHER, KIND_DATA, KIND_FILE.
static kind_fn *const s_kind_handlers[] = { s_unknown_kind, s_data, s_file };

int core_recv_node_msg(local_node_t *node, core_state_t *core, zmsg_t *msg, int64_t now)
{
    char from[INET6_ADDRSTRLEN];
    zframe_t *first = zmsg_first(msg);
    const char *address = first ? zframe_meta(first, "Peer-Address") : NULL;
    snprintf(from, sizeof from, "%s", address ? address : "");
    mesh_msg_t *mesh_msg;
    if (mesh_msg_split(msg, &mesh_msg) != 0)
        return 0;
    if (!zhash_lookup(node->channels, mesh_msg->channel)) {
        LOGE("received msg from unknown channel or not joined channel [%s]", mesh_msg->channel);
        mesh_msg_destroy(&mesh_msg);
        return -1;
    }
    s_note_heard(node, mesh_msg, from, now);
    //  A control command goes by its type, whatever its kind.
    if (mesh_msg->internal)
        node_handle_internal(node, core->ctx, node->sub, mesh_msg);
    else
        s_kind_handlers[mesh_msg->kind](node, &mesh_msg);
    mesh_msg_destroy(&mesh_msg);
    return 0;
}

//  ------------------------------------------------------------------ sending

//  Moves the frames of the command into a message of their own, so that the
//  payload goes out as it came, without a copy, and the command message is
//  left empty for its owner to release.
static zmsg_t *s_take_frames(zmsg_t *from)
{
    zmsg_t *msg = zmsg_new();
    if (!msg)
        return NULL;
    zframe_t *frame;
    while ((frame = zmsg_pop(from)))
        zmsg_append(msg, &frame);
    return msg;
}

//  CHANNEL channel DATA type payload...
int node_cmd_channel(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *channel = zmsg_popstr(msg);
    if (!channel)
        return 0;
    zmsg_t *out = s_take_frames(msg);
    if (out) {
        zmsg_pushstr(out, node->name);
        zmsg_pushstr(out, channel);
        zmsg_send(&out, node->pub);
    }
    free(channel);
    return 0;
}

//  DIRECT node channel DATA type payload...
int node_cmd_direct(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *target = zmsg_popstr(msg);
    char *channel = zmsg_popstr(msg);
    peer_t *peer = target ? (peer_t *) zhash_lookup(node->peers, target) : NULL;
    zmsg_t *out = (peer && channel) ? s_take_frames(msg) : NULL;
    if (out) {
        zmsg_pushstr(out, node->name);
        zmsg_pushstr(out, channel);
        zmsg_pushstrf(out, "@%s", target);
        node_send_to_peer(node, peer, &out);
    }
    free(target);
    free(channel);
    return 0;
}

zmsg_t *node_control_new(local_node_t *node, peer_t *peer, const char *command)
{
    zmsg_t *msg = zmsg_new();
    if (!msg)
        return NULL;
    internal_seq++;
    if (peer)
        zmsg_addstrf(msg, "@%s", peer->name);
    zmsg_addstr(msg, CONTROL_CHANNEL);
    zmsg_addstr(msg, node->name);
    zmsg_addstr(msg, "DATA");
    zmsg_addstrf(msg, "%s%5d", INTERNAL_TYPE, internal_seq);
    zmsg_addstr(msg, command);
    return msg;
}

//  A peer whose process died, or that left the network, reads nothing, and
//  its PUSH queue fills up; the PUSH sockets never wait (no send time-out),
//  so a full queue fails the send at once and the message is dropped,
//  whole, as a full PUB queue drops it. The core goes on with its ticks and
//  commands, and the peer expires as usual. A dead peer can take thousands
//  of messages: one line for the first of a run, one for every
//  PUSH_DROP_LOG_EVERY, and one with the count once a send goes out again.
#define PUSH_DROP_LOG_EVERY 1000

static void s_push_send(peer_t *peer, zmsg_t **msg_p)
{
    if (zmsg_send(msg_p, peer->push) == 0) {
        if (peer->push_dropped > 0)
            LOGE("Sending to peer %s again, %u messages to it were dropped",
                 peer->name, peer->push_dropped);
        peer->push_dropped = 0;
        return;
    }
    int error = zmq_errno();
    peer->push_dropped++;
    if (peer->push_dropped == 1)
        LOGE("Dropped a message to peer %s: %s", peer->name,
             error == EAGAIN ? "its send queue is full" : zmq_strerror(error));
    else
    if (peer->push_dropped % PUSH_DROP_LOG_EVERY == 0)
        LOGE("Dropped %u messages to peer %s so far", peer->push_dropped, peer->name);
}

void node_send_to_peer(local_node_t *node, peer_t *peer, zmsg_t **msg_p)
{
    if (peer->push)
        s_push_send(peer, msg_p);
    else
        zmsg_send(msg_p, node->pub);
}

void node_version_text(local_node_t *node, peer_t *peer, char *buf, size_t size)
{
    if (peer->push)
        snprintf(buf, size, "%d", node->checksum);
    else
        snprintf(buf, size, "%d %d", node->checksum, node->pull_port);
}
