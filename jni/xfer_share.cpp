// Shares: the files this node offers, each mapped once, with the local
// requesters that offered it. SHARE_FILE makes or extends a share, the
// housekeeping tick expires idle ones, CANCEL_SHARE marks them canceled.
// The chunks a share serves are copies, so it may go while libzmq still
// holds replies of its.
#include <stdlib.h>
#include <string.h>

#include "android_log.h"
#include "xfer_private.h"

//  The frames of SHARE_FILE after its word; missing ones are "".
typedef struct {
    char *path;
    char *exchange_id;
    char *timeout;
    char *type;
    char *node;
    char *channel;
} s_share_args_t;

static char *
s_pop_or_empty(zmsg_t *msg)
{
    char *text = zmsg_popstr(msg);
    return text ? text : strdup("");
}

static void
s_args_free(s_share_args_t *args)
{
    free(args->path);
    free(args->exchange_id);
    free(args->timeout);
    free(args->type);
    free(args->node);
    free(args->channel);
}

static void
s_send_shared(void *pipe, const s_share_args_t *args, const xfer_share_t *share)
{
    char size[16];
    snprintf(size, sizeof(size), "%zu", (size_t) share->size);
    xfer_send_strings(pipe, 8, "SHARED", args->node, args->channel, args->type,
                      args->exchange_id, share->mmap->path, share->mmap->hash, size);
}

//  The file at the path, of which st is the status just read (NULL: it
//  could not be read), mapped and hashed; NULL (logged) when it is empty or
//  missing, or cannot be mapped and hashed whole.
static torvo_mmap_t *
s_share_map(const s_share_args_t *args, const struct stat *st)
{
    if (!st || st->st_size == 0) {
        LOGE("*** File transfer new : Sharing file(%s:%s) size is zero...",
             args->path, args->exchange_id);
        return NULL;
    }
    torvo_mmap_t *mmap = torvo_prepare_file_share(args->path);
    if (!mmap) {
        LOGE("*** File transfer new : Sharing file(%s:%s) prepare file share fail...",
             args->path, args->exchange_id);
        return NULL;
    }
    if (mmap->size == 0) {
        //  Emptied between the look and the mapping
        LOGE("*** File transfer new : Sharing file(%s:%s) size is zero...",
             args->path, args->exchange_id);
        torvo_mmap_destroy(&mmap);
    }
    return mmap;
}

static void
s_log_sharing(const xfer_share_t *share)
{
    __android_log_print(ANDROID_LOG_ERROR, TORVO_TAG, "Sharing file (%s) with timeout %ld msec",
                        share->mmap->path, (long) share->timeout);
}

//  A new share for a path that has none; NULL (logged) when it cannot be made.
static xfer_share_t *
s_share_new(const s_share_args_t *args, const struct stat *st,
            file_transfer_properties_t *requester, int32_t timeout)
{
    xfer_share_t *self = (xfer_share_t *) calloc(1, sizeof(xfer_share_t));
    if (!self) {
        LOGE("*** File transfer new : Sharing file(%s:%s) memory alloc fail...",
             args->path, args->exchange_id);
        return NULL;
    }
    self->mmap = s_share_map(args, st);
    if (!self->mmap) {
        free(self);
        return NULL;
    }
    //  The size offered is the size mapped, whatever the file did meanwhile
    self->size = self->mmap->size;
    self->requesters = zlist_new();
    if (!self->requesters || zlist_append(self->requesters, requester) != 0) {
        LOGE("*** File transfer new : Sharing file(%s:%s) memory alloc fail...",
             args->path, args->exchange_id);
        zlist_destroy(&self->requesters);
        torvo_mmap_destroy(&self->mmap);
        free(self);
        return NULL;
    }
    self->timeout = timeout;
    s_log_sharing(self);
    self->last_access = zclock_time();
    return self;
}

//  The share's offer as it stands, kept among its earlier ones before its
//  mapping is replaced. A GET names an offer by path and hash only, and its
//  refusal must carry the size that went with that hash for its fetch to
//  take it. Without memory for it, the GET is refused as for a path not
//  shared, and its fetch ends by its time-outs.
static void
s_share_keep_offer(xfer_share_t *share)
{
    if (!share->earlier && (share->earlier = zhash_new()) != NULL)
        zhash_autofree(share->earlier);
    char size[16];
    snprintf(size, sizeof(size), "%zu", (size_t) share->size);
    if (share->earlier)
        zhash_update(share->earlier, share->mmap->hash, size);
}

//  A share maps the file its path held when it was made. A file edited in
//  place or replaced (as editors save) since then would be offered with a
//  hash and size that no fetch can match, or its old content served: such
//  a share is mapped and hashed anew. Its requesters stay, as they offered
//  the same path; fetches of an earlier offer are refused at once, with
//  the hash and size they know. 1 when the share now maps the file as it
//  is (the old mapping, or a new one: *renewed) or the file is gone (st
//  NULL: the old mapping), 0 (logged) when the changed file cannot be
//  mapped now: the share is left as it was.
static int
s_share_current(xfer_share_t *share, const s_share_args_t *args, const struct stat *st,
                int *renewed)
{
    *renewed = 0;
    //  A file removed since keeps its share: the mapping still holds the
    //  content the share's hash names.
    if (!st || torvo_mmap_is_current(share->mmap, st))
        return 1;
    torvo_mmap_t *mmap = s_share_map(args, st);
    if (!mmap)
        return 0;
    s_share_keep_offer(share);
    //  No chunk reply refers to the old mapping: they carry copies.
    torvo_mmap_destroy(&share->mmap);
    share->mmap = mmap;
    share->size = mmap->size;
    //  A file changed back to an earlier content is offered as it is now.
    if (share->earlier)
        zhash_delete(share->earlier, mmap->hash);
    *renewed = 1;
    return 1;
}

void
xfer_share_file(zhash_t *share_table, void *pipe, zmsg_t *msg)
{
    if (zmsg_size(msg) < 3)
        return;
    s_share_args_t args;
    args.path = s_pop_or_empty(msg);
    args.exchange_id = s_pop_or_empty(msg);
    args.timeout = s_pop_or_empty(msg);
    args.type = s_pop_or_empty(msg);
    args.node = s_pop_or_empty(msg);
    args.channel = s_pop_or_empty(msg);

    file_transfer_properties_t *requester =
        file_transfer_properties_new(args.node, args.channel, args.exchange_id, args.type);
    int32_t timeout = xfer_atol(args.timeout);
    if (timeout <= 0)
        timeout = XFER_SHARE_TIMEOUT;

    struct stat st;
    const struct stat *now = torvo_stat(&st, args.path) == 0 ? &st : NULL;
    xfer_share_t *share = (xfer_share_t *) zhash_lookup(share_table, args.path);
    int renewed = 0;
    if (share && s_share_current(share, &args, now, &renewed)) {
        zlist_append(share->requesters, requester);
        share->timeout = timeout;
        if (renewed)
            s_log_sharing(share);
        share->last_access = zclock_time();
        s_send_shared(pipe, &args, share);
    }
    else if (share)
        file_transfer_properties_destroy(&requester);
    else if ((share = s_share_new(&args, now, requester, timeout)) != NULL) {
        if (zhash_insert(share_table, args.path, share) == 0) {
            zhash_freefn(share_table, args.path, xfer_share_destroy);
            s_send_shared(pipe, &args, share);
        }
        else {
            LOGE("*** File transfer new : Sharing file(%s:%s) memory alloc fail...",
                 args.path, args.exchange_id);
            xfer_share_destroy(share);
        }
    }
    else
        file_transfer_properties_destroy(&requester);
    s_args_free(&args);
}

int
xfer_share_expire_cb(const char *key, void *item, void *share_table)
{
    xfer_share_t *share = (xfer_share_t *) item;
    int64_t idle = zclock_time() - share->last_access;
    if (idle > (int64_t) share->timeout) {
        LOGV("Transfer expired: %s (%s). Number of properties=[%ld]", share->mmap->path,
             share->mmap->hash, (long) zlist_size(share->requesters));
        zhash_delete((zhash_t *) share_table, key);
    }
    return 0;
}

int
xfer_share_cancel_cb(const char *key, void *item, void *arg)
{
    xfer_share_t *share = (xfer_share_t *) item;
    const char *text = ((xfer_share_cancel_t *) arg)->text;
    if (streq(text, "__ALL__")) {
        share->timeout = SHARE_TIMEOUT_CANCELED;
        return 0;
    }
    //  Rebuild the list without the matching requesters, keeping the order
    //  of the others.
    zlist_t *kept = zlist_new();
    if (!kept)
        return 0;
    file_transfer_properties_t *props;
    while ((props = (file_transfer_properties_t *) zlist_pop(share->requesters)) != NULL) {
        if (streq(props->exchange_id, text)) {
            LOGV("Received request to stop sharing file path=[%s] exchange_id=[%s] properties=[%zu]",
                 share->mmap->path, text, zlist_size(share->requesters) + 1 + zlist_size(kept));
            file_transfer_properties_destroy(&props);
        }
        else
            zlist_append(kept, props);
    }
    zlist_destroy(&share->requesters);
    share->requesters = kept;
    if (zlist_size(share->requesters) == 0)
        share->timeout = SHARE_TIMEOUT_CANCELED;
    return 0;
}

void
xfer_share_destroy(void *item)
{
    xfer_share_t *share = (xfer_share_t *) item;
    if (!share)
        return;
    if (share->mmap)
        torvo_mmap_destroy(&share->mmap);
    zhash_destroy(&share->earlier);
    if (share->requesters) {
        file_transfer_properties_t *props;
        while ((props = (file_transfer_properties_t *) zlist_pop(share->requesters)) != NULL)
            file_transfer_properties_destroy(&props);
        zlist_destroy(&share->requesters);
    }
    free(share);
}
