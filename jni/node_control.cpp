// The control protocol between nodes: the handler of received control
// commands (a table of command words) and the senders of requests, probes
// and the HALT broadcast.
#include "node_private.h"

#include <stdlib.h>
#include <string.h>

#define VERSION_TEXT_MAX 32

typedef void (control_fn)(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                          mesh_msg_t *msg);

//  ------------------------------------------------------------------ senders

void node_send_channel_request(local_node_t *node, peer_t *peer)
{
    LOGV("LocalNode(%s [%5d]) sending channels request to %s", node->name,
         internal_seq + 1, peer->name);
    zmsg_t *msg = node_control_new(node, peer, "CHANNEL_LIST");
    if (msg)
        node_send_to_peer(node, peer, &msg);
}

//  BEACON and BEACON_RESP carry nothing but the version text.
static void s_send_versioned(local_node_t *node, peer_t *peer, const char *command)
{
    char version[VERSION_TEXT_MAX];
    node_version_text(node, peer, version, sizeof version);
    zmsg_t *msg = node_control_new(node, peer, command);
    if (!msg)
        return;
    zmsg_addstr(msg, version);
    node_send_to_peer(node, peer, &msg);
}

void node_send_beacon(local_node_t *node, peer_t *peer)
{
    LOGV("LocalNode(%s [%5d]) sending beacon request to %s", node->name,
         internal_seq + 1, peer->name);
    s_send_versioned(node, peer, "BEACON");
}

void node_send_halt(local_node_t *node)
{
    LOGV("LocalNode(%s [%5d]) sending HALT to other nodes", node->name, internal_seq + 1);
    zmsg_t *msg = node_control_new(node, NULL, "HALT");
    if (msg)
        zmsg_send(&msg, node->pub);
}

//  ------------------------------------------------------------------ handlers

static void s_channel_list(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                           mesh_msg_t *msg)
{
    LOGV("LocalNode(%s [%5d]) sending channels response to %s", node->name,
         internal_seq + 1, peer->name);
    char version[VERSION_TEXT_MAX];
    node_version_text(node, peer, version, sizeof version);
    zmsg_t *reply = node_control_new(node, peer, "CHANNEL_LIST_RESP");
    if (!reply)
        return;
    zmsg_addstr(reply, version);
    zhash_foreach(node->channels, node_channel_frame_cb, reply);
    node_send_to_peer(node, peer, &reply);
}

static void s_channel_list_resp(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                                mesh_msg_t *msg)
{
    char *version = zmsg_popstr(msg->payload);
    if (!version)
        return;
    if (strcmp(version, peer->checksum) == 0) {
        LOGE("Got spurious reply for channel request");
        free(version);
        return;
    }
    LOGV("Received a list of %zu channels from %s, hash=%s", zmsg_size(msg->payload),
         peer->name, version);
    free(peer->checksum);
    peer->checksum = version;
    torvo_zhash_clear(peer->channels);
    char *channel;
    while ((channel = zmsg_popstr(msg->payload))) {
        zhash_insert(peer->channels, channel, (void *) "1");
        free(channel);
    }
    peer_sync_channels(node, peer);
    peer->requests = 0;
}

//  BEACON and BEACON_RESP: a version text, when there is one, is checked
//  like a heartbeat's.
static void s_check_popped_version(local_node_t *node, peer_t *peer, mesh_msg_t *msg)
{
    char *version = zmsg_popstr(msg->payload);
    if (!version)
        return;
    peer_check_version(node, peer, version, zclock_time());
    free(version);
}

static void s_beacon(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                     mesh_msg_t *msg)
{
    s_check_popped_version(node, peer, msg);
    s_send_versioned(node, peer, "BEACON_RESP");
}

static void s_beacon_resp(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                          mesh_msg_t *msg)
{
    s_check_popped_version(node, peer, msg);
    peer->beacon_pending = 0;
}

static void s_halt(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                   mesh_msg_t *msg)
{
    peer_disappear(node, peer);
}

//  DISCOVER name address pub-port pull-port; the sender may be unknown, so
//  the address is checked before anything is connected to it.
static void s_discover(local_node_t *node, zctx_t *ctx, void *sub, peer_t *peer,
                       mesh_msg_t *msg)
{
    if (zmsg_size(msg->payload) < 4) {
        LOGV("Received invalid discovery message from %s", msg->node);
        return;
    }
    char *name = zmsg_popstr(msg->payload);
    if (strcmp(name, node->name) == 0) {
        LOGV("Received a request to discover myself");
        free(name);
        return;
    }
    char *address = zmsg_popstr(msg->payload);
    char *pub_port = zmsg_popstr(msg->payload);
    char *pull_port = zmsg_popstr(msg->payload);
    discovery_t discovery;
    memset(&discovery, 0, sizeof discovery);
    discovery.pub_port = mesh_atoi(pub_port);
    discovery.pull_port = mesh_atoi(pull_port);
    snprintf(discovery.address, sizeof discovery.address, "%s", address);
    snprintf(discovery.name, sizeof discovery.name, "%s", name);
    if (zhash_lookup(node->peers, discovery.name))
        LOGV("Received a discovery message from already known peer %s", msg->node);
    else {
        peer_t *made = peer_address_acceptable(address, discovery.pub_port, discovery.pull_port, 1)
                    && peer_admit(node, discovery.address, zclock_time())
                     ? peer_new(node, ctx, &discovery, sub) : NULL;
        if (made)
            made->address_heard = made->last_seen;
    }
    free(name);
    free(address);
    free(pub_port);
    free(pull_port);
}

typedef struct {
    const char *word;
    control_fn *handler;
} control_entry_t;

static const control_entry_t s_control_table[] = {
    { "CHANNEL_LIST",      s_channel_list },
    { "CHANNEL_LIST_RESP", s_channel_list_resp },
    { "BEACON",            s_beacon },
    { "BEACON_RESP",       s_beacon_resp },
    { "HALT",              s_halt },
    { "DISCOVER",          s_discover },
};

void node_handle_internal(local_node_t *node, zctx_t *ctx, void *sub, mesh_msg_t *msg)
{
    char *command = zmsg_popstr(msg->payload);
    if (!command)
        return;
    peer_t *peer = (peer_t *) zhash_lookup(node->peers, msg->node);
    LOGV("Handling internal command %s from %s [%s]", command, msg->node,
         msg->type + INTERNAL_TYPE_LEN);
    if (peer || strcmp(command, "DISCOVER") == 0) {
        LOGV("Handling internal command %s from %s", command, msg->node);
        size_t count = sizeof s_control_table / sizeof s_control_table[0];
        for (size_t i = 0; i < count; i++)
            if (strcmp(command, s_control_table[i].word) == 0) {
                s_control_table[i].handler(node, ctx, sub, peer, msg);
                break;
            }
    }
    free(command);
}
