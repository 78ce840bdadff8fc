// Receiving UDP heartbeats: the split into fields, their checks, and what a
// heartbeat does to the peer table (a new peer, a restarted one, one that
// moved, a version that asks for the channel list again).
#include "node_private.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define HEARTBEAT_MAX     255       //  Bytes of a datagram that are read
#define HEARTBEAT_FIELDS  5
#define LAUNCH_FACTOR     100000    //  Version = launches * this + changes
#define MOVE_SILENCE_MS   15000     //  When the liveness time-out gives none
#define ANSWER_WAIT_MS    3000      //  For the answer to a beacon before a record moves

int mesh_atoi(const char *text)
{
    long long value = strtoll(text, NULL, 10);     //  saturates, no overflow
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int) value;
}

static int s_all_digits(const char *text)
{
    for (; *text; text++)
        if (*text < '0' || *text > '9')
            return 0;
    return 1;
}

//  Blanks end fields; after the fifth field the first further blank ends
//  the split, so extra parts are ignored.
static void s_split_fields(char *text, char *fields[HEARTBEAT_FIELDS])
{
    int started = 1;
    fields[0] = text;
    for (int i = 1; i < HEARTBEAT_FIELDS; i++)
        fields[i] = NULL;
    for (char *p = text; *p; p++) {
        if (*p != ' ')
            continue;
        *p = 0;
        if (started == HEARTBEAT_FIELDS)
            break;
        fields[started++] = p + 1;
    }
}

static int s_check_fields(char *fields[HEARTBEAT_FIELDS])
{
    if (!fields[1]) {
        LOGE("%d Field is NULL", 1);
        return -1;
    }
    for (int i = 2; i <= 3; i++) {
        if (!fields[i]) {
            LOGE("%d Field is NULL", i);
            return -1;
        }
        if (!s_all_digits(fields[i])) {
            LOGE("%d field not digit", i);
            return -1;
        }
    }
    if (strcmp(fields[0], HEARTBEAT_VERSION) != 0) {
        LOGE("PROTOCOL ERROR");
        return -1;
    }
    return 0;
}

static void s_copy_cut(char *dest, size_t size, const char *src)
{
    snprintf(dest, size, "%s", src);
}

int heartbeat_parse(const char *buf, size_t len, discovery_t *out, int liveness_timeout)
{
    char text[HEARTBEAT_MAX + 1];
    if (len > HEARTBEAT_MAX)
        len = HEARTBEAT_MAX;
    memcpy(text, buf, len);
    text[len] = 0;

    char *fields[HEARTBEAT_FIELDS];
    s_split_fields(text, fields);
    if (s_check_fields(fields) != 0) {
        LOGE("Ignoring invalid heartbeat message");
        return -1;
    }
    s_copy_cut(out->name, sizeof out->name, fields[1]);
    out->pub_port = mesh_atoi(fields[2]);
    s_copy_cut(out->checksum, sizeof out->checksum, fields[3]);
    out->pull_port = (fields[4] && s_all_digits(fields[4])) ? mesh_atoi(fields[4]) : 0;
    out->monitor = liveness_timeout > 0 ? 1 : 0;
    return 0;
}

//  The launch counts are compared in 64 bits: a version text of many digits
//  must not overflow into a false restart.
int heartbeat_is_restart(const char *heartbeat_version, const char *peer_version)
{
    long long h = strtoll(heartbeat_version, NULL, 10);
    long long p = strtoll(peer_version, NULL, 10);
    if (p == -1 || h <= LAUNCH_FACTOR)
        return 0;
    if (h / LAUNCH_FACTOR == p / LAUNCH_FACTOR)
        return 0;
    LOGE("discovery.checksum : %lld :: peer->checksum :%lld", h, p);
    return 1;
}

//  Any host may send a heartbeat under a known node's name, so one from
//  another address than the record's neither keeps the record alive nor
//  tells a restart: the node is taken to have moved (a new lease, a start
//  on another host) only once nothing has come from the record's address
//  for as long as a watched peer may be silent, and it is then made anew
//  where it is heard. A record that no host can take while its node is
//  heard there, and that moves no more often than an expired one is found
//  again, costs a forger no more than new names do. A record whose node
//  was never heard by heartbeat at its address (found by discovery, its
//  broadcasts not reaching us) may be silent there and alive: one that
//  the application named is never taken so; one that a DISCOVER message
//  made (any host may send one, naming any address) is, once nothing has
//  come from its address for that long, asked by a beacon whether its
//  node is there, and taken when no answer has come from there a while
//  after.
static int s_moved_away(local_node_t *node, peer_t *peer, int64_t now)
{
    int64_t silence = node->liveness_timeout > 0 ? node->liveness_timeout : MOVE_SILENCE_MS;
    if (peer->address_seen == 0 && peer->address_heard != 0) {
        if (now - peer->address_heard <= silence)
            return 0;
        if (peer->probed <= peer->address_heard) {
            node_send_beacon(node, peer);
            peer->probed = now;
            return 0;
        }
        return now - peer->probed > ANSWER_WAIT_MS;
    }
    return peer->address_seen != 0 && now - peer->address_seen > silence;
}

//  Told once every few seconds: a forger may send them by the thousand.
static void s_log_elsewhere(local_node_t *node, const peer_t *peer, const char *address,
                            int64_t now)
{
    if (!refusal_log_due(&node->heartbeats_elsewhere, &node->heartbeats_elsewhere_logged, now))
        return;
    LOGE("Ignoring heartbeat of %s from %s: known at %s, %d ignored since last logged",
         peer->name, address, peer->address, node->heartbeats_elsewhere);
    node->heartbeats_elsewhere = 0;
}

int core_recv_heartbeat(local_node_t *node, core_state_t *core, int64_t now)
{
    char buf[HEARTBEAT_MAX + 1];
    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t got = recvfrom(core->udp_socket, buf, HEARTBEAT_MAX, MSG_DONTWAIT,
                           (struct sockaddr *) &from, &from_len);
    if (got < 0)
        return -1;

    discovery_t discovery;
    memset(&discovery, 0, sizeof discovery);
    s_copy_cut(discovery.address, sizeof discovery.address, inet_ntoa(from.sin_addr));
    if (heartbeat_parse(buf, (size_t) got, &discovery, node->liveness_timeout) != 0)
        return -1;
    if (strcmp(discovery.name, node->name) == 0)
        return 0;                   //  our own, back through the broadcast

    //  A peer refused for what it would cost is no fault of the datagram:
    //  the pass goes on, or a flood of them would hold up every tick.
    peer_t *peer = (peer_t *) zhash_lookup(node->peers, discovery.name);
    if (peer && strcmp(peer->address, discovery.address) != 0) {
        if (!s_moved_away(node, peer, now)) {
            s_log_elsewhere(node, peer, discovery.address, now);
            return 0;
        }
        LOGV("Peer %s moved from %s to %s", peer->name, peer->address, discovery.address);
        peer_disappear(node, peer);
        peer = NULL;
    }
    if (!peer) {
        if (!peer_admit(node, discovery.address, now))
            return 0;
        peer = peer_new(node, core->ctx, &discovery, node->sub);
    }
    else
    if (heartbeat_is_restart(discovery.checksum, peer->checksum)) {
        peer_disappear(node, peer);
        peer = peer_new(node, core->ctx, &discovery, node->sub);
    }
    if (peer) {                     //  none when the record could not be made
        peer->address_seen = now;
        peer_check_version(node, peer, discovery.checksum, now);
    }
    return 0;
}
