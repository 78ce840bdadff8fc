// File offers: the offer this node sends for each new share of its engine,
// and the offers of other nodes, kept under a key until the application
// accepts them (handed to the engine as a fetch) or rejects them, or until
// so many others wait unanswered that they are the oldest.
#include "node_private.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

//  Taken and raised for every stored offer; never reset, so a key answered
//  late after a restart can never name a newer offer. 64 bits on every
//  target: no node takes 2^64 offers, so keys never repeat.
uint64_t file_offer_seq = 0;

//  Frames an offer carries after its type.
#define OFFER_FRAMES 6

//  ------------------------------------------------------------------ numbers

//  A number text read the way the C library's strtoul and strtol read it
//  with base 0 on the 32-bit targets the wire format comes from: leading
//  white space, one sign, "0x" for hexadecimal, a leading 0 for octal,
//  digits up to the first other character. Read by hand so that the result
//  does not depend on the width of long on the host.
typedef struct {
    int digits;                     //  At least one digit was read
    int negative;                   //  A '-' stood before the digits
    int overflow;                   //  The magnitude does not fit 32 bits
    uint32_t magnitude;             //  Value without its sign
} c_number_t;

static int
s_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 99;
}

static c_number_t
s_read_c_number(const char *text)
{
    c_number_t number = { 0, 0, 0, 0 };
    const char *p = text;
    while (isspace((unsigned char) *p))
        p++;
    if (*p == '+' || *p == '-')
        number.negative = *p++ == '-';
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && s_digit_value((unsigned char) p[2]) < 16) {
        base = 16;
        p += 2;
    }
    else
    if (p[0] == '0')
        base = 8;
    uint64_t value = 0;
    for (; s_digit_value((unsigned char) *p) < base; p++) {
        number.digits = 1;
        value = value * base + s_digit_value((unsigned char) *p);
        if (value > UINT32_MAX) {
            number.overflow = 1;
            value = UINT32_MAX;     //  Keep reading digits, stay bounded
        }
    }
    number.magnitude = (uint32_t) value;
    return number;
}

//  Size frame: an unsigned 32-bit number; a minus sign negates modulo 2^32.
//  Returns 0 with *size set, or -1 after logging the refusal.
static int
s_read_offer_size(const char *text, unsigned int *size)
{
    c_number_t number = s_read_c_number(text);
    if (!number.digits || number.overflow) {
        LOGE("Invalid filesize provided: %s",
             number.overflow ? strerror(ERANGE) : "no digits in the size text");
        return -1;
    }
    *size = number.negative ? 0u - number.magnitude : number.magnitude;
    return 0;
}

//  Port frame: a signed 32-bit number within the range the engines bind.
static int
s_read_offer_port(const char *text, int *port)
{
    c_number_t number = s_read_c_number(text);
    uint32_t limit = number.negative ? 2147483648u : 2147483647u;
    if (number.digits && (number.overflow || number.magnitude > limit)) {
        LOGE("Invalid port provided: %s", strerror(ERANGE));
        return -1;
    }
    if (!number.digits || number.negative
    ||  number.magnitude < 49152 || number.magnitude > 65535) {
        LOGE("Invalid port provided: %s", "port is not in valid range");
        return -1;
    }
    *port = (int) number.magnitude;
    return 0;
}

//  ------------------------------------------------------------------ offers

char *
offer_file_name(const char *path)
{
    char *name = torvo_basename((char *) path);
    if (!name)
        return NULL;
    //  The name reaches the application as the name to save the file
    //  under: never hand it a path, "." or "..".
    const char *bare = name[0] == '/' ? name + 1 : name;
    if (!*bare || strchr(bare, '/') || streq(bare, ".") || streq(bare, "..")) {
        free(name);
        return NULL;
    }
    if (bare != name)
        memmove(name, bare, strlen(bare) + 1);
    return name;
}

void
file_offer_destroy(void *item)
{
    file_offer_t *offer = (file_offer_t *) item;
    if (!offer)
        return;
    local_node_t *node = offer->held;
    if (node) {
        *(offer->older ? &offer->older->newer : &node->file_offers_oldest) = offer->newer;
        *(offer->newer ? &offer->newer->older : &node->file_offers_newest) = offer->older;
        node->file_offers_bytes -= offer->bytes;
    }
    mesh_msg_destroy(&offer->msg);
    free(offer->exchange_id);
    free(offer->path);
    free(offer->hash);
    free(offer->address);
    free(offer);
}

//  The address names where our engine will connect for the fetch: accept
//  a dotted IPv4 text only, never a host name or a transport option.
static int
s_check_offer_address(const char *address)
{
    struct in_addr parsed;
    if (address && inet_pton(AF_INET, address, &parsed) == 1)
        return 0;
    LOGE("Invalid address provided: %s", address ? address : "(none)");
    return -1;
}

void
node_recv_file_offer(local_node_t *node, mesh_msg_t *msg)
{
    if (!msg->payload || zmsg_size(msg->payload) < OFFER_FRAMES) {
        mesh_msg_destroy(&msg);
        return;
    }
    file_offer_t *offer = (file_offer_t *) calloc(1, sizeof(file_offer_t));
    if (!offer) {
        LOGE("Failed to allocate a file offer");
        mesh_msg_destroy(&msg);
        return;
    }
    offer->msg = msg;
    offer->exchange_id = zmsg_popstr(msg->payload);
    offer->path = zmsg_popstr(msg->payload);
    offer->hash = zmsg_popstr(msg->payload);
    char *size_text = zmsg_popstr(msg->payload);
    offer->address = zmsg_popstr(msg->payload);
    char *port_text = zmsg_popstr(msg->payload);
    //  Frames past the six are read by nobody: an unanswered offer keeps
    //  only what it names, whatever its sender added.
    zmsg_destroy(&msg->payload);

    int valid = offer->exchange_id && offer->path && offer->hash
             && size_text && port_text
             && s_read_offer_size(size_text, &offer->size) == 0
             && s_read_offer_port(port_text, &offer->port) == 0
             && s_check_offer_address(offer->address) == 0;
    free(size_text);
    free(port_text);
    if (valid)
        node_notify_file_offer(node, offer);
    else
        file_offer_destroy(offer);
}

//  A fetch the engine never got fails as a fetch that the engine refused
//  does, with the names recvFileNotify gave: the application is waiting
//  for its end. So does an offer pushed out unanswered, which it may still
//  be showing to its user.
static void
s_fetch_not_started(local_node_t *node, file_offer_t *offer)
{
    char *name = offer_file_name(offer->path);
    const char *texts[] = { offer->msg->node, offer->msg->channel, name, offer->hash,
                            offer->exchange_id };
    jstring s[5];
    if (name && node_jstrings_new(node, s, texts, 5) == 0) {
        jni_call_void(node, node->recvFileFailed, s[0], s[1], s[2], s[3], s[4],
                      (jint) REASON_FAILED);
        node_jstrings_delete(node, s, 5);
    }
    free(name);
}

//  Any host may send offers, and an application may answer none of them:
//  at the bound the oldest unanswered offer goes, so that what they hold
//  stays fixed while new offers still reach the application.
static void
s_drop_oldest_offer(local_node_t *node)
{
    file_offer_t *oldest = node->file_offers_oldest;
    char key[24];
    snprintf(key, sizeof key, "%" PRIu64, oldest->key);
    size_t unanswered = zhash_size(node->file_offers);
    s_fetch_not_started(node, oldest);
    zhash_delete(node->file_offers, key);
    if (refusal_log_due(&node->file_offers_dropped, &node->file_offers_dropped_logged,
                        zclock_time())) {
        LOGE("Dropping the oldest unanswered file offer: %zu unanswered already, "
             "%d dropped since last logged", unanswered, node->file_offers_dropped);
        node->file_offers_dropped = 0;
    }
}

static size_t
s_length(const char *text)
{
    return text ? strlen(text) + 1 : 0;
}

void
node_notify_file_offer(local_node_t *node, file_offer_t *offer)
{
    mesh_msg_t *msg = offer->msg;
    size_t text_bytes = s_length(offer->exchange_id) + s_length(offer->path)
                      + s_length(offer->hash) + s_length(offer->address) + s_length(msg->node)
                      + s_length(msg->channel) + s_length(msg->type);
    if (text_bytes > FILE_OFFER_TEXTS_MAX) {
        if (refusal_log_due(&node->file_offers_refused, &node->file_offers_refused_logged,
                            zclock_time())) {
            LOGE("Refusing a file offer of %zu bytes of names, more than %u: "
                 "%d refused since last logged", text_bytes, FILE_OFFER_TEXTS_MAX,
                 node->file_offers_refused);
            node->file_offers_refused = 0;
        }
        file_offer_destroy(offer);
        return;
    }
    char *name = offer_file_name(offer->path);
    char *key = NULL;
    if (!name || msnprintf(&key, 0, "%" PRIu64, file_offer_seq) < 0) {
        free(name);
        file_offer_destroy(offer);
        return;
    }
    offer->bytes = sizeof(*offer) + sizeof(*msg) + text_bytes;
    while (node->file_offers_oldest
    &&     (zhash_size(node->file_offers) >= FILE_OFFERS_MAX
    ||      node->file_offers_bytes + offer->bytes > FILE_OFFERS_BYTES_MAX))
        s_drop_oldest_offer(node);
    if (zhash_insert(node->file_offers, key, offer) != 0) {
        free(name);
        free(key);
        file_offer_destroy(offer);
        return;
    }
    zhash_freefn(node->file_offers, key, file_offer_destroy);
    offer->key = file_offer_seq++;
    offer->held = node;
    offer->older = node->file_offers_newest;
    *(offer->older ? &offer->older->newer : &node->file_offers_oldest) = offer;
    node->file_offers_newest = offer;
    node->file_offers_bytes += offer->bytes;

    const char *texts[] = { msg->node, msg->channel, name, offer->hash,
                            offer->exchange_id, msg->type, key };
    jstring s[7];
    if (node_jstrings_new(node, s, texts, 7) == 0) {
        jni_call_void(node, node->recvFileNotify, s[0], s[1], s[2], s[3], s[4], s[5],
                      (jlong) offer->size, s[6]);
        node_jstrings_delete(node, s, 7);
    }
    free(name);
    free(key);
}

//  ------------------------------------------------------------------ answers

int
node_cmd_file_ok(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *key = zmsg_popstr(msg);
    file_offer_t *offer = key ? (file_offer_t *) zhash_lookup(node->file_offers, key) : NULL;
    if (!offer) {
        LOGE("Trying to FILE_OK a non-existent transaction");
        free(key);
        return -1;
    }
    zmsg_t *fetch = zmsg_new();
    zmsg_addstr(fetch, "FILE");
    zmsg_addstr(fetch, offer->msg->channel);
    zmsg_addstr(fetch, offer->msg->node);
    zmsg_addstr(fetch, offer->msg->type);
    zmsg_addstr(fetch, offer->exchange_id);
    zmsg_addstr(fetch, offer->path);
    zmsg_addstr(fetch, offer->hash);
    //  The engine's pipe carries sizes as their signed 32-bit reading and
    //  reads them back modulo 2^32.
    zmsg_addstrf(fetch, "%ld", (long) (int32_t) offer->size);
    zmsg_addstr(fetch, offer->address);
    zmsg_addstrf(fetch, "%d", offer->port);
    //  Time-out, retries and chunk length go on as accept_file wrote them.
    for (int i = 0; i < 3; i++) {
        zframe_t *frame = zmsg_pop(msg);
        if (!frame)
            break;
        zmsg_append(fetch, &frame);
    }
    if (zmsg_send(&fetch, core->transfer_pipe) != 0) {
        LOGE("No file-transfer engine: the fetch of %s was not started", offer->path);
        s_fetch_not_started(node, offer);
    }
    zhash_delete(node->file_offers, key);
    free(key);
    return 0;
}

int
node_cmd_file_ko(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *key = zmsg_popstr(msg);
    if (key)
        zhash_delete(node->file_offers, key);
    free(key);
    return 0;
}

//  ------------------------------------------------------------------ sharing

void
core_send_file_offer(local_node_t *node, zmsg_t *msg)
{
    //  After "SHARED": target node, channel, type, exchange id, path,
    //  hash, size.
    if (zmsg_size(msg) < 7) {
        zmsg_destroy(&msg);
        return;
    }
    char *target = zmsg_popstr(msg);
    char *channel = zmsg_popstr(msg);
    while (zmsg_size(msg) > 5) {
        zframe_t *extra = zmsg_last(msg);
        zmsg_remove(msg, extra);
        zframe_destroy(&extra);
    }
    zmsg_pushstr(msg, "FILE");
    zmsg_pushstr(msg, node->name);
    zmsg_pushstr(msg, channel);
    zmsg_addstr(msg, local_address);
    zmsg_addstrf(msg, "%d", transfer_port);

    peer_t *peer = NULL;
    if (*target) {
        zmsg_pushstrf(msg, "@%s", target);
        peer = (peer_t *) zhash_lookup(node->peers, target);
    }
    if (peer)
        node_send_to_peer(node, peer, &msg);
    else
        zmsg_send(&msg, node->pub);
    free(target);
    free(channel);
}
