// Records and cross-file functions of the node core. Everything here runs
// on the core thread (the Java thread inside launch) unless it says
// otherwise; nothing of it is locked but the three values under
// pipe_svc_lock.
#ifndef TORVO_NODE_PRIVATE_H
#define TORVO_NODE_PRIVATE_H

#include <jni.h>
#include <netinet/in.h>
#include <net/if.h>
#include <pthread.h>
#include <stdint.h>

#include "android_log.h"
#include "czmq_compat.h"
#include "torvo_util.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONTROL_CHANNEL     "Nimra"
#define INTERNAL_TYPE       "application/nimra-internal"
#define INTERNAL_TYPE_LEN   26
#define HEARTBEAT_PORT      9006
#define HEARTBEAT_VERSION   "02"

//  ------------------------------------------------------------------ node
typedef struct _local_node_t {
    JNIEnv *env;                    //  Core thread's JNI environment
    jobject thiz;                   //  The MeshMessaging object of launch
    jmethodID recvData;
    jmethodID recvFileNotify;
    jmethodID recvFileChunk;
    jmethodID recvFileComplete;
    jmethodID recvFileFailed;
    jmethodID sendFileComplete;
    jmethodID sendFileChunk;
    jmethodID recvError;            //  Looked up, never called
    jmethodID onNodeAppeared;
    jmethodID onNodeDisappeared;
    jmethodID onNodeJoined;
    jmethodID onNodeParted;
    jmethodID onCoreListening;
    jmethodID onConnectedNodes;
    jmethodID onActiveNetIface;
    jclass byte_array_class;        //  Global ref: element class for recvData
    zhash_t *peers;                 //  name -> peer_t (free fn peer_destroy)
    zhash_t *channels;              //  joined channel -> "exists"
    zhash_t *file_offers;           //  offer key -> file_offer_t
    //  Unanswered offers are bounded too (FILE_OFFERS_MAX), and linked in
    //  the order they came in, so the oldest goes first at the bound.
    struct _file_offer_t *file_offers_oldest;
    struct _file_offer_t *file_offers_newest;
    size_t file_offers_bytes;       //  What the unanswered offers hold (FILE_OFFERS_BYTES_MAX)
    int file_offers_dropped;        //  Dropped at the bound since last logged
    int64_t file_offers_dropped_logged; //  When that was last logged
    int file_offers_refused;        //  Refused for their size since last logged
    int64_t file_offers_refused_logged;
    int checksum;                   //  Channel-set version
    char name[17];                  //  Node name
    void *pub;                      //  PUB socket
    void *sub;                      //  SUB socket
    uint8_t use_udp_discovery;      //  Heartbeats sent and read while 1
    uint8_t use_node_expiry;        //  Peers may expire while 1
    int liveness_timeout;           //  ms of silence before a peer expires
    char *address;                  //  Own IPv4 text (heap)
    int pub_port;
    int pull_port;                  //  Always pub_port + 1
    //  What outside input may cost: heartbeats and DISCOVER messages of
    //  other nodes make peers only within these bounds (peer_admit).
    zhash_t *peer_addresses;        //  peer address -> peer_address_t
    int peers_max;                  //  Table size past which they make none
    int peers_refused;              //  Refused at that size since last logged
    int64_t peers_refused_logged;   //  When that was last logged
    int64_t peers_trim_at;          //  When to give freed memory back, 0 never
    int heartbeats_elsewhere;       //  Of known peers from other addresses, since logged
    int64_t heartbeats_elsewhere_logged;
} local_node_t;

//  State of one launch outside the record (the core loop's own); lives in
//  launch's frame and is reached by the steps that need it.
typedef struct _core_state_t {
    zctx_t *ctx;                    //  Owns every socket of the core
    void *pipe_work;                //  Core end of the command pipe
    void *transfer_pipe;            //  Core end of the engine pipe
    void *pull;                     //  PULL socket, pub_port + 1
    int udp_socket;                 //  Heartbeat socket, -1 when none
    struct sockaddr_in address;     //  Interface address
    struct sockaddr_in broadcast;   //  Broadcast address, port 9006
    char name_prefix[16];           //  From the MAC, "" when none read
    int64_t next_tick;              //  zclock_time of the next timer tick
    zmq_pollitem_t poll_items[5];   //  udp, pipe_work, transfer, sub, pull
} core_state_t;

//  ------------------------------------------------------------------ process-wide
extern void *pipe_svc;              //  Java end of the command pipe, or NULL
extern pthread_mutex_t pipe_svc_lock;
extern char tmp_folder[4096];
extern int core_generation;
extern int first_pub_port;
extern int transfer_port;
extern char local_address[16];
extern int internal_seq;
extern uint64_t file_offer_seq;

typedef struct _net_iface_t {
    char name[256];
    char ip[16];
    char mac[18];
} net_iface_t;

extern TORVO_EXPORT net_iface_t selected_info;

//  ------------------------------------------------------------------ peers
typedef struct _peer_t {
    zctx_t *ctx;                    //  Core context; PUSH made and closed in it
    int64_t last_seen;              //  When last heard from
    int64_t last_request;           //  When channels were last requested
    zhash_t *channels;              //  Peer's channel set, values "1"
    zhash_t *common_channels;       //  Channels in common announced to Java
    int beacon_pending;             //  A BEACON awaits its BEACON_RESP
    int requests;                   //  Unanswered channel requests, 0..6
    void *push;                     //  PUSH to the peer's PULL, or NULL
    int pub_port;
    int pull_port;                  //  0: the peer has none
    char *address;
    char *name;
    char *checksum;                 //  Version text last accepted, "-1" none
    uint8_t monitor;                //  Watched even with node expiry off
    uint8_t lost;                   //  Six requests unanswered
    zhash_t *addresses;             //  The node's count it is counted in, or NULL
    unsigned int push_dropped;      //  Messages dropped since the last send on push went out
    int64_t address_seen;           //  Last heartbeat from address; 0 before the first
    uint8_t by_app;                 //  Made by the application's discover_node
    //  A DISCOVER message's record: when it was made or a node message last
    //  came from its address; 0 for the others.
    int64_t address_heard;
    int64_t probed;                 //  When a beacon last asked whether its node is there
    struct _peer_t *next_at_address;    //  The next record counted at its address
} peer_t;

//  The records kept at one peer address, and the refusals there.
typedef struct _peer_address_t {
    int records;
    int refused;                    //  Since last logged
    int64_t logged;                 //  When the refusals were last logged
    peer_t *first;                  //  The records, linked by next_at_address
} peer_address_t;

#define PEERS_PER_ADDRESS   16      //  A LAN host runs one node, a few at most
#define PEERS_MAX           512     //  Well below the sockets of one context

typedef struct _discovery_t {
    int pub_port;
    int pull_port;
    char address[16];
    char name[17];
    char checksum[23];
    uint8_t monitor;
} discovery_t;

//  ------------------------------------------------------------------ messages
#define KIND_OTHER 0
#define KIND_DATA  1
#define KIND_FILE  2

typedef struct _mesh_msg_t {
    char *channel;
    char *node;                     //  Sender's name
    char *type;
    zmsg_t *payload;                //  Frames after the type
    uint8_t internal;               //  Type begins with INTERNAL_TYPE
    int kind;
} mesh_msg_t;

typedef struct _file_offer_t {
    mesh_msg_t *msg;                //  The message it came in (owned)
    char *exchange_id;
    char *path;                     //  Sharer's path
    char *hash;
    unsigned int size;
    char *address;
    int port;
    size_t bytes;                   //  What it holds, counted in the node while held
    uint64_t key;                   //  Its key's number
    struct _local_node_t *held;     //  The node whose table holds it, or NULL
    struct _file_offer_t *older;    //  Its neighbours in the order offers came in
    struct _file_offer_t *newer;
} file_offer_t;

//  Offers left unanswered past which the oldest goes: far above the few a
//  user leaves waiting or an application queues for its fetches, and at
//  the 350 (32-bit) to 700 bytes an offer of usual names holds, 1.5 to 3
//  MiB of a phone's memory.
#define FILE_OFFERS_MAX 4096
//  ... and the bytes they may hold: offers of usual names fill the number
//  first, offers of long texts (FILE_OFFER_TEXTS_MAX) the bytes.
#define FILE_OFFERS_BYTES_MAX (8u << 20)
//  What the texts of one offer may hold, their NULs counted: the sharer's
//  path of at most PATH_MAX (4096) bytes, the file name within it; a node
//  name of 16, a hash text of 14 and an address of 16 bytes; an exchange
//  id, channel and type that applications choose, words or UUIDs of tens
//  of bytes (a MIME type at most 255). Twice the longest path leaves the
//  rest room many times over, and an offer at this size is a thousandth
//  of the bytes the table may hold, so that bound stays.
#define FILE_OFFER_TEXTS_MAX (8u << 10)

#define REASON_FAILED   -2
#define REASON_TIME_OUT -3

//  ------------------------------------------------------------------ cross-file steps
//  Each file of the node core adds the prototypes of what it offers the
//  others here, under its name. Step results for the core loop: 0 the pass
//  goes on, -1 the pass ends here, 1 (commands only) the node stops.

typedef int (core_command_fn)(local_node_t *node, core_state_t *core, zmsg_t *msg);

//  node_jni.cpp: the thin layer of JNI calls. Every call is harmless on a
//  node without env or thiz (an in-process test's node): strings come back
//  NULL and callbacks are skipped.
//  A new Java string from a C text; NULL for a NULL text or when the JVM
//  cannot make one. Bytes that are not modified UTF-8 (they may come from
//  the network) become U+FFFD, since some JVMs abort on them.
jstring jni_string_new(local_node_t *node, const char *text);
//  The repair jni_string_new makes, as a new heap text (for tests too).
char *jni_modified_utf8_new(const char *text);
//  Deletes a local reference; harmless on NULL.
void jni_ref_delete(local_node_t *node, jobject ref);
//  Calls a void callback on node->thiz with the arguments of its descriptor
//  (jlong for J, jint for I, jobject for the rest). A NULL method id (the
//  class lacks the callback) skips the call; an exception thrown by the
//  callback is logged and cleared, so the core goes on.
void jni_call_void(local_node_t *node, jmethodID method, ...);
//  node_launch.cpp: start-up, core loop, stop.
//  Builds the command pipe in core->ctx and publishes pipe_svc; a pipe
//  that cannot be built ends the process (status 1).
void core_command_pipe_new(core_state_t *core);
//  The timer tick of the core loop at the pass's time now: the heartbeat
//  while UDP discovery is on, the next tick's time, the liveness walk.
void core_timer_tick(local_node_t *node, core_state_t *core, int64_t now);
//  node_natives.cpp: native methods and the command pipe.
//  node_commands.cpp: core_handle_command and its table of words. The
//  message stays the caller's; handlers pop the frames they need.
int core_handle_command(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  node_iface.cpp: interface choice and node name.
int select_interface(struct sockaddr_in *address, struct sockaddr_in *broadcast, char *name_prefix);
TORVO_EXPORT int get_mac(char *mac_text, struct ifreq *ifr, int fd, char *name_prefix);
TORVO_EXPORT void makeNodeName(unsigned char *mac, char *name_prefix);
//  node_udp.cpp: the heartbeat socket and sending.
int core_udp_setup(core_state_t *core);
void core_send_heartbeat(local_node_t *node, core_state_t *core);

//  node_heartbeat.cpp: receiving heartbeats.
int core_recv_heartbeat(local_node_t *node, core_state_t *core, int64_t now);
//  Splits and checks one datagram of len bytes (at most 255 are read) and
//  fills out (all but address). Logs why it refuses. 0 accepted, -1 refused.
int heartbeat_parse(const char *buf, size_t len, discovery_t *out, int liveness_timeout);
//  The restart test: a known peer's stored version against a heartbeat's.
int heartbeat_is_restart(const char *heartbeat_version, const char *peer_version);
//  Leading decimal number of a text, atoi's reading but clamped to the int
//  range instead of overflowing (texts come from the network).
int mesh_atoi(const char *text);
//  node_peers.cpp: the peer table and liveness.
//  The empty table and its count per address; the table's limit follows
//  the process's descriptor limit, since every peer holds descriptors.
void peer_table_new(local_node_t *node);
void peer_table_destroy(local_node_t *node);
//  Whether outside input (a heartbeat, a DISCOVER message) may make a new
//  peer at address: 0 when that address or the table is full, logged at
//  most once per address (or for the table) every few seconds. At a full
//  address the record there silent longest, when it has been silent long
//  enough, disappears to make room (a node that restarted under a new
//  name); the application's own records never do.
int peer_admit(local_node_t *node, const char *address, int64_t now);
peer_t *peer_new(local_node_t *node, zctx_t *ctx, discovery_t *discovery, void *sub);
void peer_connect_push(local_node_t *node, peer_t *peer);
void peer_reappear(local_node_t *node, peer_t *peer);
void peer_check_version(local_node_t *node, peer_t *peer, const char *version, int64_t now);
void peer_disappear(local_node_t *node, peer_t *peer);
void peer_destroy(void *item);
int peer_liveness_cb(const char *key, void *item, void *node);
//  The liveness walk of a tick (peer_liveness_cb over the table). After a
//  walk that removed many peers the memory they held is given back to the
//  system at a later tick, once the messaging library has let them go.
void peer_liveness_walk(local_node_t *node, int64_t now);
//  The rate limit of the lines about refused input: counts one more in
//  *refused; 1 when it is time to log them (at most one line every few
//  seconds per counter), and the caller logs *refused and sets it to 0.
int refusal_log_due(int *refused, int64_t *logged, int64_t now);
//  An address from outside input that a peer may be made at: an IPv4
//  literal, a PUB port in 1..65535 and a PULL port in 1..65535 (or 0 for
//  none when allow_no_pull). Logs an ERROR line and returns 0 otherwise.
int peer_address_acceptable(const char *address, int pub_port, int pull_port, int allow_no_pull);
//  onNodeAppeared / onNodeDisappeared / onNodeParted / onNodeJoined: a void
//  callback with one to three String arguments (NULL ends the list early).
void node_callback_strings(local_node_t *node, jmethodID method, const char *a,
                           const char *b, const char *c);
int node_cmd_discover(local_node_t *node, core_state_t *core, zmsg_t *msg);
int node_cmd_undiscover(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  node_messages.cpp: node messages in and out.
int core_recv_node_msg(local_node_t *node, core_state_t *core, zmsg_t *msg, int64_t now);
//  Splits a node message into a new record; takes msg over in every case.
//  0 with *out set, -1 when the message is too short (dropped, no log).
int mesh_msg_split(zmsg_t *msg, mesh_msg_t **out);
void mesh_msg_destroy(mesh_msg_t **self_p);
int node_cmd_channel(local_node_t *node, core_state_t *core, zmsg_t *msg);
int node_cmd_direct(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  A control message to peer (NULL: the broadcast without "@" frame),
//  taking the next internal_seq; the caller adds the arguments.
zmsg_t *node_control_new(local_node_t *node, peer_t *peer, const char *command);
//  Sends on the peer's PUSH socket, else on PUB; destroys *msg_p. A PUSH
//  queue that is full drops the message (logged) instead of waiting.
void node_send_to_peer(local_node_t *node, peer_t *peer, zmsg_t **msg_p);
//  The version text for a message to peer: "%d" when it goes on the peer's
//  PUSH socket, "%d %d" with the own PULL port when it goes on PUB.
void node_version_text(local_node_t *node, peer_t *peer, char *buf, size_t size);
//  node_control.cpp: the control protocol.
void node_handle_internal(local_node_t *node, zctx_t *ctx, void *sub, mesh_msg_t *msg);
void node_send_channel_request(local_node_t *node, peer_t *peer);
void node_send_beacon(local_node_t *node, peer_t *peer);
//  Logs "sending HALT to other nodes" and broadcasts HALT on "Nimra".
void node_send_halt(local_node_t *node);
//  node_channels.cpp: channel membership, channels in common.
void peer_sync_channels(local_node_t *node, peer_t *peer);
int peer_sync_channels_cb(const char *key, void *item, void *node);
int node_channel_frame_cb(const char *key, void *item, void *msg);
int node_cmd_join(local_node_t *node, core_state_t *core, zmsg_t *msg);
int node_cmd_leave(local_node_t *node, core_state_t *core, zmsg_t *msg);
int node_cmd_connected_users(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  node_delivery.cpp: data to Java.
void node_deliver_data(local_node_t *node, mesh_msg_t *msg);

//  node_offers.cpp: file offers.
void file_offer_destroy(void *item);
void node_recv_file_offer(local_node_t *node, mesh_msg_t *msg);   // takes msg over
void node_notify_file_offer(local_node_t *node, file_offer_t *offer);  // takes offer over
int node_cmd_file_ok(local_node_t *node, core_state_t *core, zmsg_t *msg);
int node_cmd_file_ko(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  The "SHARED" event (word taken off) as an offer to a channel or a node;
//  takes msg over.
void core_send_file_offer(local_node_t *node, zmsg_t *msg);
//  The name a received file goes by in Java: the last component of the
//  sharer's path, never "." or ".." nor holding a '/'; NULL when there is
//  none. The caller frees it.
char *offer_file_name(const char *path);
//  node_transfer_events.cpp: engine events to Java (SHARED to a file offer).
int core_handle_transfer_event(local_node_t *node, core_state_t *core, zmsg_t *msg);
//  Java strings of count texts for one callback: 0, or -1 with none left
//  (the JVM could not make one, or the node has no JVM).
int node_jstrings_new(local_node_t *node, jstring *strings, const char **texts, int count);
void node_jstrings_delete(local_node_t *node, jstring *strings, int count);

#ifdef __cplusplus
}
#endif

#endif
