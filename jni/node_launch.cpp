// launch: the Java thread that calls it becomes the node's core thread.
// It builds the node (context, command pipe, engine, interface, sockets,
// name), runs the core loop until the node is told to stop, tears the node
// down and returns 0.
#include "node_private.h"
#include "xfer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int core_generation = 0;
int first_pub_port = -1;            //  -1: draw a random port
int transfer_port = 0;
char local_address[16] = "";
int internal_seq = 0;

#define CORE_LINGER          2000
#define CORE_HWM             1000
#define PUB_HWM              2000
#define BIND_TRIES           10
#define INTERFACE_TRIES      10
#define TICK_INTERVAL        1000
#define TICK_SPREAD          200
#define TICK_SPREAD_STEP     100    //  More spread per ten known peers
#define TICK_SPREAD_MAX      2000   //  Ticks stay well within the liveness time-out
#define ENGINE_STOP_WAIT     5000   //  ms the stop gives the engine
#define ENGINE_SEND_WAIT     1000   //  ms a send to the engine may wait

//  ------------------------------------------------------------------ start-up
//  A start-up that cannot go on ends the process with a failure status,
//  so that whoever runs it can tell a crash of the node from a clean end.
static void s_die(const char *text)
{
    LOGF("%s", text);
    exit(EXIT_FAILURE);
}

//  The two PAIR ends of the command pipe; pipe_svc is published once both
//  are joined, so a native method never sees half a pipe.
void core_command_pipe_new(core_state_t *core)
{
    void *svc = core->ctx ? zsocket_new(core->ctx, ZMQ_PAIR) : NULL;
    if (!svc)
        s_die("Failed to create pipe_svc");
    zsocket_set_hwm(svc, 0);
    if (zsocket_bind(svc, "inproc://zctx-pipe-%p", svc) < 0)
        s_die("Failed to create pipe_svc");
    core->pipe_work = zsocket_new(core->ctx, ZMQ_PAIR);
    if (!core->pipe_work)
        s_die("Failed to create pipe_work");
    zsocket_set_hwm(core->pipe_work, 1);
    zsocket_connect(core->pipe_work, "inproc://zctx-pipe-%p", svc);

    pthread_mutex_lock(&pipe_svc_lock);
    pipe_svc = svc;
    pthread_mutex_unlock(&pipe_svc_lock);
}

//  The engine's first word is "START" and its port, or "FAIL" when it
//  could not bind. Without an engine the node runs without file sharing:
//  the dead pipe must then never hold up the core, so its sends fail at
//  once instead of waiting for a peer that is gone.
//  A running engine also ends by itself on an interrupt signal, at any
//  moment, even right after its "START": a send on a pipe whose other end
//  is closed would wait forever, so no send to the engine waits longer
//  than ENGINE_SEND_WAIT.
static void s_engine_start(core_state_t *core)
{
    core->transfer_pipe = transfer_thread_new(core->ctx);
    if (!core->transfer_pipe)
        s_die("Failed to start thread");
    int send_wait = ENGINE_SEND_WAIT;
    zmq_setsockopt(core->transfer_pipe, ZMQ_SNDTIMEO, &send_wait, sizeof send_wait);

    //  A signal caught elsewhere in the process must not pass for an
    //  engine that said nothing.
    zmsg_t *reply = zmsg_recv(core->transfer_pipe);
    while (!reply && zmq_errno() == EINTR && !zctx_interrupted)
        reply = zmsg_recv(core->transfer_pipe);
    char *word = reply ? zmsg_popstr(reply) : NULL;
    char *port = reply ? zmsg_popstr(reply) : NULL;
    if (word && strcmp(word, "START") == 0 && port)
        transfer_port = atoi(port);
    else {
        transfer_port = 0;
        if (word && strcmp(word, "FAIL") == 0) {
            LOGE("File-transfer engine did not start: running without file sharing");
            int no_wait = 0;
            zmq_setsockopt(core->transfer_pipe, ZMQ_SNDTIMEO, &no_wait, sizeof no_wait);
        }
        else
            LOGE("File-transfer engine gave no port: file offers carry port 0");
    }
    free(word);
    free(port);
    zmsg_destroy(&reply);

    char folder[sizeof tmp_folder];
    pthread_mutex_lock(&pipe_svc_lock);
    memcpy(folder, tmp_folder, sizeof folder);
    pthread_mutex_unlock(&pipe_svc_lock);
    //  One message, so that a send cut short leaves no part of it behind.
    zmsg_t *setting = zmsg_new();
    zmsg_addstr(setting, "SET_VALUE");
    zmsg_addstr(setting, "TMP_PATH");
    zmsg_addstr(setting, folder);
    if (zmsg_send(&setting, core->transfer_pipe) != 0)
        LOGE("No file-transfer engine: temporary folder not sent");
}

static void s_node_init(local_node_t *node, JNIEnv *env, jobject thiz)
{
    memset(node, 0, sizeof *node);
    core_generation++;
    node->checksum = core_generation * 100000;
    node->env = env;
    node->thiz = thiz;
    node->use_udp_discovery = 1;
    node->use_node_expiry = 1;
    node->liveness_timeout = 15000;
}

//  After the last failed try the node goes on with what that try left in
//  the addresses and the prefix.
static void s_interface_choose(core_state_t *core)
{
    memset(core->name_prefix, 0, sizeof core->name_prefix);
    for (int tries = 0; tries < INTERFACE_TRIES; tries++) {
        memset(&core->address, 0, sizeof core->address);
        memset(&core->broadcast, 0, sizeof core->broadcast);
        if (select_interface(&core->address, &core->broadcast, core->name_prefix) == 0)
            break;
        LOGF("Failed to find a usable interface, retrying");
        sleep(1);
    }
    inet_ntop(AF_INET, &core->address.sin_addr, local_address, sizeof local_address);
    core->broadcast.sin_family = AF_INET;
    core->broadcast.sin_port = htons(HEARTBEAT_PORT);
}

typedef struct {
    jmethodID *id;
    const char *name;
    const char *signature;
} s_callback_t;

#define STR "Ljava/lang/String;"

//  A class without one of them is not fatal: the missing callback is
//  named in the log and never called.
static void s_callbacks_lookup(local_node_t *node, jclass clazz)
{
    const s_callback_t callbacks[] = {
        { &node->recvData,          "recvData",          "(" STR STR STR "[[B)V" },
        { &node->recvFileNotify,    "recvFileNotify",    "(" STR STR STR STR STR STR "J" STR ")V" },
        { &node->recvFileChunk,     "recvFileChunk",     "(" STR STR STR STR STR STR "JJ)V" },
        { &node->recvFileComplete,  "recvFileComplete",  "(" STR STR STR STR STR STR "J" STR ")V" },
        { &node->recvFileFailed,    "recvFileFailed",    "(" STR STR STR STR STR "I)V" },
        { &node->sendFileComplete,  "sendFileComplete",  "(" STR STR STR STR STR STR "J)V" },
        { &node->sendFileChunk,     "sendFileChunk",     "(" STR STR STR STR STR STR "JJJ)V" },
        { &node->recvError,         "recvError",         "(" STR ")V" },
        { &node->onNodeAppeared,    "onNodeAppeared",    "(" STR ")V" },
        { &node->onNodeDisappeared, "onNodeDisappeared", "(" STR ")V" },
        { &node->onNodeJoined,      "onNodeJoined",      "(" STR STR STR ")V" },
        { &node->onNodeParted,      "onNodeParted",      "(" STR STR ")V" },
        { &node->onCoreListening,   "onCoreListening",   "()V" },
        { &node->onConnectedNodes,  "onConnectedNodes",  "(I" STR "[" STR ")V" },
        { &node->onActiveNetIface,  "onActiveNetIface",  "(" STR STR STR ")V" },
    };
    JNIEnv *env = node->env;
    for (size_t index = 0; index < sizeof callbacks / sizeof callbacks[0]; index++) {
        *callbacks[index].id = env->GetMethodID(clazz, callbacks[index].name,
                                                callbacks[index].signature);
        if (!*callbacks[index].id) {
            env->ExceptionClear();
            LOGE("Java class lacks the callback %s%s: it is never called",
                 callbacks[index].name, callbacks[index].signature);
        }
    }
}

static void s_report_interface(local_node_t *node)
{
    net_iface_t info;
    pthread_mutex_lock(&pipe_svc_lock);
    info = selected_info;
    pthread_mutex_unlock(&pipe_svc_lock);
    if (info.mac[0] == 0)
        return;
    info.name[sizeof info.name - 1] = 0;
    info.ip[sizeof info.ip - 1] = 0;
    info.mac[sizeof info.mac - 1] = 0;
    jstring name = jni_string_new(node, info.name);
    jstring ip = jni_string_new(node, info.ip);
    jstring mac = jni_string_new(node, info.mac);
    jni_call_void(node, node->onActiveNetIface, name, ip, mac);
    jni_ref_delete(node, name);
    jni_ref_delete(node, ip);
    jni_ref_delete(node, mac);
}

//  The class of byte[], the element class of the arrays handed to recvData.
static int s_byte_array_class(local_node_t *node)
{
    JNIEnv *env = node->env;
    jbyteArray empty = env->NewByteArray(0);
    if (!empty)
        return -1;
    jclass clazz = env->GetObjectClass(empty);
    node->byte_array_class = (jclass) env->NewGlobalRef(clazz);
    env->DeleteLocalRef(clazz);
    env->DeleteLocalRef(empty);
    return node->byte_array_class ? 0 : -1;
}

static void s_socket_destroy(core_state_t *core, void **socket)
{
    if (*socket)
        zsocket_destroy(core->ctx, *socket);
    *socket = NULL;
}

//  PUB on a port P and PULL on P + 1; the previous launch's port first,
//  then random ones.
static void s_bind_ports(local_node_t *node, core_state_t *core)
{
    int port = first_pub_port;
    for (int tries = 0; tries < BIND_TRIES; tries++) {
        node->pub = zsocket_new(core->ctx, ZMQ_PUB);
        if (node->pub) {
            zsocket_set_hwm(node->pub, PUB_HWM);
            if (port == -1)
                port = torvo_random_port();
            int bound = zsocket_bind(node->pub, "tcp://*:%d", port);
            if (bound > 0) {
                core->pull = zsocket_new(core->ctx, ZMQ_PULL);
                if (core->pull && zsocket_bind(core->pull, "tcp://*:%d", bound + 1) > 0) {
                    first_pub_port = bound;
                    node->pub_port = bound;
                    node->pull_port = bound + 1;
                    return;
                }
            }
        }
        s_socket_destroy(core, &node->pub);
        s_socket_destroy(core, &core->pull);
        usleep(100);
        port = -1;
    }
    LOGV("Cannot bind ports, exiting");
    exit(1);
}

//  The name is also the node's own topic: messages addressed to it over
//  another node's PUB start with "@" and the name.
static void s_name_node(local_node_t *node, core_state_t *core, jfieldID nodename)
{
    char full[32];
    snprintf(full, sizeof full, "%.12s%04X", core->name_prefix, (unsigned) node->pub_port);
    snprintf(node->name, sizeof node->name, "%.16s", full);
    jstring name = jni_string_new(node, node->name);
    if (nodename && name)
        node->env->SetObjectField(node->thiz, nodename, name);
    jni_ref_delete(node, name);

    char topic[sizeof node->name + 1];
    snprintf(topic, sizeof topic, "@%s", node->name);
    zsocket_set_subscribe(node->sub, topic);
}

static void s_poll_items_fill(core_state_t *core, local_node_t *node)
{
    void *sockets[5] = { NULL, core->pipe_work, core->transfer_pipe, node->sub, core->pull };
    for (int index = 0; index < 5; index++) {
        core->poll_items[index].socket = sockets[index];
        core->poll_items[index].fd = -1;
        core->poll_items[index].events = ZMQ_POLLIN;
        core->poll_items[index].revents = 0;
    }
    //  A failed heartbeat socket (-1) is never reported by the poll.
    core->poll_items[0].fd = core->udp_socket;
}

//  The spread grows with the table, but a large table (a flood of bogus
//  peers among them) must not push the next heartbeat and liveness walk
//  past the time-out of the real peers: it stops at TICK_SPREAD_MAX.
static int64_t s_next_tick(int64_t now, size_t peers)
{
    size_t steps = peers / 10;
    long spread = steps < (TICK_SPREAD_MAX - TICK_SPREAD) / TICK_SPREAD_STEP
                ? TICK_SPREAD + TICK_SPREAD_STEP * (long) steps : TICK_SPREAD_MAX;
    return now + TICK_INTERVAL + torvo_lrand48() % spread;
}

static void s_join_control_channel(local_node_t *node)
{
    zsocket_set_subscribe(node->sub, CONTROL_CHANNEL);
    zhash_insert(node->channels, CONTROL_CHANNEL, (void *) "exists");
    node->checksum++;
}

//  The steps up to the loop; -1 when the launch ends before any socket of
//  the node exists (no byte-array class).
static int s_start_up(local_node_t *node, core_state_t *core, JNIEnv *env, jobject thiz)
{
    torvo_srand48((long) time(NULL) + getpid());
    core->udp_socket = -1;
    core->ctx = zctx_new();
    if (core->ctx)
        zctx_set_linger(core->ctx, CORE_LINGER);
    core_command_pipe_new(core);
    zctx_set_hwm(core->ctx, CORE_HWM);
    s_engine_start(core);
    s_node_init(node, env, thiz);
    s_interface_choose(core);

    jclass clazz = env->GetObjectClass(thiz);
    s_callbacks_lookup(node, clazz);
    jfieldID nodename = env->GetFieldID(clazz, "nodename", STR);
    if (!nodename) {
        env->ExceptionClear();
        LOGE("Java class lacks the field nodename " STR ": the name is not stored");
    }
    env->DeleteLocalRef(clazz);
    s_report_interface(node);
    if (s_byte_array_class(node) < 0)
        return -1;

    s_bind_ports(node, core);
    char address[16];
    inet_ntop(AF_INET, &core->address.sin_addr, address, sizeof address);
    node->address = strdup(address);
    node->sub = zsocket_new(core->ctx, ZMQ_SUB);
    core_udp_setup(core);
    peer_table_new(node);
    s_name_node(node, core, nodename);
    node->channels = zhash_new();
    node->file_offers = zhash_new();
    core->next_tick = s_next_tick(zclock_time(), 0);
    s_poll_items_fill(core, node);
    s_join_control_channel(node);
    return 0;
}

//  ------------------------------------------------------------------ loop
//  One pass after the poll: one heartbeat, one command, one engine event,
//  one node message. -1 ends the pass early, 1 stops the node.
static int s_pass(local_node_t *node, core_state_t *core, int64_t now)
{
    zmq_pollitem_t *items = core->poll_items;
    if ((items[0].revents & ZMQ_POLLIN)
    &&  core_recv_heartbeat(node, core, now) < 0)
        return -1;

    if (items[1].revents & ZMQ_POLLIN) {
        zmsg_t *command = torvo_recv_nowait(core->pipe_work);
        if (!command)
            return -1;
        int rc = core_handle_command(node, core, command);
        zmsg_destroy(&command);
        if (rc != 0)
            return rc;
    }
    if (items[2].revents & ZMQ_POLLIN) {
        zmsg_t *event = torvo_recv_nowait(core->transfer_pipe);
        if (event)
            core_handle_transfer_event(node, core, event);
    }
    void *source = (items[3].revents & ZMQ_POLLIN) ? node->sub
                 : (items[4].revents & ZMQ_POLLIN) ? core->pull : NULL;
    if (source) {
        zmsg_t *message = torvo_recv_nowait(source);
        if (!message || core_recv_node_msg(node, core, message, now) < 0)
            return -1;
    }
    return 0;
}

void core_timer_tick(local_node_t *node, core_state_t *core, int64_t now)
{
    if (node->use_udp_discovery)
        core_send_heartbeat(node, core);
    core->next_tick = s_next_tick(now, zhash_size(node->peers));
    peer_liveness_walk(node, now);
    //  PUB is only written to, and seldom: without this, every subscriber
    //  that came and went would keep its connection's queues in it until
    //  the next send on PUB, which a node without traffic of its own on
    //  its channels never makes.
    zsocket_events(node->pub);
}

//  Runs until the node stops: 1 after "HALT", 0 after an interrupt
//  signal or a failed poll.
static int s_core_loop(local_node_t *node, core_state_t *core)
{
    while (true) {
        if (zctx_interrupted)
            return 0;
        int left = (int) (core->next_tick - zclock_time());
        if (zmq_poll(core->poll_items, 5, left < 0 ? 0 : left) == -1) {
            //  Any signal with a handler in the process (the JVM catches
            //  SIGPIPE, profilers send their own) cuts the poll short;
            //  only the interrupt flag, tested above, stops the node.
            if (zmq_errno() == EINTR)
                continue;
            return 0;
        }
        int64_t now = zclock_time();
        int rc = s_pass(node, core, now);
        if (rc > 0)
            return 1;
        if (rc < 0 || now < core->next_tick)
            continue;
        core_timer_tick(node, core, now);
        if (zctx_interrupted)
            return 0;
    }
}

//  ------------------------------------------------------------------ stop
//  The end of the context would cut the engine off before it reads its
//  "HALT" (a blocked call returns at once when the context ends), and the
//  engine would then stop as on an interrupt, leaving the temporary files
//  of its open fetches. So the stop waits, for a bounded time, until the
//  engine has closed its end of the pipe: the pipe is then no longer
//  writable.
static void s_engine_wait_stopped(core_state_t *core)
{
    int64_t deadline = zclock_time() + ENGINE_STOP_WAIT;
    while (zclock_time() < deadline) {
        int events = 0;
        size_t size = sizeof events;
        if (zmq_getsockopt(core->transfer_pipe, ZMQ_EVENTS, &events, &size) != 0
        ||  !(events & ZMQ_POLLOUT))
            return;
        usleep(1000);
    }
    LOGE("File-transfer engine still running after %d ms: closing anyway", ENGINE_STOP_WAIT);
}

//  pipe_svc is emptied under the lock before the context closes it, so a
//  native method either sends before the stop or finds no node.
static void s_core_shutdown(local_node_t *node, core_state_t *core, int halt)
{
    if (halt) {
        LOGV("Halting core");
        node_send_halt(node);
        if (zstr_send(core->transfer_pipe, "HALT") == 0)
            s_engine_wait_stopped(core);
    }
    if (node->byte_array_class)
        node->env->DeleteGlobalRef(node->byte_array_class);
    node->byte_array_class = NULL;
    zhash_destroy(&node->channels);
    peer_table_destroy(node);
    zhash_destroy(&node->file_offers);
    if (core->udp_socket >= 0)
        close(core->udp_socket);
    core->udp_socket = -1;

    pthread_mutex_lock(&pipe_svc_lock);
    pipe_svc = NULL;
    pthread_mutex_unlock(&pipe_svc_lock);
    zctx_destroy(&core->ctx);
    free(node->address);
    node->address = NULL;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_kelbrin_torvo_MeshMessaging_launch(JNIEnv *env, jobject thiz)
{
    if (!env || !thiz)
        return 0;
    local_node_t node;
    core_state_t core;
    memset(&node, 0, sizeof node);
    memset(&core, 0, sizeof core);
    if (s_start_up(&node, &core, env, thiz) < 0) {
        pthread_mutex_lock(&pipe_svc_lock);
        pipe_svc = NULL;
        pthread_mutex_unlock(&pipe_svc_lock);
        zctx_destroy(&core.ctx);
        return 0;
    }
    jni_call_void(&node, node.onCoreListening);
    int halt = s_core_loop(&node, &core);
    s_core_shutdown(&node, &core, halt);
    return 0;
}
