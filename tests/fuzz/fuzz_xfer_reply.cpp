// One reply on a fetching connection, as the fetching side handles it.
// The first input byte chooses the fetch (how many further requesters,
// whether its request is in flight, how far it got); the rest is split
// into frames at '\n', the first of them standing for the delimiter. A
// frame of one byte 0x01 stands for the fetch's path, 0x02 for its hash,
// 0x03 for its size text. The hash is a CRC32 text, which the bytes must
// match, or (so that a DONE stays within reach) one that is not checked.
// Whatever the reply, a file handed over with DONE must hold exactly the
// file's size and match a CRC32 hash, and no file but those handed over
// may be left behind.
#include <dirent.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_engine.h"
extern "C" {
#include "xfer_private.h"
}

namespace {

const char *const PATH = "/remote/shared-file.bin";
const char *const CRC_HASH = "CRC32:1234ABCD";
const uLong CRC_VALUE = 0x1234ABCD;
const char *const OTHER_HASH = "MD5:1234ABCD";
const char *const SIZE = "64";

struct State {
    zctx_t *ctx;
    void *core;
    void *pipe;
    xfer_thread_t engine;
    std::string dir;
};

State *s_state;

State *state()
{
    if (s_state)
        return s_state;
    State *st = new State();
    st->ctx = fuzz_engine_pipe("inproc://fuzz-xfer-reply", &st->core, &st->pipe);
    char dir[] = "/tmp/fuzz_xfer_reply_XXXXXX";
    if (!mkdtemp(dir) || xfer_thread_init(&st->engine, st->ctx, st->pipe, nullptr) != 0)
        abort();
    st->dir = dir;
    atexit([] { rmdir(s_state->dir.c_str()); });
    free(st->engine.tmp_folder);
    st->engine.tmp_folder = strdup(dir);
    s_state = st;
    return st;
}

void file_command(State *st, const char *id, const char *hash)
{
    zmsg_t *msg = zmsg_new();
    //  Port 9 on loopback: the DEALER never gets a peer, nothing leaves.
    for (const char *f : { "FILE", "chan", "node", "type", id, PATH, hash, SIZE, "127.0.0.1", "9",
                           "20000", "2", "16" })
        zmsg_addstr(msg, f);
    xfer_handle_command(&st->engine, msg);
    zmsg_destroy(&msg);
}

std::vector<std::vector<std::string>> events(State *st)
{
    std::vector<std::vector<std::string>> out;
    zmsg_t *msg;
    while ((msg = torvo_recv_nowait(st->core)) != nullptr) {
        std::vector<std::string> frames;
        char *s;
        while ((s = zmsg_popstr(msg)) != nullptr) {
            frames.emplace_back(s);
            free(s);
        }
        out.push_back(frames);
        zmsg_destroy(&msg);
    }
    return out;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

uLong file_crc(const std::string &path)
{
    uLong crc = crc32(0, Z_NULL, 0);
    FILE *in = fopen(path.c_str(), "rb");
    unsigned char buf[64];
    size_t n;
    while (in && (n = fread(buf, 1, sizeof(buf), in)) > 0)
        crc = crc32(crc, buf, (uInt) n);
    if (in)
        fclose(in);
    return crc;
}

std::vector<std::string> dir_files(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d)) != nullptr;)
        if (e->d_name[0] != '.')
            out.push_back(dir + "/" + e->d_name);
    if (d)
        closedir(d);
    return out;
}

void clear_dir(const std::string &dir)
{
    for (const auto &path : dir_files(dir))
        unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("TORVO_LOG_LEVEL", "S", 0);   //  quiet unless asked
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    State *st = state();
    uint8_t mode = data[0];
    const bool crc = mode & 0x20;
    const char *hash = crc ? CRC_HASH : OTHER_HASH;
    file_command(st, "main", hash);
    for (int i = 0; i < (mode & 3) % 3; i++)
        file_command(st, i ? "dup2" : "dup1", hash);
    xfer_peer_t *peer =
        static_cast<xfer_peer_t *>(zhash_lookup(st->engine.peer_table, "peer-127.0.0.1:9"));
    xfer_fetch_t *fetch = peer ? static_cast<xfer_fetch_t *>(zlist_first(peer->order)) : nullptr;
    if (!fetch)
        abort();
    if (mode & 4) {
        //  Some of the file already written.
        uint32_t done = (mode >> 3) % 64;
        for (uint32_t i = 0; i < done; i++)
            fputc('x', fetch->stream);
        fetch->offset = done;
        const std::string written(done, 'x');
        fetch->crc = (uint32_t) crc32(0, (const Bytef *) written.data(), done);
    }
    if (mode & 0x80)
        fetch->state = STATE_WAITING;   //  as if its GET had gone out
    if (mode & 0x40)
        fetch->canceled = fetch->dups && zlist_size(fetch->dups) > 0;
    events(st);

    zmsg_t *reply = zmsg_new();
    size_t start = 1;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != '\n')
            continue;
        std::string frame(reinterpret_cast<const char *>(data) + start, i - start);
        if (frame == "\x01")
            frame = PATH;
        else if (frame == "\x02")
            frame = hash;
        else if (frame == "\x03")
            frame = SIZE;
        zmsg_addmem(reply, frame.data(), frame.size());
        start = i + 1;
    }
    xfer_process_reply(st->pipe, peer, reply);

    std::set<std::string> handed_over;
    for (const auto &e : events(st)) {
        if (e.empty())
            abort();
        if (e[0] == "DONE" && (e.size() != 9 || file_size(e[3]) != 64 || (crc && file_crc(e[3]) != CRC_VALUE)))
            abort();
        if (e[0] != "DONE" && e[0] != "FAILED" && e[0] != "PROGRESS")
            abort();
        if (e[0] == "DONE")
            handed_over.insert(e[3]);
    }
    //  Whatever is left of the fetch goes, and with it its temporary file.
    xfer_fetch_t *left = static_cast<xfer_fetch_t *>(zlist_first(peer->order));
    if (left) {
        if (left != fetch || zlist_size(peer->order) != 1)
            abort();
        left->state = STATE_CANCELED;
        xfer_fetch_remove(peer, left);
    }
    if (zhash_size(peer->fetches) != 0)
        abort();
    for (const auto &path : dir_files(st->dir))
        if (!handed_over.count(path))
            abort();
    clear_dir(st->dir);
    return 0;
}
