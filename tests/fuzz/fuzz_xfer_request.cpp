// One request of a remote engine, as the serving side answers it: the
// input is split into frames at '\n' (a frame of one byte 0x01 stands for
// the shared file's path, 0x02 for its hash, so the fuzzer reaches the
// share easily). The reply must be one of the four reply words, a chunk
// must be a copy of the share's bytes, and no chunk copy may stay counted.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_engine.h"
extern "C" {
#include "xfer_private.h"
}

namespace {

struct State {
    zctx_t *ctx;
    void *core;             //  Reads the SENT_* events
    void *pipe;             //  The engine's end
    zhash_t *shares;
    std::string path;
    std::string hash;
    xfer_share_t *share;
};

State *s_state;

void drain(void *socket)
{
    zmsg_t *msg;
    while ((msg = torvo_recv_nowait(socket)) != nullptr)
        zmsg_destroy(&msg);
}

State *state()
{
    if (s_state)
        return s_state;
    State *st = new State();
    st->ctx = fuzz_engine_pipe("inproc://fuzz-xfer-request", &st->core, &st->pipe);

    char dir[] = "/tmp/fuzz_xfer_request_XXXXXX";
    if (!mkdtemp(dir))
        abort();
    st->path = std::string(dir) + "/shared.bin";
    FILE *f = fopen(st->path.c_str(), "wb");
    for (int i = 0; i < 5000; i++)
        fputc('a' + i % 26, f);
    fclose(f);

    st->shares = zhash_new();
    //  Two requesters, so that the events walk has something to match.
    for (const char *id : { "ex", "ex2" }) {
        zmsg_t *msg = zmsg_new();
        for (const char *frame : { st->path.c_str(), id, "600000", "type", "", "chan" })
            zmsg_addstr(msg, frame);
        xfer_share_file(st->shares, st->pipe, msg);
        zmsg_destroy(&msg);
    }
    st->share = static_cast<xfer_share_t *>(zhash_lookup(st->shares, st->path.c_str()));
    if (!st->share)
        abort();
    st->hash = st->share->mmap->hash;
    drain(st->core);
    //  The mapping stays valid through the run; the file itself can go.
    unlink(st->path.c_str());
    rmdir(dir);
    s_state = st;
    return st;
}

const char *const s_reply_words[] = { "HEAD-OK", "HEAD-FAIL", "GET-OK", "GET-FAIL" };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("TORVO_LOG_LEVEL", "S", 0);   //  quiet unless asked
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    State *st = state();
    zmsg_t *request = zmsg_new();
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i < size && data[i] != '\n')
            continue;
        std::string frame(reinterpret_cast<const char *>(data) + start, i - start);
        if (frame == "\x01")
            frame = st->path;
        else if (frame == "\x02")
            frame = st->hash;
        zmsg_addmem(request, frame.data(), frame.size());
        start = i + 1;
    }

    xfer_reply_t reply;
    if (xfer_serve_request(st->pipe, st->shares, NULL, request, &reply)) {
        char *word = zmsg_popstr(reply.msg);
        bool known = false;
        for (const char *w : s_reply_words)
            known = known || (word && strcmp(word, w) == 0);
        if (!known)
            abort();
        if (reply.chunk) {
            //  The chunk is a copy of the share's bytes at the offset the
            //  reply names (its fourth text after the word), no longer
            //  than the bound.
            const torvo_mmap_t *m = st->share->mmap;
            if (strcmp(word, "GET-OK") != 0 || reply.chunk_size == 0
                || reply.chunk_size > XFER_SERVE_CHUNK_MAX)
                abort();
            zframe_t *offset_frame = zmsg_first(reply.msg);
            for (int i = 0; i < 3 && offset_frame; i++)
                offset_frame = zmsg_next(reply.msg);
            if (!offset_frame)
                abort();
            std::string offset_text(reinterpret_cast<const char *>(zframe_data(offset_frame)),
                                    zframe_size(offset_frame));
            uint32_t offset = (uint32_t) strtol(offset_text.c_str(), NULL, 10);
            if ((uint64_t) offset + reply.chunk_size > m->size
                || memcmp(reply.chunk, m->data + offset, reply.chunk_size) != 0)
                abort();
        }
        free(word);
    }
    xfer_reply_discard(&reply);
    if (xfer_chunk_copies_outstanding() != 0)
        abort();
    if (st->share->timeout == SHARE_TIMEOUT_CANCELED)
        abort();        //  requests alone never cancel an intact share
    zmsg_destroy(&request);
    drain(st->core);
    return 0;
}
