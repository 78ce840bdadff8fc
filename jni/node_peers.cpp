// The peer table: making, connecting, probing, losing and removing the
// records of the other nodes, and manual discovery by command.
#include "node_private.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#define BEACON_SILENCE_MS   5000    //  Silence before a peer is probed
#define REQUEST_SPACING_MS  2000    //  Between two counted channel requests
#define MAX_REQUESTS        6       //  Unanswered requests before lost
#define REFUSAL_LOG_MS      5000    //  Between two lines about refused peers
#define FDS_PER_PEER        3       //  PUSH socket, its connection, SUB's
#define FDS_KEPT            256     //  For the JVM, the engine and the core
#define TRIM_AFTER_REMOVED  32      //  Peers removed by one walk worth a trim
#define TRIM_DELAY_MS       5000    //  Past the linger of their closed sockets
//  Least silence of a record that a new node at its full address replaces,
//  when the liveness time-out is shorter: a live peer that sends heartbeats
//  or is probed is heard far more often (a heartbeat every second or so, a
//  probe after 5 s of silence), and a flood of new names at one address
//  replaces at most its bound of records in this time.
#define REPLACE_SILENCE_MS  15000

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

//  ------------------------------------------------------------------ table

//  A process that runs out of descriptors is ended by the messaging
//  library, so the peers that outside input makes stay within the limit.
void peer_table_new(local_node_t *node)
{
    node->peers = zhash_new();
    node->peer_addresses = zhash_new();
    node->peers_max = PEERS_MAX;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        rlim_t room = limit.rlim_cur > FDS_KEPT ? (limit.rlim_cur - FDS_KEPT) / FDS_PER_PEER : 0;
        if (room < (rlim_t) node->peers_max)
            node->peers_max = room > PEERS_PER_ADDRESS ? (int) room : PEERS_PER_ADDRESS;
    }
}

//  The records go first: each of them leaves the count as it goes.
void peer_table_destroy(local_node_t *node)
{
    zhash_destroy(&node->peers);
    zhash_destroy(&node->peer_addresses);
}

//  0 once the peer is counted at its address (delta 1) or let go (-1); the
//  records counted at one address are linked from its count.
static int s_count_address(zhash_t *addresses, peer_t *peer, int delta)
{
    peer_address_t *count = (peer_address_t *) zhash_lookup(addresses, peer->address);
    if (!count && delta > 0) {
        count = (peer_address_t *) calloc(1, sizeof(peer_address_t));
        if (!count || zhash_insert(addresses, peer->address, count) != 0) {
            free(count);
            return -1;
        }
        zhash_freefn(addresses, peer->address, free);
    }
    if (!count)
        return -1;
    if (delta > 0) {
        peer->next_at_address = count->first;
        count->first = peer;
    }
    else {
        peer_t **link = &count->first;
        while (*link && *link != peer)
            link = &(*link)->next_at_address;
        if (*link)
            *link = peer->next_at_address;
    }
    count->records += delta;
    if (count->records <= 0)
        zhash_delete(addresses, peer->address);
    return 0;
}

//  Counts one refusal; 1 when it is time to log them (the caller logs
//  *refused and sets it back to 0).
static int s_refusal_log_due(int *refused, int64_t *logged, int64_t now)
{
    (*refused)++;
    if (now - *logged < REFUSAL_LOG_MS && now >= *logged)
        return 0;
    *logged = now;
    return 1;
}

//  The record at a full address that outside input made and that has been
//  silent longest, when that is longer than a live peer stays silent; a
//  walk of that address's records alone, so a flood there costs no walk of
//  the table.
static peer_t *s_replaceable(local_node_t *node, peer_address_t *count, int64_t now)
{
    int64_t least = node->liveness_timeout > REPLACE_SILENCE_MS
                  ? (int64_t) node->liveness_timeout : REPLACE_SILENCE_MS;
    peer_t *silent = NULL;
    for (peer_t *peer = count->first; peer; peer = peer->next_at_address)
        if (!peer->by_app && now - peer->last_seen > least
        &&  (!silent || peer->last_seen < silent->last_seen))
            silent = peer;
    return silent;
}

int peer_admit(local_node_t *node, const char *address, int64_t now)
{
    peer_address_t *count = node->peer_addresses
                          ? (peer_address_t *) zhash_lookup(node->peer_addresses, address) : NULL;
    peer_t *silent = count && count->records >= PEERS_PER_ADDRESS
                   ? s_replaceable(node, count, now) : NULL;
    if (silent) {
        LOGV("Peer %s at %s silent for %lld ms makes room for a new node there",
             silent->name, address, (long long) (now - silent->last_seen));
        peer_disappear(node, silent);
        return 1;
    }
    if (count && count->records >= PEERS_PER_ADDRESS) {
        if (s_refusal_log_due(&count->refused, &count->logged, now)) {
            LOGE("Refusing new peers at %s: %d known there already, %d refused since last logged",
                 address, count->records, count->refused);
            count->refused = 0;
        }
        return 0;
    }
    int known = (int) zhash_size(node->peers);
    if (known >= node->peers_max) {
        if (s_refusal_log_due(&node->peers_refused, &node->peers_refused_logged, now)) {
            LOGE("Refusing new peers: %d known already, %d refused since last logged",
                 known, node->peers_refused);
            node->peers_refused = 0;
        }
        return 0;
    }
    return 1;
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
    if (node->peer_addresses && s_count_address(node->peer_addresses, peer, 1) == 0)
        peer->addresses = node->peer_addresses;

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

//  The allocator keeps what a flood of bogus peers made and freed; most of
//  it was freed on the messaging library's own threads, after the linger
//  of the closed sockets, so it is trimmed a while after the walk.
void peer_liveness_walk(local_node_t *node, int64_t now)
{
    size_t before = zhash_size(node->peers);
    zhash_foreach(node->peers, peer_liveness_cb, node);
    if (before - zhash_size(node->peers) >= TRIM_AFTER_REMOVED)
        node->peers_trim_at = now + TRIM_DELAY_MS;
    else
    if (node->peers_trim_at && now >= node->peers_trim_at) {
#ifdef __GLIBC__
        malloc_trim(0);
#endif
        node->peers_trim_at = 0;
    }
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
    if (peer->addresses)
        s_count_address(peer->addresses, peer, -1);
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
            peer->by_app = 1;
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

int refusal_log_due(int *refused, int64_t *logged, int64_t now)
{
    return s_refusal_log_due(refused, logged, now);
}
