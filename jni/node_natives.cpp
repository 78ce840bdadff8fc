// The native methods of MeshMessaging other than launch. Any Java thread
// may call them; each turns its call into one multi-part message on the
// command pipe and returns at once, and the core loop handles it later on
// the core thread. The pipe's Java end, pipe_svc, exists only while a node
// runs; pipe_svc_lock makes its test and the whole send one step, so the
// messages of different threads never mix and never meet a closed pipe.
//
// A null String where a text is needed counts as a text that cannot be
// taken: the method ends with its failure result and sends nothing. A null
// element of a payload travels as an empty frame.
#include "node_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void *pipe_svc = NULL;
pthread_mutex_t pipe_svc_lock = PTHREAD_MUTEX_INITIALIZER;
char tmp_folder[4096] = "/tmp";

#define MAX_TEXTS 6

//  ------------------------------------------------------------------ texts
//  The Java strings of one call and their texts, released together.
typedef struct {
    JNIEnv *env;
    int count;
    bool missing;                   //  A text could not be taken
    jstring strings[MAX_TEXTS];     //  Java strings taken
    const char *texts[MAX_TEXTS];   //  Their modified UTF-8 texts
} s_texts_t;

static void s_texts_init(s_texts_t *self, JNIEnv *env)
{
    memset(self, 0, sizeof *self);
    self->env = env;
}

//  The text of a Java string, or NULL when there is none (a null String,
//  or the JVM could not give it). After one missing text nothing more is
//  asked of the JVM, which may have an exception pending.
static const char *s_texts_take(s_texts_t *self, jstring string)
{
    if (self->missing || !string || self->count == MAX_TEXTS) {
        self->missing = true;
        return NULL;
    }
    const char *text = self->env->GetStringUTFChars(string, NULL);
    if (!text)
        self->missing = true;
    else {
        self->strings[self->count] = string;
        self->texts[self->count] = text;
        self->count++;
    }
    return text;
}

static void s_texts_release(s_texts_t *self)
{
    for (int index = 0; index < self->count; index++)
        self->env->ReleaseStringUTFChars(self->strings[index], self->texts[index]);
    self->count = 0;
}

//  ------------------------------------------------------------------ pipe
//  Takes the lock and gives pipe_svc; without a running node releases the
//  lock again and gives NULL.
//  pipe_svc is read once, under the lock: a second read after the unlock
//  could meet a pipe the core has just published and send on it unlocked.
static void *s_pipe_acquire(void)
{
    pthread_mutex_lock(&pipe_svc_lock);
    void *pipe = pipe_svc;
    if (!pipe)
        pthread_mutex_unlock(&pipe_svc_lock);
    return pipe;
}

static void s_pipe_release(void)
{
    pthread_mutex_unlock(&pipe_svc_lock);
}

//  The start of a call that sends: pipe_svc under the lock, or NULL.
static void *s_call_begin(s_texts_t *texts, JNIEnv *env)
{
    s_texts_init(texts, env);
    return s_pipe_acquire();
}

//  The end of a call that got pipe_svc: texts and lock released.
static int s_call_end(s_texts_t *texts, int rc)
{
    s_texts_release(texts);
    s_pipe_release();
    return rc;
}

//  Sends text frames, each with the more flag unless it is the last of
//  the message.
static void s_send_texts(void *pipe, const char **frames, int count, bool last)
{
    for (int index = 0; index < count; index++) {
        if (last && index == count - 1)
            zstr_send(pipe, frames[index]);
        else
            zstr_sendm(pipe, frames[index]);
    }
}

//  "%ld" of the low 32 bits of a Java long, read as a signed number.
static void s_format_low32(char *buffer, size_t size, jlong value)
{
    snprintf(buffer, size, "%ld", (long) (int32_t) (uint32_t) value);
}

//  The common shape: fixed head frames, then the texts of the strings
//  given, then fixed tail frames. Returns 0 when sent, -1 without a node
//  or when a text is missing.
static int s_send_command(JNIEnv *env, const char **head, int nhead, jstring *strings,
                          int nstrings, const char **tail, int ntail)
{
    s_texts_t texts;
    void *pipe = s_call_begin(&texts, env);
    if (!pipe)
        return -1;
    const char *frames[4 + MAX_TEXTS + 4];
    int count = 0;
    for (int index = 0; index < nhead; index++)
        frames[count++] = head[index];
    for (int index = 0; index < nstrings; index++)
        frames[count++] = s_texts_take(&texts, strings[index]);
    if (texts.missing)
        return s_call_end(&texts, -1);
    for (int index = 0; index < ntail; index++)
        frames[count++] = tail[index];
    s_send_texts(pipe, frames, count, true);
    return s_call_end(&texts, 0);
}

static const char *s_flag(jboolean on)
{
    return on ? "1" : "0";
}

#define NATIVE(type, name) \
    JNIEXPORT type JNICALL Java_com_kelbrin_torvo_MeshMessaging_##name

extern "C" {

NATIVE(jint, terminate)(JNIEnv *env, jobject thiz)
{
    LOGV("Torvo core terminate called");
    const char *head[] = { "HALT" };
    return s_send_command(env, head, 1, NULL, 0, NULL, 0);
}

NATIVE(jint, join_1channel)(JNIEnv *env, jobject thiz, jstring channel)
{
    const char *head[] = { "JOIN" };
    return s_send_command(env, head, 1, &channel, 1, NULL, 0);
}

NATIVE(jint, leave_1channel)(JNIEnv *env, jobject thiz, jstring channel)
{
    const char *head[] = { "LEAVE" };
    return s_send_command(env, head, 1, &channel, 1, NULL, 0);
}

//  ------------------------------------------------------------------ payload
//  One frame per element, the bytes as they are; a null or empty array
//  travels as one empty frame, a null element as an empty frame. Every
//  frame is made and filled before anything of the message is sent: a
//  frame that cannot be made drops the whole message, so the core never
//  sees part of one, nor one with a frame missing. The frames are made
//  over buffers of our own, not with zframe_new: CZMQ's frame of a size
//  that cannot be allocated takes the process down instead of failing.
typedef struct {
    int count;
    zmq_msg_t *parts;
} s_payload_t;

static void s_buffer_free(void *data, void *hint)
{
    free(data);
}

static void s_payload_destroy(s_payload_t *self)
{
    for (int index = 0; index < self->count; index++)
        zmq_msg_close(&self->parts[index]);
    free(self->parts);
    self->parts = NULL;
    self->count = 0;
}

//  The frame of one element in part; -1 when its bytes cannot be held.
static int s_payload_part(JNIEnv *env, jbyteArray element, zmq_msg_t *part)
{
    jsize length = element ? env->GetArrayLength(element) : 0;
    if (length == 0)
        return zmq_msg_init(part);
    void *bytes = malloc((size_t) length);
    if (bytes) {
        env->GetByteArrayRegion(element, 0, length, (jbyte *) bytes);
        if (zmq_msg_init_data(part, bytes, (size_t) length, s_buffer_free, NULL) == 0)
            return 0;
        free(bytes);
    }
    LOGE("Failed to allocate a frame of %d bytes to send: the message is dropped", (int) length);
    return -1;
}

static int s_payload_new(s_payload_t *self, JNIEnv *env, jobjectArray payload)
{
    jsize elements = payload ? env->GetArrayLength(payload) : 0;
    self->count = 0;
    self->parts = (zmq_msg_t *) calloc(elements > 0 ? elements : 1, sizeof(zmq_msg_t));
    if (!self->parts) {
        LOGE("Failed to allocate the %d frames of a message to send: the message is dropped",
             (int) elements);
        return -1;
    }
    if (elements == 0) {
        zmq_msg_init(&self->parts[0]);
        self->count = 1;
    }
    for (jsize index = 0; index < elements; index++) {
        jbyteArray element = (jbyteArray) env->GetObjectArrayElement(payload, index);
        int rc = s_payload_part(env, element, &self->parts[index]);
        if (element)
            env->DeleteLocalRef(element);
        if (rc != 0) {
            s_payload_destroy(self);
            return -1;
        }
        self->count++;
    }
    return 0;
}

//  The frames go out as the end of the message whose head the caller sent.
//  The pipe has no high-water mark, so a send can fail only when a caught
//  signal cuts it short; it is made again, since a part left out would
//  join the next message.
static void s_payload_send(s_payload_t *self, void *pipe)
{
    for (int index = 0; index < self->count; index++) {
        int flags = index < self->count - 1 ? ZMQ_SNDMORE : 0;
        while (zmq_msg_send(&self->parts[index], pipe, flags) == -1 && zmq_errno() == EINTR)
            ;
    }
    s_payload_destroy(self);
}

NATIVE(jint, send_1data)(JNIEnv *env, jobject thiz, jstring node, jstring channel,
                         jstring type, jobjectArray payload)
{
    s_texts_t texts;
    void *pipe = s_call_begin(&texts, env);
    if (!pipe)
        return -1;
    const char *type_text = s_texts_take(&texts, type);
    const char *channel_text = s_texts_take(&texts, channel);
    const char *node_text = node ? s_texts_take(&texts, node) : "";
    if (texts.missing)
        return s_call_end(&texts, -1);
    LOGV("Sending data of type=[%s]", type_text);
    s_payload_t frames;
    if (s_payload_new(&frames, env, payload) != 0)
        return s_call_end(&texts, -1);
    if (node) {
        const char *head[] = { "DIRECT", node_text, channel_text, "DATA", type_text };
        s_send_texts(pipe, head, 5, false);
    }
    else {
        const char *head[] = { "CHANNEL", channel_text, "DATA", type_text };
        s_send_texts(pipe, head, 4, false);
    }
    s_payload_send(&frames, pipe);
    return s_call_end(&texts, 0);
}

NATIVE(jint, share_1file)(JNIEnv *env, jobject thiz, jstring node, jstring channel,
                          jstring type, jstring path, jstring exchange_id, jlong timeout_ms)
{
    s_texts_t texts;
    void *pipe = s_call_begin(&texts, env);
    if (!pipe)
        return -1;
    const char *type_text = s_texts_take(&texts, type);
    const char *path_text = s_texts_take(&texts, path);
    const char *id_text = s_texts_take(&texts, exchange_id);
    const char *channel_text = s_texts_take(&texts, channel);
    //  No node: the offer goes to the whole channel.
    const char *node_text = node ? s_texts_take(&texts, node) : "";
    if (texts.missing)
        return s_call_end(&texts, -1);
    char timeout[24];
    s_format_low32(timeout, sizeof timeout, timeout_ms);
    const char *frames[] = { "IO_CMD", "SHARE_FILE", path_text, id_text, timeout,
                             type_text, node_text, channel_text };
    s_send_texts(pipe, frames, 8, true);
    return s_call_end(&texts, 0);
}

NATIVE(void, accept_1file)(JNIEnv *env, jobject thiz, jstring key, jlong timeout_ms,
                           jint retries, jlong chunk_size)
{
    char timeout[24], tries[16], chunk[24];
    s_format_low32(timeout, sizeof timeout, timeout_ms);
    snprintf(tries, sizeof tries, "%d", (int) retries);
    s_format_low32(chunk, sizeof chunk, chunk_size);
    const char *head[] = { "FILE_OK" };
    const char *tail[] = { timeout, tries, chunk };
    s_send_command(env, head, 1, &key, 1, tail, 3);
}

NATIVE(void, reject_1file)(JNIEnv *env, jobject thiz, jstring key)
{
    const char *head[] = { "FILE_KO" };
    s_send_command(env, head, 1, &key, 1, NULL, 0);
}

NATIVE(void, cancel_1file)(JNIEnv *env, jobject thiz, jstring exchange_id)
{
    const char *head[] = { "IO_CMD", "CANCEL_SHARE" };
    s_send_command(env, head, 2, &exchange_id, 1, NULL, 0);
}

NATIVE(jint, set_1tmp_1folder)(JNIEnv *env, jobject thiz, jstring path)
{
    s_texts_t texts;
    s_texts_init(&texts, env);
    const char *text = s_texts_take(&texts, path);
    if (!text)
        return -1;
    if (strlen(text) > sizeof tmp_folder - 1) {
        s_texts_release(&texts);
        return -1;
    }
    pthread_mutex_lock(&pipe_svc_lock);
    memset(tmp_folder, 0, sizeof tmp_folder);
    memcpy(tmp_folder, text, strlen(text));
    s_texts_release(&texts);
    if (pipe_svc) {
        const char *frames[] = { "IO_CMD", "SET_VALUE", "TMP_PATH", tmp_folder };
        s_send_texts(pipe_svc, frames, 4, true);
    }
    pthread_mutex_unlock(&pipe_svc_lock);
    return 0;
}

NATIVE(jstring, get_1tmp_1folder)(JNIEnv *env, jobject thiz)
{
    return env->NewStringUTF("/tmp");
}

NATIVE(void, get_1connected_1nodes)(JNIEnv *env, jobject thiz, jint request_id, jstring channel)
{
    char id[16];
    snprintf(id, sizeof id, "%d", (int) request_id);
    const char *head[] = { "CONNECTED_USERS", id };
    s_send_command(env, head, 2, &channel, 1, NULL, 0);
}

NATIVE(void, set_1liveness_1timeout)(JNIEnv *env, jobject thiz, jlong ms)
{
    char timeout[24];
    s_format_low32(timeout, sizeof timeout, ms);
    const char *frames[] = { "SET_LIVENESS_TIMEOUT", timeout };
    s_send_command(env, frames, 2, NULL, 0, NULL, 0);
}

//  The name the core keys a manually discovered node by until it tells
//  its own: the address in host order and the port, cut to 16 characters.
static void s_provisional_name(char *name, size_t size, const char *ip, int port)
{
    unsigned int address = ntohl(inet_addr(ip));
    char full[32];
    snprintf(full, sizeof full, "%010u-%05d", address, port);
    snprintf(name, size, "%.16s", full);
}

NATIVE(jstring, discover_1node)(JNIEnv *env, jobject thiz, jstring ip, jint port, jboolean monitor)
{
    s_texts_t texts;
    void *pipe = s_call_begin(&texts, env);
    if (!pipe)
        return NULL;
    const char *ip_text = s_texts_take(&texts, ip);
    if (!ip_text) {
        s_call_end(&texts, -1);
        return NULL;
    }
    char name[17], port_text[16];
    s_provisional_name(name, sizeof name, ip_text, port);
    snprintf(port_text, sizeof port_text, "%d", (int) port);
    const char *frames[] = { "DISCOVER", name, ip_text, port_text, s_flag(monitor) };
    s_send_texts(pipe, frames, 5, true);
    s_call_end(&texts, 0);
    return env->NewStringUTF(name);
}

NATIVE(void, undiscover_1node)(JNIEnv *env, jobject thiz, jstring name)
{
    const char *head[] = { "UNDISCOVER" };
    s_send_command(env, head, 1, &name, 1, NULL, 0);
}

NATIVE(void, use_1udp_1discovery)(JNIEnv *env, jobject thiz, jboolean on)
{
    const char *frames[] = { "USE_UDP_DISCOVERY", s_flag(on) };
    s_send_command(env, frames, 2, NULL, 0, NULL, 0);
}

NATIVE(void, use_1node_1expiry)(JNIEnv *env, jobject thiz, jboolean on)
{
    const char *frames[] = { "USE_NODE_EXPIRY", s_flag(on) };
    s_send_command(env, frames, 2, NULL, 0, NULL, 0);
}

//  Copies a text into a fixed field, cut to the field and terminated.
static void s_copy_field(char *field, size_t size, const char *text)
{
    snprintf(field, size, "%s", text);
}

NATIVE(void, set_1net_1iface)(JNIEnv *env, jobject thiz, jstring name, jstring ip, jstring mac)
{
    s_texts_t texts;
    s_texts_init(&texts, env);
    const char *name_text = s_texts_take(&texts, name);
    const char *ip_text = s_texts_take(&texts, ip);
    const char *mac_text = s_texts_take(&texts, mac);
    if (name_text && ip_text && mac_text) {
        LOGV("Set network interface");
        pthread_mutex_lock(&pipe_svc_lock);
        s_copy_field(selected_info.name, sizeof selected_info.name, name_text);
        s_copy_field(selected_info.ip, sizeof selected_info.ip, ip_text);
        s_copy_field(selected_info.mac, sizeof selected_info.mac, mac_text);
        pthread_mutex_unlock(&pipe_svc_lock);
    }
    s_texts_release(&texts);
}

}   //  extern "C"
