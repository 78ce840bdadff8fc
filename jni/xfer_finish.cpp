// What leaves the engine for a fetch: PROGRESS after each chunk, the
// finish event (with a copy of a completed file for every further
// requester), and the fetching side of CANCEL_SHARE.
//
// A fetch whose main requester was canceled while further requesters
// remain goes on for them: they still get every PROGRESS and their finish
// events, and the main requester hears nothing more. When such a fetch
// completes, its last further requester takes the temporary file itself,
// so that no file nobody owns is left behind.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "android_log.h"
#include "xfer_private.h"

// ---------------------------------------------------------------- PROGRESS

static zmsg_t *
s_event(const char *word, const char *path, const char *hash, const char *third,
        const char *fourth)
{
    zmsg_t *msg = zmsg_new();
    if (!msg)
        return NULL;
    zmsg_addstr(msg, word);
    zmsg_addstr(msg, path);
    zmsg_addstr(msg, hash);
    zmsg_addstr(msg, third);
    zmsg_addstr(msg, fourth);
    return msg;
}

//  Sends a copy of common with the requester's four frames behind it.
static void
s_send_to(void *pipe, zmsg_t *common, const char *channel, const char *node, const char *type,
          const char *exchange_id)
{
    zmsg_t *msg = common ? zmsg_dup(common) : NULL;
    if (!msg)
        return;
    zmsg_addstr(msg, channel);
    zmsg_addstr(msg, node);
    zmsg_addstr(msg, type);
    zmsg_addstr(msg, exchange_id);
    zmsg_send(&msg, pipe);
}

void
xfer_send_progress(void *pipe, xfer_fetch_t *fetch)
{
    char chunk[16], offset[16], size[16];
    snprintf(chunk, sizeof(chunk), "%ld", XFER_L(fetch->chunk));
    snprintf(offset, sizeof(offset), "%ld", XFER_L(fetch->offset));
    snprintf(size, sizeof(size), "%ld", XFER_L(fetch->size));
    zmsg_t *common = s_event("PROGRESS", fetch->path, fetch->hash, chunk, offset);
    if (common)
        zmsg_addstr(common, size);
    xfer_fetch_dup_t *dup = fetch->dups ? (xfer_fetch_dup_t *) zlist_first(fetch->dups) : NULL;
    for (; dup; dup = (xfer_fetch_dup_t *) zlist_next(fetch->dups)) {
        s_send_to(pipe, common, dup->channel, dup->node, dup->type, dup->exchange_id);
        LOGV("Send Progress dup %s (%s:%s) offset[%ld:%ld:%ld]", fetch->path, fetch->hash,
             dup->exchange_id, XFER_L(fetch->offset), XFER_L(fetch->chunk), XFER_L(fetch->size));
    }
    if (fetch->canceled)
        LOGV("Send Progress : fetch is canceled %s (%s:%s) offset[%ld:%ld:%ld]", fetch->path,
             fetch->hash, fetch->exchange_id, XFER_L(fetch->offset), XFER_L(fetch->chunk),
             XFER_L(fetch->size));
    else {
        s_send_to(pipe, common, fetch->channel, fetch->node, fetch->type, fetch->exchange_id);
        LOGV("Send Progress %s (%s:%s) offset[%ld:%ld:%ld]", fetch->path, fetch->hash,
             fetch->exchange_id, XFER_L(fetch->offset), XFER_L(fetch->chunk), XFER_L(fetch->size));
    }
    zmsg_destroy(&common);
    fetch->last_active = zclock_time();
}

// ---------------------------------------------------------------- finish

//  The further requester's own copy of what the fetch wrote; 0 when
//  dup->copy_path holds a complete, closed copy. A copy that fails (a full
//  disk shows in a write or only in the close) is removed and copy_path
//  cleared: its requester hears of the failure without a path, so nobody
//  would ever remove the part.
static int
s_make_copy(xfer_fetch_t *fetch, xfer_fetch_dup_t *dup)
{
    free(dup->copy_path);
    FILE *copy = xfer_tmp_file_open(fetch->tmp_folder, &dup->copy_path);
    if (!copy)
        return -1;
    rewind(fetch->stream);
    int rc = torvo_fcopy(fetch->stream, copy);
    //  Closed before the event goes out: the receiver may open the file
    //  as soon as it hears of it.
    if (fclose(copy) != 0 && rc == 0) {
        LOGE("fclose failed: %s", strerror(errno));
        rc = -1;
    }
    if (rc != 0) {
        if (unlink(dup->copy_path) != 0)
            LOGE("*** Failed to unlink temp file(%s): %s", dup->copy_path, strerror(errno));
        free(dup->copy_path);
        dup->copy_path = NULL;
    }
    return rc;
}

//  The fetch's own file closed before its path is handed on, for the same
//  reason as a copy; 0 when it is. A close that fails fails the fetch,
//  whose file then goes with it, as a failed write does: it must not show
//  only after a DONE.
static int
s_close_stream(xfer_fetch_t *fetch)
{
    FILE *stream = fetch->stream;
    fetch->stream = NULL;
    if (!stream || fclose(stream) == 0)
        return 0;
    LOGE("fclose failed: %s", strerror(errno));
    fetch->state = STATE_FAILED;
    return -1;
}

static void s_send_finish(void *pipe, xfer_fetch_t *fetch, const char *word, const char *file);

void
xfer_send_finish(void *pipe, xfer_fetch_t *fetch, const char *word)
{
    //  A fetch that failed leaves nothing behind, and its part is gone
    //  before its requesters hear of the end: one may look in the folder
    //  as soon as it does. The event still names the file it had.
    if (streq(word, "DONE") || !fetch->tmp_file) {
        s_send_finish(pipe, fetch, word, fetch->tmp_file);
        return;
    }
    char *part = strdup(fetch->tmp_file);
    xfer_fetch_remove_part(fetch);
    s_send_finish(pipe, fetch, word, part ? part : "");
    free(part);
}

//  The events of the end of fetch; file: the path its main requester's
//  event names.
static void
s_send_finish(void *pipe, xfer_fetch_t *fetch, const char *word, const char *file)
{
    char size[16];
    snprintf(size, sizeof(size), "%ld", XFER_L(fetch->size));
    //  Everything written must be in the file before its path is handed on.
    if (fetch->stream && fflush(fetch->stream) != 0)
        LOGE("fflush failed (%s): %s", fetch->tmp_file, strerror(errno));
    int done = streq(word, "DONE");
    int hand_over = fetch->canceled && done;
    size_t count = fetch->dups ? zlist_size(fetch->dups) : 0, index = 0;
    xfer_fetch_dup_t *dup = fetch->dups ? (xfer_fetch_dup_t *) zlist_first(fetch->dups) : NULL;
    for (; dup; dup = (xfer_fetch_dup_t *) zlist_next(fetch->dups)) {
        //  Only a complete file is worth a copy: the failure events reach
        //  the application without a path, and a copy of a part would stay
        //  in the folder with nobody to remove it. A requester whose copy
        //  cannot be made fails as a failed fetch does, or it would wait
        //  for ever; the others keep their files.
        const char *dup_word = word;
        if (hand_over && ++index == count) {
            //  Taken over, not duplicated; a DONE must never go out without
            //  its file, and a file that cannot be closed stays the fetch's
            //  to remove.
            free(dup->copy_path);
            dup->copy_path = NULL;
            if (s_close_stream(fetch) != 0)
                dup_word = "FAILED";
            else {
                dup->copy_path = fetch->tmp_file;
                fetch->tmp_file = NULL;
            }
        }
        else if (done && s_make_copy(fetch, dup) != 0)
            dup_word = "FAILED";
        zmsg_t *common = s_event(dup_word, fetch->path, fetch->hash,
                                 dup->copy_path ? dup->copy_path : "", size);
        s_send_to(pipe, common, dup->channel, dup->node, dup->type, dup->exchange_id);
        zmsg_destroy(&common);
        LOGV("Send Finish Message dup %s (%s:%s)", dup->copy_path ? dup->copy_path : "",
             fetch->path, dup->exchange_id);
    }
    if (fetch->canceled) {
        LOGV("Send Finish Message : Fetch is canceld %s (%s:%s) state(%d)", fetch->path, word,
             fetch->exchange_id, fetch->state);
        return;
    }
    if (done && s_close_stream(fetch) != 0)
        word = "FAILED";
    zmsg_t *common = s_event(word, fetch->path, fetch->hash, file, size);
    s_send_to(pipe, common, fetch->channel, fetch->node, fetch->type, fetch->exchange_id);
    zmsg_destroy(&common);
    LOGV("Send Finish Message %s (%s:%s) %s", file, fetch->path, fetch->exchange_id, word);
}

// ---------------------------------------------------------------- cancel

static void
s_fetch_cancel(xfer_peer_t *peer, xfer_fetch_t *fetch)
{
    fetch->state = STATE_CANCELED;
    xfer_fetch_remove(peer, fetch);
}

//  Drops the further requesters with exchange id x, keeping the others'
//  order.
static void
s_drop_dups(xfer_fetch_t *fetch, const char *x)
{
    zlist_t *kept = zlist_new();
    if (!kept)
        return;
    xfer_fetch_dup_t *dup;
    while ((dup = (xfer_fetch_dup_t *) zlist_pop(fetch->dups)) != NULL) {
        if (streq(dup->exchange_id, x)) {
            LOGV("file fetch properies clear exchange_id(%s): path(%s)", dup->exchange_id,
                 dup->copy_path ? dup->copy_path : "");
            xfer_fetch_dup_destroy(&dup);
        }
        else
            zlist_append(kept, dup);
    }
    zlist_destroy(&fetch->dups);
    fetch->dups = kept;
}

int
xfer_fetch_cancel_cb(const char *key, void *item, void *arg)
{
    xfer_fetch_t *fetch = (xfer_fetch_t *) item;
    xfer_cancel_t *cancel = (xfer_cancel_t *) arg;
    const char *x = cancel->exchange_id;
    size_t dups = fetch->dups ? zlist_size(fetch->dups) : 0;
    if (streq(x, "__ALL__"))
        s_fetch_cancel(cancel->peer, fetch);
    else if (streq(x, fetch->exchange_id)) {
        if (dups > 0)
            fetch->canceled = 1;
        else
            s_fetch_cancel(cancel->peer, fetch);
    }
    else if (dups > 0) {
        s_drop_dups(fetch, x);
        if (fetch->canceled && zlist_size(fetch->dups) == 0)
            s_fetch_cancel(cancel->peer, fetch);
    }
    return 0;
}

int
xfer_peer_cancel_cb(const char *key, void *item, void *arg)
{
    xfer_peer_t *peer = (xfer_peer_t *) item;
    xfer_cancel_t *cancel = (xfer_cancel_t *) arg;
    cancel->peer = peer;
    zhash_foreach(peer->fetches, xfer_fetch_cancel_cb, cancel);
    if (zhash_size(peer->fetches) == 0) {
        LOGV("Canceled all active fetches for peer %s, rehashing connection", peer->peer_key);
        char peer_key[XFER_KEY_MAX];
        snprintf(peer_key, sizeof(peer_key), "%s", peer->peer_key);
        zhash_delete(cancel->peer_table, peer->poll_key);
        zhash_delete(cancel->peer_table, peer_key);
    }
    cancel->peer = NULL;
    return 0;
}

void
xfer_cancel_fetches(zhash_t *peer_table, const char *text)
{
    xfer_cancel_t cancel = { peer_table, text, NULL };
    zhash_foreach(peer_table, xfer_peer_cancel_cb, &cancel);
}
