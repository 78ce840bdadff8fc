// Events of the transfer engine, turned into the file callbacks of Java;
// "SHARED" becomes the file offer to the other nodes instead.
#include "node_private.h"

#include <stdlib.h>
#include <string.h>

//  Most frames any handled event carries after its word.
#define EVENT_FRAMES_MAX 9

//  ------------------------------------------------------------------ Java strings

int
node_jstrings_new(local_node_t *node, jstring *strings, const char **texts, int count)
{
    for (int i = 0; i < count; i++) {
        strings[i] = jni_string_new(node, texts[i]);
        if (!strings[i]) {
            node_jstrings_delete(node, strings, i);
            return -1;
        }
    }
    return 0;
}

void
node_jstrings_delete(local_node_t *node, jstring *strings, int count)
{
    for (int i = 0; i < count; i++)
        jni_ref_delete(node, strings[i]);
}

//  ------------------------------------------------------------------ event frames

//  The frames of one event, taken off in order; what the event's row does
//  not read stays in the message.
typedef struct {
    char *frame[EVENT_FRAMES_MAX + 1];  //  1-based, as the rows count them
    char *name;                         //  File name of frame 1, if made
    int count;
} event_t;

static int
s_event_take(event_t *event, zmsg_t *msg, int count)
{
    memset(event, 0, sizeof *event);
    for (int i = 1; i <= count; i++) {
        event->frame[i] = zmsg_popstr(msg);
        event->count = i;
        if (!event->frame[i])
            return -1;
    }
    return 0;
}

static void
s_event_release(event_t *event)
{
    for (int i = 1; i <= event->count; i++)
        free(event->frame[i]);
    free(event->name);
}

//  Sizes, offsets and chunk lengths are unsigned 32-bit quantities that the
//  engine prints as their signed reading; give Java the same 32 bits as a
//  non-negative long, as recvFileNotify gave the size.
static jlong
s_event_number(const char *text)
{
    return (jlong) (uint32_t) strtoll(text, NULL, 10);
}

//  Fetching-side events name the file by the last component of the
//  sharer's path only; no name, no callback.
static int
s_event_take_fetch(event_t *event, zmsg_t *msg, int count)
{
    if (s_event_take(event, msg, count) != 0)
        return -1;
    event->name = offer_file_name(event->frame[1]);
    return event->name ? 0 : -1;
}

//  ------------------------------------------------------------------ handlers

typedef void (event_fn)(local_node_t *node, event_t *event);

//  PROGRESS: path, hash, chunk length, offset, size, channel, node, type,
//  exchange id.
static void
s_on_progress(local_node_t *node, event_t *e)
{
    const char *texts[] = { e->frame[7], e->frame[6], e->name, e->frame[2], e->frame[9], e->frame[8] };
    jstring s[6];
    if (node_jstrings_new(node, s, texts, 6) != 0)
        return;
    jni_call_void(node, node->recvFileChunk, s[0], s[1], s[2], s[3], s[4], s[5],
                              s_event_number(e->frame[5]), s_event_number(e->frame[4]));
    node_jstrings_delete(node, s, 6);
}

//  DONE: path, hash, received file, size, channel, node, type, exchange id.
static void
s_on_done(local_node_t *node, event_t *e)
{
    const char *texts[] = { e->frame[6], e->frame[5], e->name, e->frame[2], e->frame[8], e->frame[7],
                            e->frame[3] };
    jstring s[7];
    if (node_jstrings_new(node, s, texts, 7) != 0)
        return;
    jni_call_void(node, node->recvFileComplete, s[0], s[1], s[2], s[3], s[4], s[5],
                              s_event_number(e->frame[4]), s[6]);
    node_jstrings_delete(node, s, 7);
}

//  FAILED and TIME_OUT: as DONE; the received file, size and type unused.
static void
s_on_finish_failed(local_node_t *node, event_t *e, jint reason)
{
    const char *texts[] = { e->frame[6], e->frame[5], e->name, e->frame[2], e->frame[8] };
    jstring s[5];
    if (node_jstrings_new(node, s, texts, 5) != 0)
        return;
    jni_call_void(node, node->recvFileFailed, s[0], s[1], s[2], s[3], s[4], reason);
    node_jstrings_delete(node, s, 5);
}

static void
s_on_failed(local_node_t *node, event_t *e)
{
    s_on_finish_failed(node, e, REASON_FAILED);
}

static void
s_on_time_out(local_node_t *node, event_t *e)
{
    s_on_finish_failed(node, e, REASON_TIME_OUT);
}

//  SENT_CHUNK and SENT_FILE: path, size, chunk length, offset, hash, type,
//  channel, node, exchange id. The sharing side sees the path whole.
static int
s_sent_strings(local_node_t *node, event_t *e, jstring *s)
{
    const char *texts[] = { e->frame[8], e->frame[7], e->frame[1], e->frame[5], e->frame[9], e->frame[6] };
    return node_jstrings_new(node, s, texts, 6);
}

static void
s_on_sent_chunk(local_node_t *node, event_t *e)
{
    jstring s[6];
    if (s_sent_strings(node, e, s) != 0)
        return;
    jni_call_void(node, node->sendFileChunk, s[0], s[1], s[2], s[3], s[4], s[5],
                              s_event_number(e->frame[2]), s_event_number(e->frame[4]),
                              s_event_number(e->frame[3]));
    node_jstrings_delete(node, s, 6);
}

static void
s_on_sent_file(local_node_t *node, event_t *e)
{
    jstring s[6];
    if (s_sent_strings(node, e, s) != 0)
        return;
    jni_call_void(node, node->sendFileComplete, s[0], s[1], s[2], s[3], s[4], s[5],
                              s_event_number(e->frame[2]));
    node_jstrings_delete(node, s, 6);
}

//  Compared whole, in this order; any other word is dropped unread.
static const struct {
    const char *word;
    int frames;                     //  Frames the handler reads
    int fetching;                   //  Frame 1 must give a file name
    event_fn *handler;              //  NULL: the file offer
} s_events[] = {
    { "PROGRESS",   9, 1, s_on_progress },
    { "DONE",       8, 1, s_on_done },
    { "FAILED",     8, 1, s_on_failed },
    { "TIME_OUT",   8, 1, s_on_time_out },
    { "SHARED",     7, 0, NULL },
    { "SENT_CHUNK", 9, 0, s_on_sent_chunk },
    { "SENT_FILE",  9, 0, s_on_sent_file },
};

int
core_handle_transfer_event(local_node_t *node, core_state_t *core, zmsg_t *msg)
{
    char *word = zmsg_popstr(msg);
    size_t i = 0;
    while (word && i < sizeof s_events / sizeof s_events[0] && !streq(word, s_events[i].word))
        i++;
    if (!word || i == sizeof s_events / sizeof s_events[0]) {
        free(word);
        zmsg_destroy(&msg);
        return 0;
    }
    free(word);
    if (!s_events[i].handler) {
        core_send_file_offer(node, msg);    //  Takes the message over
        return 0;
    }
    event_t event;
    int taken = s_events[i].fetching ? s_event_take_fetch(&event, msg, s_events[i].frames)
                                     : s_event_take(&event, msg, s_events[i].frames);
    if (taken == 0)
        s_events[i].handler(node, &event);
    s_event_release(&event);
    zmsg_destroy(&msg);
    return 0;
}
