// The peer table: making, connecting, probing, losing and removing the
// records of the other nodes, and manual discovery by command.
#include "node_private.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#define BEACON_SILENCE_MS   5000    //  Silence before a peer is probed
#define REQUEST_SPACING_MS  2000    //  Between two counted channel requests
#define MAX_REQUESTS        6       //  Unanswered requests before lost

//  ------------------------------------------------------------------ callbacks

void node_callback_strings(local_node_t *node, jmethodID method, const char *a,
                           const char *b, const char *c)
{
    const char *texts[3] = { a, b, c };
    jstring strings[3] = { NULL, NULL, NULL };
    int wanted = !a ? 0 : !b ? 1 : !c ? 2 : 3;
    int made = 0;
    while (made < wanted && (strings[made] = jni_string_new(node, texts[made])))
        made++;
    if (made == wanted && wanted > 0)
        jni_call_void(node, method, strings[0], strings[1], strings[2]);
    for (int i = 0; i < made; i++)
        jni_ref_delete(node, strings[i]);
}

//  ------------------------------------------------------------------ sockets

static void s_close_push(peer_t *peer)
{
    if (!peer->push)
        return;
    zsocket_disconnect(peer->push, "tcp://%s:%d", peer->address, peer->pull_port);
    zsocket_destroy(peer->ctx, peer->push);
    peer->push = NULL;
}

int peer_address_acceptable(const char *address, int pub_port, int pull_port, int allow_no_pull)
{
    struct in_addr parsed;
    int pull_ok = (pull_port >= 1 && pull_port <= 65535) || (allow_no_pull && pull_port == 0);
    if (address && inet_pton(AF_INET, address, &parsed) == 1
    &&  pub_port >= 1 && pub_port <= 65535 && pull_ok)
        return 1;
    LOGE("Refusing discovery of invalid address %s PUB=%d PULL=%d",
         address ? address : "(null)", pub_port, pull_port);
    return 0;
}

//  ------------------------------------------------------------------ records

peer_t *peer_new(local_node_t *node, zctx_t *ctx, discovery_t *discovery, void *sub)
{
    LOGV("Found new peer at %s (%s) PUB=%d PULL=%d", discovery->address,
         discovery->name, discovery->pub_port, discovery->pull_port);
    peer_t *peer = (peer_t *) calloc(1, sizeof(peer_t));
    if (!peer)
        return NULL;
    peer->ctx = ctx;
    peer->channels = zhash_new();
    peer->common_channels = zhash_new();
    peer->last_seen = zclock_time();
    peer->last_request = zclock_time();
    peer->pub_port = discovery->pub_port;
    peer->pull_port = discovery->pull_port;
    peer->address = strdup(discovery->address);
    peer->name = strdup(discovery->name);
    peer->checksum = strdup("-1");
    peer->monitor = discovery->monitor;
    if (!peer->channels || !peer->common_channels || !peer->address
    ||  !peer->name || !peer->checksum
    ||  zhash_insert(node->peers, peer->name, peer) != 0) {
        peer_destroy(peer);
        return NULL;
    }
    zhash_freefn(node->peers, peer->name, peer_destroy);

    LOGV("Connecting SUB socket to tcp://%s:%d", peer->address, peer->pub_port);
    zsocket_connect(sub, "tcp://%s:%d", peer->address, peer->pub_port);
    if (peer->pull_port != 0)
        peer_connect_push(node, peer);
    node_callback_strings(node, node->onNodeAppeared, peer->name, NULL, NULL);
    return peer;
}

void peer_connect_push(local_node_t *node, peer_t *peer)
{
    LOGV("Connecting PUSH socket to tcp://%s:%d", peer->address, peer->pull_port);
    peer->push = zsocket_new(peer->ctx, ZMQ_PUSH);
    if (peer->push) {
        //  Never wait for a peer that reads nothing: a full queue drops
        //  the message (node_send_to_peer).
        int no_wait = 0;
        zmq_setsockopt(peer->push, ZMQ_SNDTIMEO, &no_wait, sizeof no_wait);
        zsocket_connect(peer->push, "tcp://%s:%d", peer->address, peer->pull_port);
    }
    node_send_channel_request(node, peer);
}

void peer_reappear(local_node_t *node, peer_t *peer)
{
    peer->lost = 0;
    peer->requests = 0;
    node_callback_strings(node, node->onNodeAppeared, peer->name, NULL, NULL);
    if (peer->pull_port != 0 && !peer->push)
        peer_connect_push(node, peer);
}

void peer_check_version(local_node_t *node, peer_t *peer, const char *version, int64_t now)
{
    if (peer->lost)
        peer_reappear(node, peer);
    else
    if (strcmp(version, peer->checksum) != 0
    &&  now - peer->last_request > REQUEST_SPACING_MS) {
        if (peer->requests < MAX_REQUESTS) {
            LOGV("Requesting channels from node %s", peer->name);
            node_send_channel_request(node, peer);
            peer->requests++;
            peer->last_request = now;
        }
        else {
            LOGV("Node %s not responding to channel list request", peer->name);
            s_close_push(peer);
            peer->lost = 1;
        }
    }
    peer->last_seen = now;
}

int peer_liveness_cb(const char *key, void *item, void *argument)
{
    local_node_t *node = (local_node_t *) argument;
    peer_t *peer = (peer_t *) item;
    if (!peer->monitor && !node->use_node_expiry)
        return 0;
    int64_t silence = zclock_time() - peer->last_seen;
    if (silence > (int64_t) node->liveness_timeout) {
        LOGV("Peer %s expired", peer->name);
        peer_disappear(node, peer);
        return 0;
    }
    if (!peer->beacon_pending && silence > BEACON_SILENCE_MS) {
        node_send_beacon(node, peer);
        peer->beacon_pending = 1;
    }
    return 0;
}

void peer_disappear(local_node_t *node, peer_t *peer)
{
    LOGV("Calling disappear on node %s", peer->name);
    torvo_zhash_clear(peer->channels);
    peer_sync_channels(node, peer);
    node_callback_strings(node, node->onNodeDisappeared, peer->name, NULL, NULL);
    s_close_push(peer);
    zsocket_disconnect(node->sub, "tcp://%s:%d", peer->address, peer->pub_port);
    zhash_delete(node->peers, peer->name);
}

void peer_destroy(void *item)
{
    peer_t *peer = (peer_t *) item;
    if (!peer)
        return;
    s_close_push(peer);
    free(peer->name);
    free(peer->address);
    free(peer->checksum);
    zhash_destroy(&peer->channels);
    zhash_destroy(&peer->common_channels);
    free(peer);
}

//  ------------------------------------------------------------------ commands

static void s_send_discovery(local_node_t *node, peer_t *peer)
{
    if (!peer->push) {
        LOGV("Trying to send discovery message to <2.1 peer(%s)", peer->name);
        return;
    }
    LOGV("LocalNode(%s [%5d]) sending discovery message to %s", node->name,
         internal_seq + 1, peer->name);
    zmsg_t *msg = node_control_new(node, peer, "DISCOVER");
    if (!msg)
        return;
    zmsg_addstr(msg, node->name);
    zmsg_addstrf(msg, "%s", node->address ? node->address : "");
    zmsg_addstrf(msg, "%d", node->pub_port);
    zmsg_addstrf(msg, "%d", node->pull_port);
    node_send_to_peer(node, peer, &msg);
}

//  DISCOVER name address port monitor: the frames come from discover_node.
int node_cmd_discover(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    if (zmsg_size(msg) < 4)
        return 0;                   //  discover_node always sends all four
    char *name = zmsg_popstr(msg);
    char *address = zmsg_popstr(msg);
    char *port = zmsg_popstr(msg);
    char *monitor = zmsg_popstr(msg);
    discovery_t discovery;
    memset(&discovery, 0, sizeof discovery);
    discovery.pub_port = mesh_atoi(port);
    discovery.pull_port = discovery.pub_port < 65535 ? discovery.pub_port + 1 : 0;
    discovery.monitor = mesh_atoi(monitor) == 1 ? 1 : 0;
    snprintf(discovery.address, sizeof discovery.address, "%s", address);
    snprintf(discovery.name, sizeof discovery.name, "%s", name);

    if (!zhash_lookup(node->peers, name) && strcmp(discovery.name, node->name) != 0
    &&  peer_address_acceptable(address, discovery.pub_port, discovery.pull_port, 0)) {
        LOGV("Initiating manual discovery for address %s:%d, using monitor=%s",
             address, discovery.pub_port, discovery.monitor ? "yes" : "no");
        peer_t *peer = peer_new(node, core->ctx, &discovery, node->sub);
        if (peer) {
            s_send_discovery(node, peer);
            node_send_channel_request(node, peer);
        }
    }
    free(name);
    free(address);
    free(port);
    free(monitor);
    return 0;
}

int node_cmd_undiscover(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *name = zmsg_popstr(msg);
    if (!name)
        return -1;
    peer_t *peer = (peer_t *) zhash_lookup(node->peers, name);
    if (peer)
        peer_disappear(node, peer);
    free(name);
    return 0;
}
