// Channel membership: joining and leaving, the channels in common with each
// peer as announced to Java, and the list of nodes in a channel.
#include "node_private.h"

#include <stdlib.h>
#include <string.h>

#define FILTER_DIFFERENCE   0
#define FILTER_INTERSECTION 1

typedef struct {
    zhash_t *reference;             //  Keys tested against (not owned)
    zhash_t *result;                //  Made by the first callback; caller destroys
    int mode;                       //  FILTER_DIFFERENCE or FILTER_INTERSECTION
} channel_filter_t;

typedef struct {
    local_node_t *node;
    peer_t *peer;                   //  Peer whose channels changed
} peer_event_t;

typedef struct {
    const char *channel;            //  Channel asked for
    zlist_t *list;                  //  peer_t pointers, not owned
} channel_members_t;

static const char *s_member = "1";

//  ------------------------------------------------------------------ table walks

int node_channel_frame_cb(const char *key, void *item, void *msg)
{
    zmsg_addstr((zmsg_t *) msg, key);
    return 0;
}

static int channel_set_filter_cb(const char *key, void *item, void *argument)
{
    channel_filter_t *filter = (channel_filter_t *) argument;
    if (!filter->result)
        filter->result = zhash_new();
    int present = zhash_lookup(filter->reference, key) != NULL;
    if (filter->result && present == (filter->mode == FILTER_INTERSECTION))
        zhash_insert(filter->result, key, (void *) s_member);
    return 0;
}

static zhash_t *s_filter(zhash_t *walked, zhash_t *reference, int mode)
{
    channel_filter_t filter = { reference, NULL, mode };
    zhash_foreach(walked, channel_set_filter_cb, &filter);
    return filter.result;
}

static int peer_joined_cb(const char *key, void *item, void *argument)
{
    peer_event_t *event = (peer_event_t *) argument;
    peer_t *peer = event->peer;
    LOGV("Peer %s joined channel %s", peer->name, key);
    node_callback_strings(event->node, event->node->onNodeJoined, peer->name, key,
                          peer->address);
    zhash_insert(peer->common_channels, key, (void *) s_member);
    return 0;
}

static int peer_parted_cb(const char *key, void *item, void *argument)
{
    peer_event_t *event = (peer_event_t *) argument;
    peer_t *peer = event->peer;
    if (!zhash_lookup(event->node->channels, key))
        return 0;                   //  left locally: parted without a word
    LOGV("Peer %s parted channel %s", peer->name, key);
    node_callback_strings(event->node, event->node->onNodeParted, peer->name, key, NULL);
    zhash_delete(peer->common_channels, key);
    return 0;
}

void peer_sync_channels(local_node_t *node, peer_t *peer)
{
    zhash_t *common = s_filter(node->channels, peer->channels, FILTER_INTERSECTION);
    if (!common)
        common = zhash_new();
    LOGV("Intersection with peer %s cached->channels=[%zu] and peer->channels=[%zu] contains %zu items",
         peer->name, zhash_size(node->channels), zhash_size(peer->channels),
         common ? zhash_size(common) : 0);
    zhash_t *joined = common ? s_filter(common, peer->common_channels, FILTER_DIFFERENCE) : NULL;
    zhash_t *parted = common ? s_filter(peer->common_channels, common, FILTER_DIFFERENCE) : NULL;
    LOGV("Peer %s joined %zu channels and parted %zu channels", peer->name,
         joined ? zhash_size(joined) : 0, parted ? zhash_size(parted) : 0);

    peer_event_t event = { node, peer };
    if (joined) {
        zhash_foreach(joined, peer_joined_cb, &event);
        zhash_destroy(&joined);
    }
    if (parted) {
        zhash_foreach(parted, peer_parted_cb, &event);
        zhash_destroy(&parted);
    }
    if (common) {
        torvo_zhash_clear(peer->common_channels);
        torvo_zhash_append(peer->common_channels, common);
        zhash_destroy(&common);
    }
}

int peer_sync_channels_cb(const char *key, void *item, void *node)
{
    peer_sync_channels((local_node_t *) node, (peer_t *) item);
    return 0;
}

static int peer_in_channel_cb(const char *key, void *item, void *argument)
{
    channel_members_t *members = (channel_members_t *) argument;
    peer_t *peer = (peer_t *) item;
    if (zhash_lookup(peer->channels, members->channel))
        zlist_push(members->list, peer);
    return 0;
}

//  ------------------------------------------------------------------ commands

int node_cmd_join(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *channel = zmsg_popstr(msg);
    if (!channel)
        return 0;
    if (!zhash_lookup(node->channels, channel)
    &&  zhash_insert(node->channels, channel, (void *) "exists") == 0) {
        zsocket_set_subscribe(node->sub, channel);
        node->checksum++;
        zhash_foreach(node->peers, peer_sync_channels_cb, node);
    }
    free(channel);
    return 0;
}

int node_cmd_leave(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *channel = zmsg_popstr(msg);
    if (!channel)
        return 0;
    if (strcmp(channel, CONTROL_CHANNEL) != 0) {
        if (zhash_lookup(node->channels, channel)) {
            zhash_delete(node->channels, channel);
            zsocket_set_unsubscribe(node->sub, channel);
        }
        node->checksum++;
        zhash_foreach(node->peers, peer_sync_channels_cb, node);
    }
    free(channel);
    return 0;
}

//  The array holds the peers in the reverse of the walk's order: they are
//  pushed at the head of the list and taken off it from there.
static jobjectArray s_names_array(local_node_t *node, jclass string_class, zlist_t *list)
{
    JNIEnv *env = node->env;
    jobjectArray array = env->NewObjectArray((jsize) zlist_size(list), string_class, NULL);
    if (!array)
        return NULL;
    jsize index = 0;
    peer_t *peer;
    while ((peer = (peer_t *) zlist_pop(list))) {
        jstring name = jni_string_new(node, peer->name);
        if (!name) {
            env->DeleteLocalRef(array);
            return NULL;
        }
        env->SetObjectArrayElement(array, index++, name);
        env->DeleteLocalRef(name);
    }
    return array;
}

static void s_answer_connected(local_node_t *node, int request_id, const char *channel,
                               zlist_t *list)
{
    JNIEnv *env = node->env;
    if (!env || !node->thiz || !node->onConnectedNodes)
        return;
    jclass string_class = env->FindClass("java/lang/String");
    jobjectArray array = string_class ? s_names_array(node, string_class, list) : NULL;
    jstring jchannel = array ? jni_string_new(node, channel) : NULL;
    if (jchannel)
        jni_call_void(node, node->onConnectedNodes, (jint) request_id, jchannel, array);
    if (env->ExceptionCheck())
        env->ExceptionClear();      //  a failed allocation leaves one pending
    jni_ref_delete(node, jchannel);
    jni_ref_delete(node, array);
    jni_ref_delete(node, string_class);
}

int node_cmd_connected_users(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *request = zmsg_popstr(msg);
    char *channel = zmsg_popstr(msg);
    zlist_t *list = (request && channel) ? zlist_new() : NULL;
    if (list) {
        channel_members_t members = { channel, list };
        zhash_foreach(node->peers, peer_in_channel_cb, &members);
        s_answer_connected(node, mesh_atoi(request), channel, list);
        zlist_destroy(&list);
    }
    free(request);
    free(channel);
    return 0;
}
