// The transfer engine's inner steps, driven without its thread: number
// texts, the serving of a shrunk file, odd replies on the fetching side,
// the events of a fetch whose main requester was canceled, the checks on
// the sharer's endpoint and the flushing of the received file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/poll_wait.h"
extern "C" {
#include "torvo_util_private.h"
#include "xfer_private.h"
}

#include "support/log_capture.h"

namespace {

using Frames = std::vector<std::string>;

zmsg_t *make_msg(const Frames &frames)
{
    zmsg_t *msg = zmsg_new();
    for (const auto &f : frames)
        zmsg_addmem(msg, f.data(), f.size());
    return msg;
}

Frames take_frames(zmsg_t *msg)
{
    Frames out;
    for (zframe_t *f = zmsg_first(msg); f; f = zmsg_next(msg))
        out.emplace_back(reinterpret_cast<const char *>(zframe_data(f)), zframe_size(f));
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

//  Paths of the entries of dir, but for those whose name starts with '.'.
std::vector<std::string> entries_of(const std::string &dir)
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

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

//  The engine's hash text of data.
std::string crc_text(const std::string &data)
{
    char text[32];
    snprintf(text, sizeof(text), "CRC32:%lX",
             crc32(0, reinterpret_cast<const Bytef *>(data.data()), data.size()));
    return text;
}

//  CRC32 of n zero bytes, n a power of two, without reading them.
uint32_t crc_of_zeros(uint64_t n)
{
    const Bytef zero = 0;
    uLong crc = crc32(0, &zero, 1);
    for (uint64_t len = 1; len < n; len *= 2)
        crc = crc32_combine(crc, crc, static_cast<z_off_t>(len));
    return static_cast<uint32_t>(crc);
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('A' + (i * 7) % 26);
    return s;
}

//  An engine state without its thread: the tables, a temporary folder and
//  the transfer pipe, whose far end the test reads.
class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/xfer_internal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ctx_ = zctx_new();
        ASSERT_NE(ctx_, nullptr);
        zctx_set_linger(ctx_, 0);   //  as the transfer thread's own context
        core_ = zsocket_new(ctx_, ZMQ_PAIR);
        pipe_ = zsocket_new(ctx_, ZMQ_PAIR);
        zsocket_set_hwm(core_, 0);
        zsocket_set_hwm(pipe_, 0);
        ASSERT_EQ(zsocket_bind(core_, "inproc://xfer-internal-%p", (void *) this), 0);
        ASSERT_EQ(zsocket_connect(pipe_, "inproc://xfer-internal-%p", (void *) this), 0);
        ASSERT_EQ(xfer_thread_init(&self_, ctx_, pipe_, nullptr), 0);
        free(self_.tmp_folder);
        self_.tmp_folder = strdup(dir_.c_str());
    }

    void TearDown() override
    {
        xfer_thread_release(&self_);
        zctx_destroy(&ctx_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    //  Every event the engine has sent so far.
    std::vector<Frames> events()
    {
        std::vector<Frames> out;
        zmsg_t *msg;
        while ((msg = torvo_recv_nowait(core_)) != nullptr) {
            out.push_back(take_frames(msg));
            zmsg_destroy(&msg);
        }
        return out;
    }

    std::vector<std::string> files_in_dir() { return entries_of(dir_); }

    void command(const Frames &frames)
    {
        zmsg_t *msg = make_msg(frames);
        xfer_handle_command(&self_, msg);
        zmsg_destroy(&msg);
    }

    // ------------------------------------------------------------ serving
    xfer_share_t *share(const std::string &path, const std::string &id = "ex")
    {
        command({ "SHARE_FILE", path, id, "60000", "type", "", "chan" });
        events();
        return static_cast<xfer_share_t *>(zhash_lookup(self_.share_table, path.c_str()));
    }

    //  The GET of the whole of a new share of the longest chunk, or none.
    Frames longest_chunk_get(const std::string &name)
    {
        std::string path = dir_ + "/" + name;
        write_file(path, pattern(XFER_SERVE_CHUNK_MAX));
        xfer_share_t *s = share(path);
        if (!s)
            return {};
        return { "GET", path, s->mmap->hash, "0", std::to_string(XFER_SERVE_CHUNK_MAX), "ex" };
    }

    //  The reply to one request, with a non-empty chunk appended as a copy;
    //  the chunk's count is released as a discarded reply would.
    Frames serve(const Frames &request)
    {
        zmsg_t *msg = make_msg(request);
        xfer_reply_t reply;
        Frames out;
        if (xfer_serve_request(pipe_, self_.share_table, nullptr, msg, &reply)) {
            out = take_frames(reply.msg);
            if (reply.chunk)
                out.emplace_back(reply.chunk, reply.chunk_size);
        }
        xfer_reply_discard(&reply);
        zmsg_destroy(&msg);
        return out;
    }

    // ------------------------------------------------------------ fetching
    Frames file_command(const std::string &id, const std::string &path, const std::string &hash,
                        const std::string &size, const std::string &address = "127.0.0.1",
                        const std::string &port = "9")
    {
        return { "FILE", "chan", "node", "type", id, path, hash, size, address, port,
                 "20000", "2", "100" };
    }

    xfer_peer_t *peer(const std::string &key = "peer-127.0.0.1:9")
    {
        return static_cast<xfer_peer_t *>(zhash_lookup(self_.peer_table, key.c_str()));
    }

    //  A fetch of path over the connection to 127.0.0.1:9, its request sent.
    xfer_fetch_t *fetch(const std::string &id, const std::string &path, const std::string &hash,
                        const std::string &size)
    {
        command(file_command(id, path, hash, size));
        auto answer = events();
        if (answer.size() != 1 || answer[0][0] != "QUEUED" || !peer())
            return nullptr;
        for (void *f = zlist_first(peer()->order); f; f = zlist_next(peer()->order)) {
            xfer_fetch_t *fetch = static_cast<xfer_fetch_t *>(f);
            if (path == fetch->path) {
                xfer_send_request(peer(), fetch);
                return fetch;
            }
        }
        return nullptr;
    }

    //  fetch() for the first id, which the others then join.
    xfer_fetch_t *fetch_for(const std::vector<std::string> &ids, const std::string &path,
                            const std::string &hash, const std::string &size)
    {
        xfer_fetch_t *f = fetch(ids.at(0), path, hash, size);
        for (size_t i = 1; f && i < ids.size(); i++)
            command(file_command(ids[i], path, hash, size));
        events();
        return f;
    }

    void reply(const Frames &frames)
    {
        Frames with_delimiter = frames;
        with_delimiter.insert(with_delimiter.begin(), "");
        xfer_process_reply(pipe_, peer(), make_msg(with_delimiter));
    }

    std::string dir_;
    zctx_t *ctx_ = nullptr;
    void *core_ = nullptr;
    void *pipe_ = nullptr;
    xfer_thread_t self_;
};

// ---------------------------------------------------------------- numbers

TEST(XferNumbers, OffsetAndLengthTextsReadAsThe32BitConversionDoes)
{
    struct Case {
        const char *text;
        int rc;
        uint32_t value;
        int error;
    } cases[] = {
        { "0", 0, 0, 0 },
        { "305600", 0, 305600, 0 },
        { "4294967295", 0, 4294967295u, 0 },
        { "-1", 0, 4294967295u, 0 },
        { "-2147483648", 0, 2147483648u, 0 },       //  "%ld" of 2^31
        { "-2147483548", 0, 2147483748u, 0 },       //  "%ld" of 2^31 + 100
        { "-4294967295", 0, 1, 0 },
        { "4294967296", -1, 0, ERANGE },            //  2^32
        { "-4294967296", -1, 0, ERANGE },
        { "18446744073709551616", -1, 0, ERANGE },  //  beyond 64 bits too
        { "0x10", 0, 16, 0 },
        { "0XfF", 0, 255, 0 },
        { "010", 0, 8, 0 },
        { "09", 0, 0, 0 },                          //  octal stops at the 9
        { "0x", 0, 0, 0 },                          //  the 0 is a digit
        { "12abc", 0, 12, 0 },
        { "  7", 0, 7, 0 },
        { "+5", 0, 5, 0 },
        { "", -1, 0, EINVAL },
        { "abc", -1, 0, EINVAL },
        { "-", -1, 0, EINVAL },
        { "- 5", -1, 0, EINVAL },
        { "--5", -1, 0, EINVAL },
        { "+-5", -1, 0, EINVAL },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 12345;
        errno = 0;
        int rc = xfer_parse_u32(c.text, &value);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(value, c.value);
        }
        else {
            EXPECT_EQ(errno, c.error);
        }
    }
    uint32_t value;
    EXPECT_EQ(xfer_parse_u32(nullptr, &value), -1);
}

TEST(XferNumbers, SignedTextsOfSizesStayWithin32Bits)
{
    struct Case {
        const char *text;
        int32_t value;
    } cases[] = {
        { "-2147483648", INT32_MIN }, { "2147483647", INT32_MAX },
        { "2147483648", INT32_MAX },  { "-9999999999", INT32_MIN },
        { "12abc", 12 },              { "abc", 0 },
        { "", 0 },                    { " -5", -5 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xfer_atol(c.text), c.value);
    }
    EXPECT_EQ(XFER_L(2147483648u), -2147483648L);
    EXPECT_EQ(XFER_L(4294967295u), -1L);
    EXPECT_EQ(XFER_L(2147483647u), 2147483647L);
}

// ---------------------------------------------------------------- requesters

#if defined(__SANITIZE_ADDRESS__)
#define XFER_TEST_OWN_MALLOC 0      //  the sanitizer's allocator reports itself
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XFER_TEST_OWN_MALLOC 0
#endif
#endif
#ifndef XFER_TEST_OWN_MALLOC
#define XFER_TEST_OWN_MALLOC 1
#endif

void *volatile g_heap_sink;     //  keeps the allocations below from being left out

//  Caps the process's address space at what it uses now plus headroom;
//  the limit before goes to *before. False when the cap cannot be set.
bool cap_address_space(size_t headroom, struct rlimit *before)
{
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm)
        return false;
    int got = fscanf(statm, "%ld", &pages);
    fclose(statm);
    if (got != 1 || getrlimit(RLIMIT_AS, before) != 0)
        return false;
    struct rlimit lim = *before;
    lim.rlim_cur = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE) + headroom;
    return setrlimit(RLIMIT_AS, &lim) == 0;
}

//  The same for a child process that ends when the cap cannot be set.
void limit_address_space(size_t headroom)
{
    struct rlimit before;
    if (!cap_address_space(headroom, &before))
        _exit(3);
}

//  Leaves the process no memory to allocate: a cap on its address space
//  just above what it uses, then the heap taken up to that cap.
void exhaust_memory()
{
    limit_address_space(16u << 20);
    for (size_t size : { (size_t) 1 << 20, (size_t) 4096, (size_t) 256,
                         sizeof(file_transfer_properties_t), (size_t) 1 })
        while ((g_heap_sink = malloc(size)) != nullptr) {
        }
}

//  The record's allocation cannot fail quietly: the report names this
//  library's source file, the line and the function, then the process ends.
TEST(XferRequesterDeathTest, OutOfMemoryIsReportedAndEndsTheProcess)
{
    if (!XFER_TEST_OWN_MALLOC)
        GTEST_SKIP() << "the sanitizer's allocator handles running out itself";
    EXPECT_DEATH(
        {
            exhaust_memory();
            file_transfer_properties_new("node", "chan", "ex", "type");
            _exit(0);
        },
        "^FATAL ERROR at jni/xfer\\.cpp:[0-9]+, in file_transfer_properties_new\n"
        "OUT OF MEMORY \\(malloc returned NULL\\)\n$");
}

// ---------------------------------------------------------------- serving

TEST_F(Engine, GetReadsOffsetsAndLengthsInEveryNotation)
{
    std::string path = dir_ + "/shared.bin", data = pattern(100);
    write_file(path, data);
    xfer_share_t *s = share(path);
    ASSERT_NE(s, nullptr);
    struct Case {
        const char *offset, *length;
        const char *word;       //  GET-OK, or the reason of the GET-FAIL
        size_t from, n;
    } cases[] = {
        { "0x10", "0x10", "GET-OK", 16, 16 },
        { "010", "12abc", "GET-OK", 8, 12 },
        { "90", "4294967294", "GET-OK", 90, 10 },   //  the rest of the file
        { "100", "5", "GET-OK", 100, 0 },           //  offset at the size
        { "-1", "5", "Offset out of range", 0, 0 },
        { "101", "5", "Offset out of range", 0, 0 },
        { "4294967296", "5", "Offset out of range", 0, 0 },
        { "zz", "5", "Offset out of range", 0, 0 },
        { "0", "-1", "Chunk size out of range", 0, 0 },
        { "0", "4294967295", "Chunk size out of range", 0, 0 },
        { "0", "4294967296", "Chunk size out of range", 0, 0 },
        { "0", "", "Chunk size out of range", 0, 0 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.offset) + " / " + c.length);
        Frames r = serve({ "GET", path, s->mmap->hash, c.offset, c.length, "ex" });
        ASSERT_GE(r.size(), 2u);
        if (std::string(c.word) == "GET-OK") {
            ASSERT_EQ(r.size(), 7u);
            EXPECT_EQ(r[0], "GET-OK");
            EXPECT_EQ(r[4], std::to_string(c.from));
            EXPECT_EQ(r[5], std::to_string(c.n));
            EXPECT_EQ(r[6], data.substr(c.from, c.n));
        }
        else {
            ASSERT_EQ(r.size(), 5u);
            EXPECT_EQ(r[0], "GET-FAIL");
            EXPECT_EQ(r[3], "100");
            EXPECT_EQ(r[4], c.word);
        }
    }
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
}

TEST_F(Engine, RequestWordsMatchWholeFrames)
{
    std::string path = dir_ + "/shared.bin";
    write_file(path, pattern(10));
    ASSERT_NE(share(path), nullptr);
    for (const std::string &word : { std::string("get"), std::string("GET "), std::string("HEAD-OK"),
                                    std::string("GET\0x", 5), std::string("HEAD\0", 5) }) {
        SCOPED_TRACE(word);
        EXPECT_TRUE(serve({ word, path, "h", "0", "5", "ex" }).empty());
    }
    EXPECT_TRUE(events().empty());
}

//  A file that shrinks after it was mapped has pages without data behind
//  them; serving them would fault on the messaging layer's I/O thread.
TEST_F(Engine, GetOfAShrunkFileTakesTheBusErrorPath)
{
    std::string path = dir_ + "/shrinks.bin";
    write_file(path, pattern(65536));
    xfer_share_t *s = share(path);
    ASSERT_NE(s, nullptr);
    std::string hash = s->mmap->hash;
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);

    //  A chunk wholly within what is left is still served.
    Frames ok = serve({ "GET", path, hash, "0", "1000", "ex" });
    ASSERT_EQ(ok.size(), 7u);
    EXPECT_EQ(ok[0], "GET-OK");
    EXPECT_EQ(ok[6], pattern(1000));
    events();

    Frames r = serve({ "GET", path, hash, "0", "4096", "ex" });
    EXPECT_EQ(r, (Frames{ "GET-FAIL", path, hash, "65536", "Unrecoverable error, mmap" }));
    EXPECT_EQ(s->timeout, SHARE_TIMEOUT_CANCELED);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u) << "the copy of the chunk is freed";
    EXPECT_TRUE(events().empty()) << "no SENT_CHUNK for a chunk never served";

    //  The share is canceled now, whatever the range.
    Frames again = serve({ "GET", path, hash, "0", "10", "ex" });
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again[4], "The share has been canceled");
}

//  A reply is built now and its bytes are read later, by the I/O thread or
//  here by the receiver: a file that shrinks in between changes nothing of
//  what the reply carries. Grown back, the file is served as it is on disk,
//  never as zeros; cut again, the next GET that reaches past its end finds
//  it shrunk and cancels the share.
TEST_F(Engine, ChunkReplyOutlivesAFileShrunkBeforeItIsRead)
{
    std::string path = dir_ + "/late.bin";
    const std::string content = pattern(3 * 65536);
    write_file(path, content);
    xfer_share_t *s = share(path);
    ASSERT_NE(s, nullptr);
    std::string hash = s->mmap->hash;

    void *router = zsocket_new(ctx_, ZMQ_ROUTER);
    void *dealer = zsocket_new(ctx_, ZMQ_DEALER);
    ASSERT_EQ(zsocket_bind(router, "inproc://late-%p", (void *) this), 0);
    ASSERT_EQ(zsocket_connect(dealer, "inproc://late-%p", (void *) this), 0);
    zstr_send(dealer, "hello");
    zmsg_t *hello = zmsg_recv(router);
    ASSERT_NE(hello, nullptr);
    zframe_t *identity = zmsg_unwrap(hello);
    zmsg_destroy(&hello);

    zmsg_t *request = make_msg({ "GET", path, hash, "65536", "65536", "ex" });
    xfer_reply_t reply;
    ASSERT_TRUE(xfer_serve_request(pipe_, self_.share_table, nullptr, request, &reply));
    zmsg_destroy(&request);
    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    ASSERT_EQ(xfer_reply_send(&reply, router, identity), 0);
    zframe_destroy(&identity);

    zmsg_t *got = zmsg_recv(dealer);
    ASSERT_NE(got, nullptr);
    Frames frames = take_frames(got);           //  reads the bytes over inproc
    zmsg_destroy(&got);
    ASSERT_EQ(frames.size(), 8u);               //  empty delimiter, six texts, the chunk
    EXPECT_EQ(frames[1], "GET-OK");
    EXPECT_TRUE(frames[7] == content.substr(65536, 65536)) << "the chunk as it was read";
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u) << "the copy is released once read";
    events();

    write_file(path, content);
    Frames back = serve({ "GET", path, hash, "65536", "65536", "ex" });
    ASSERT_EQ(back.size(), 7u);
    EXPECT_EQ(back[0], "GET-OK");
    EXPECT_TRUE(back[6] == content.substr(65536, 65536)) << "the file grown back, not zeros";
    events();

    ASSERT_EQ(truncate(path.c_str(), 1000), 0);
    Frames next = serve({ "GET", path, hash, "0", "4096", "ex" });
    EXPECT_EQ(next, (Frames{ "GET-FAIL", path, hash, std::to_string(3 * 65536),
                             "Unrecoverable error, mmap" }));
    EXPECT_EQ(s->timeout, SHARE_TIMEOUT_CANCELED);
}

//  A GET for more than the bound is served the bound: the copy of a chunk
//  is memory of the sharer's until libzmq has sent it. A peer that asks
//  and never reads makes libzmq hold every reply; past its allowance of
//  copies held at once its GET is not answered but told to wait, and is
//  served again once copies of its own have gone, while other receivers are
//  served on. All of them together stay within the process's total and
//  within the number of receivers counted at once.
TEST_F(Engine, ChunkCopiesStayWithinTheirBounds)
{
    std::string path = dir_ + "/big.bin";
    const std::string content = pattern(2 * XFER_SERVE_CHUNK_MAX + 10);
    write_file(path, content);
    xfer_share_t *s = share(path);
    ASSERT_NE(s, nullptr);
    const std::string hash = s->mmap->hash, size = std::to_string(content.size());
    const std::string bound = std::to_string(XFER_SERVE_CHUNK_MAX);

    //  The replies each receiver (its identity) has outstanding.
    std::map<std::string, std::vector<xfer_reply_t>> held;
    uint32_t waits = 0;         //  What the last GET not answered waits for
    size_t waits_on = 0;        //  ... and the count that had no room
    auto get = [&](const std::string &receiver, uint32_t offset, const std::string &length) {
        zframe_t *identity = zframe_new(receiver.data(), receiver.size());
        zmsg_t *request = make_msg({ "GET", path, hash, std::to_string(offset), length, "ex" });
        xfer_reply_t reply;
        int answered = xfer_serve_request(pipe_, self_.share_table, identity, request, &reply);
        zmsg_destroy(&request);
        zframe_destroy(&identity);
        if (answered)
            held[receiver].push_back(reply);
        else
            EXPECT_EQ(reply.msg, nullptr);
        waits = reply.wait;
        waits_on = reply.wait_held;
        return answered;
    };
    auto release = [&](const std::string &receiver) {
        xfer_reply_discard(&held[receiver].back());
        held[receiver].pop_back();
    };
    auto release_all = [&] {
        for (auto &r : held)
            while (!r.second.empty())
                release(r.first);
        EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
    };
    auto chunk_of = [&](const xfer_reply_t &r) { return std::string(r.chunk, r.chunk_size); };

    //  One receiver up to its allowance, then over it.
    const size_t per_receiver = XFER_SERVE_COPIES_MAX / XFER_SERVE_CHUNK_MAX;
    for (size_t i = 0; i < per_receiver; i++) {
        SCOPED_TRACE(i);
        const uint32_t offset = (i % 2) * XFER_SERVE_CHUNK_MAX;
        ASSERT_TRUE(get("stuck", offset, "4294967294"));
        const xfer_reply_t &r = held["stuck"].back();
        EXPECT_EQ(take_frames(r.msg), (Frames{ "GET-OK", path, hash, size, std::to_string(offset), bound }));
        EXPECT_TRUE(chunk_of(r) == content.substr(offset, XFER_SERVE_CHUNK_MAX));
    }
    auto sent = events();
    ASSERT_EQ(sent.size(), per_receiver);
    EXPECT_EQ(sent[1], (Frames{ "SENT_CHUNK", path, size, bound, bound, hash, "type", "chan", "",
                                "ex" }));
    EXPECT_EQ(xfer_chunk_copies_outstanding(), (size_t) XFER_SERVE_COPIES_MAX);
    EXPECT_FALSE(get("stuck", 0, bound));
    EXPECT_EQ(waits, XFER_SERVE_CHUNK_MAX);
    EXPECT_EQ(waits_on, (size_t) XFER_SERVE_COPIES_MAX) << "the count that had no room is its own";
    EXPECT_TRUE(events().empty()) << "nothing served, nothing reported";
    EXPECT_NE(s->timeout, SHARE_TIMEOUT_CANCELED);

    //  Another receiver is served at once.
    ASSERT_TRUE(get("other", XFER_SERVE_CHUNK_MAX, bound));
    EXPECT_TRUE(chunk_of(held["other"].back()) == content.substr(XFER_SERVE_CHUNK_MAX, XFER_SERVE_CHUNK_MAX));
    EXPECT_EQ(events().size(), 1u);

    //  Once one of its copies has gone, the stuck receiver is served again;
    //  the last chunk is shorter than the bound, whatever was asked.
    release("stuck");
    ASSERT_TRUE(get("stuck", 2 * XFER_SERVE_CHUNK_MAX, "-2"));
    EXPECT_EQ(take_frames(held["stuck"].back().msg)[5], "10");
    EXPECT_EQ(chunk_of(held["stuck"].back()), content.substr(2 * XFER_SERVE_CHUNK_MAX));
    release_all();

    //  Receivers that sit on their allowances share the total but for the
    //  part kept for receivers that hold little: one more of them is served
    //  while it holds little, others that hold little are served up to the
    //  whole total, and only then is anyone refused.
    const size_t heavy = (XFER_SERVE_COPIES_TOTAL - XFER_SERVE_COPIES_KEPT) / XFER_SERVE_COPIES_MAX;
    for (size_t k = 0; k < heavy; k++)
        for (size_t i = 0; i < per_receiver; i++)
            ASSERT_TRUE(get("r" + std::to_string(k), 0, bound)) << k << " " << i;
    EXPECT_EQ(xfer_chunk_copies_outstanding(), (size_t) (XFER_SERVE_COPIES_TOTAL - XFER_SERVE_COPIES_KEPT));
    const size_t small = XFER_SERVE_COPIES_SMALL / XFER_SERVE_CHUNK_MAX;
    for (size_t i = 0; i < small; i++)
        ASSERT_TRUE(get("heavy", 0, bound)) << i;
    EXPECT_FALSE(get("heavy", 0, bound));
    EXPECT_EQ(waits_on, xfer_chunk_copies_outstanding()) << "the count that had no room is the total";
    size_t light = 0;
    while (xfer_chunk_copies_outstanding() + XFER_SERVE_CHUNK_MAX <= XFER_SERVE_COPIES_TOTAL)
        ASSERT_TRUE(get("l" + std::to_string(light++), 0, bound)) << light;
    EXPECT_GT(light, 0u);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), (size_t) XFER_SERVE_COPIES_TOTAL);
    EXPECT_FALSE(get("late", 0, "1"));
    EXPECT_EQ(waits, 1u);
    EXPECT_EQ(waits_on, (size_t) XFER_SERVE_COPIES_TOTAL) << "the count that had no room is the total";
    release("r0");
    EXPECT_TRUE(get("late", 0, "1"));
    release_all();

    //  As many receivers as are counted at once, each with a byte: the next
    //  one waits for a slot, the others are served on.
    for (size_t k = 0; k < XFER_SERVE_RECEIVERS; k++)
        ASSERT_TRUE(get("s" + std::to_string(k), 0, "1")) << k;
    EXPECT_FALSE(get("one more", 0, "1"));
    EXPECT_TRUE(get("s0", 0, "1"));
    release("s0");
    release("s0");
    EXPECT_TRUE(get("one more", 0, "1"));
    release_all();
    events();
}

//  Receivers that hold copies and wait for room, each with a GET: the
//  release of a copy wakes the engine through its descriptor, and the room
//  it frees goes to the waiting receiver that holds least, one that holds
//  nothing first, however many sit on their allowances; one at its own
//  allowance is served once its own copies go.
TEST_F(Engine, RoomThatFreesGoesToTheWaitingReceiverThatHoldsLeast)
{
    const Frames get = longest_chunk_get("big.bin");
    ASSERT_FALSE(get.empty());
    std::map<std::string, std::vector<xfer_reply_t>> held;
    //  Serves the GET of receiver, holding its copy; its wait when it has none.
    auto serve_as = [&](const std::string &receiver, zmsg_t *msg) {
        zframe_t *identity = zframe_new(receiver.data(), receiver.size());
        xfer_reply_t reply;
        if (xfer_serve_request(pipe_, self_.share_table, identity, msg, &reply))
            held[receiver].push_back(reply);
        zframe_destroy(&identity);
        zmsg_destroy(&msg);
        return reply.wait;
    };
    //  Three receivers at their allowances; the part kept for those that
    //  hold little is full too (7 at 8 MiB, 2 at 4 MiB).
    const std::pair<const char *, size_t> holders[] = {
        { "heavy0", 16 }, { "heavy1", 16 }, { "heavy2", 16 }, { "a", 2 }, { "c", 2 }, { "d", 2 },
        { "e", 2 }, { "f", 2 }, { "g", 2 }, { "h", 2 }, { "b", 1 }, { "i", 1 },
    };
    for (const auto &h : holders)
        for (size_t k = 0; k < h.second; k++)
            ASSERT_EQ(serve_as(h.first, make_msg(get)), 0u) << h.first;
    ASSERT_EQ(xfer_chunk_copies_outstanding(), (size_t) XFER_SERVE_COPIES_TOTAL);
    events();
    //  They wait in this order, the one that holds nothing ("n") last.
    for (std::string name : { "a", "b", "heavy0", "n" }) {
        ASSERT_EQ(serve_as(name, make_msg(get)), XFER_SERVE_CHUNK_MAX) << name;
        zframe_t *identity = zframe_new(name.data(), name.size());
        zmsg_t *msg = make_msg(get);
        EXPECT_EQ(xfer_waiting_add(self_.waiting, identity, &msg, XFER_SERVE_CHUNK_MAX, 0), 0);
        zframe_destroy(&identity);
    }

    auto woken = [&] {
        struct pollfd p = { xfer_waiting_fd(self_.waiting), POLLIN, 0 };
        return poll(&p, 1, 0) == 1;
    };
    struct Step {
        const char *what;
        std::vector<std::pair<std::string, size_t>> released;     //  chunks of each
        std::vector<std::string> served;                          //  in this order
    };
    const Step steps[] = {
        { "nothing freed", {}, {} },
        { "two chunks of small receivers", { { "c", 1 }, { "d", 1 } }, { "n", "b" } },
        { "every chunk of a receiver at its allowance: the total's rest is the small ones'",
          { { "heavy1", 16 } }, {} },
        { "one more chunk", { { "heavy2", 1 } }, { "a" } },
        { "a chunk of the one at its allowance", { { "heavy0", 1 } }, { "heavy0" } },
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto &r : step.released)
            for (size_t k = 0; k < r.second; k++) {
                xfer_reply_discard(&held[r.first].back());
                held[r.first].pop_back();
            }
        ASSERT_EQ(woken(), !step.released.empty());
        if (woken())
            xfer_waiting_woken(self_.waiting);
        EXPECT_FALSE(woken());
        std::vector<std::string> served;
        zframe_t *identity;
        zmsg_t *msg;
        while (xfer_waiting_next(self_.waiting, &identity, &msg)) {
            served.emplace_back(reinterpret_cast<const char *>(zframe_data(identity)), zframe_size(identity));
            zframe_destroy(&identity);
            EXPECT_EQ(serve_as(served.back(), msg), 0u) << served.back();
        }
        EXPECT_EQ(served, step.served);
    }
    size_t gets = 1, heap = 1;
    xfer_waiting_held(&gets, &heap);
    EXPECT_EQ(gets, 0u);
    EXPECT_EQ(heap, 0u);
    for (auto &r : held)
        for (auto &reply : r.second)
            xfer_reply_discard(&reply);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
    events();
}

//  The copies are counted for the process, and so is their room: a release
//  wakes every engine that has GETs waiting, and writes nothing to the
//  descriptor of one that has stopped, whatever that number is now.
TEST_F(Engine, ReleaseWakesEveryEngineThatWaitsAndNoneStopped)
{
    const Frames get = longest_chunk_get("f.bin");
    ASSERT_FALSE(get.empty());
    zframe_t *identity = zframe_new("r", 1);
    std::vector<xfer_reply_t> held;
    for (size_t k = 0; k < XFER_SERVE_COPIES_MAX / XFER_SERVE_CHUNK_MAX; k++) {
        zmsg_t *msg = make_msg(get);
        xfer_reply_t reply;
        ASSERT_TRUE(xfer_serve_request(pipe_, self_.share_table, identity, msg, &reply));
        held.push_back(reply);
        zmsg_destroy(&msg);
    }
    //  Two more engines where a GET of the receiver waits; one stops, and
    //  its descriptor's number goes to a pipe.
    xfer_waiting_t *engines[2] = { xfer_waiting_new(), xfer_waiting_new() };
    for (auto *w : engines) {
        ASSERT_NE(w, nullptr);
        zmsg_t *msg = make_msg(get);
        ASSERT_EQ(xfer_waiting_add(w, identity, &msg, XFER_SERVE_CHUNK_MAX, 0), 0);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const int stopped_fd = xfer_waiting_fd(engines[1]);
    xfer_waiting_destroy(&engines[1]);
    ASSERT_EQ(dup2(p[1], stopped_fd), stopped_fd);

    auto readable = [](int fd) {
        struct pollfd item = { fd, POLLIN, 0 };
        return poll(&item, 1, 0) == 1;
    };
    zframe_t *who = nullptr;
    zmsg_t *request = nullptr;
    xfer_waiting_woken(engines[0]);
    EXPECT_FALSE(xfer_waiting_next(engines[0], &who, &request)) << "no room yet";
    xfer_reply_discard(&held.back());
    held.pop_back();
    EXPECT_TRUE(readable(xfer_waiting_fd(engines[0])));
    EXPECT_FALSE(readable(p[0])) << "a write to the stopped engine's descriptor";
    xfer_waiting_woken(engines[0]);
    ASSERT_TRUE(xfer_waiting_next(engines[0], &who, &request));
    EXPECT_TRUE(zframe_eq(who, identity));
    EXPECT_EQ(take_frames(request), get);
    zframe_destroy(&who);
    zmsg_destroy(&request);
    xfer_waiting_destroy(&engines[0]);
    for (auto &reply : held)
        xfer_reply_discard(&reply);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
    close(p[0]);
    close(p[1]);
    close(stopped_fd);
    zframe_destroy(&identity);
    events();
}

//  A copy that cannot be allocated fails the GET with a reason and leaves
//  the share as it was.
TEST_F(Engine, ChunkCopyWithoutMemoryFailsTheGet)
{
    if (!XFER_TEST_OWN_MALLOC)
        GTEST_SKIP() << "the sanitizer's allocator handles running out itself";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = dir_ + "/f.bin";
    write_file(path, pattern(XFER_SERVE_CHUNK_MAX));
    xfer_share_t *s = share(path);
    ASSERT_NE(s, nullptr);
    const Frames expected{ "GET-FAIL", path, s->mmap->hash, std::to_string(XFER_SERVE_CHUNK_MAX),
                           "Unrecoverable error, memory" };
    EXPECT_EXIT(
        {
            limit_address_space(1u << 20);
            Frames r = serve({ "GET", path, s->mmap->hash, "0", "4194304", "ex" });
            bool ok = r == expected && s->timeout != SHARE_TIMEOUT_CANCELED
                   && xfer_chunk_copies_outstanding() == 0 && events().empty();
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "E/libtorvo\\([ 0-9]+\\): \\*\\*\\* Handle get request: Unrecoverable error, memory");
}

//  Cuts the file being hashed once its first block is in.
std::string g_cut_path;
off_t g_cut_size;

void cut_after_first_block(const char *path, unsigned int hashed)
{
    if (g_cut_path == path && hashed == (1u << 20) && truncate(path, g_cut_size) != 0)
        abort();
}

//  A file that shrinks while it is hashed is not shared: a hash made over
//  bytes that are no longer there would stand for nothing the file held.
TEST_F(Engine, FileShrunkWhileHashedIsNotShared)
{
    const off_t size = 3 << 20;
    const off_t cuts[] = { 0, 1 << 20, (3 << 19), size - 1 };
    const size_t fds_before = entries_of("/proc/self/fd").size();
    for (off_t cut : cuts) {
        SCOPED_TRACE(cut);
        std::string path = dir_ + "/cut" + std::to_string(cut) + ".bin";
        write_file(path, pattern(size));
        g_cut_path = path;
        g_cut_size = cut;
        torvo_util_set_hash_hook(cut_after_first_block);
        LogCapture log;
        command({ "SHARE_FILE", path, "ex", "60000", "type", "", "chan" });
        std::string text = log.text();
        torvo_util_set_hash_hook(nullptr);
        EXPECT_NE(text.find("*** File transfer new : Sharing file(" + path +
                            ":ex) prepare file share fail..."), std::string::npos) << text;
        EXPECT_TRUE(events().empty()) << "no SHARED";
        EXPECT_EQ(zhash_lookup(self_.share_table, path.c_str()), nullptr);
        EXPECT_EQ(entries_of("/proc/self/fd").size(), fds_before) << "the descriptor is closed";
        EXPECT_EQ(read_file("/proc/self/maps").find(path), std::string::npos) << "and unmapped";
    }
}

TEST_F(Engine, ShrinkCheckComparesTheChunkEndWithTheCurrentSize)
{
    std::string path = dir_ + "/f.bin";
    write_file(path, pattern(5000));
    torvo_mmap_t *m = torvo_prepare_file_share(path.c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(truncate(path.c_str(), 3000), 0);
    struct Case {
        uint64_t end;
        int shrunk;
    } cases[] = { { 0, 0 }, { 3000, 0 }, { 3001, 1 }, { 5000, 1 }, { 1ull << 32, 1 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        EXPECT_EQ(xfer_share_shrunk(m, c.end), c.shrunk);
    }
    torvo_mmap_destroy(&m);
}

//  Sizes of 2^31 and more travel as negative "%ld" texts and must come
//  back as the same 32 bits. A sparse file keeps this cheap.
TEST_F(Engine, SharesOf2GiBAndMoreAreServedThroughNegativeTexts)
{
    std::string path = dir_ + "/big.bin";
    const uint64_t size = (1ull << 31) + 100;
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t) size), 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, (off_t) size - 4), 4);
    close(fd);

    command({ "SHARE_FILE", path, "ex", "60000", "type", "", "chan" });
    auto shared = events();
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0][7], "2147483748") << "SHARED carries the size unsigned";

    //  offset 2^31 + 96, written by a fetching engine as "%ld"
    Frames r = serve({ "GET", path, shared[0][6], "-2147483552", "305600", "ex" });
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[3], "-2147483548");
    EXPECT_EQ(r[4], "-2147483552");
    EXPECT_EQ(r[5], "4");
    EXPECT_EQ(r[6], "tail");
    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Frames{ "SENT_FILE", path, "-2147483548", "4", "-2147483552",
                                shared[0][6], "type", "chan", "", "ex" }));
    Frames fail = serve({ "GET", path, shared[0][6], "-2147483547", "1", "ex" });
    ASSERT_EQ(fail.size(), 5u);
    EXPECT_EQ(fail[3], "2147483748") << "the long GET-FAIL carries the size unsigned";
    EXPECT_EQ(fail[4], "Offset out of range");
}

//  4 GiB - 1, the largest size a share can have, is measured as such. The
//  whole file does not fit into a 32-bit address space (nor, under a cap,
//  into a 64-bit one): the share is refused with its log line, and nothing
//  is sent or kept.
TEST_F(Engine, FileLargerThanTheFreeAddressSpaceIsNotShared)
{
    std::string path = dir_ + "/huge.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t) 0xFFFFFFFFull), 0);
    close(fd);
    EXPECT_EQ(torvo_filesize(path.c_str()), 4294967295u);

    struct rlimit before;
    ASSERT_TRUE(cap_address_space(512u << 20, &before));
    LogCapture capture;
    command({ "SHARE_FILE", path, "ex", "60000", "type", "", "chan" });
    std::string log = capture.text();
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_NE(log.find(log_line('E', "*** File transfer new : Sharing file(" + path
                                         + ":ex) prepare file share fail...")),
              std::string::npos) << log;
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(zhash_size(self_.share_table), 0u);
}

// ---------------------------------------------------------------- bus errors

//  A page of a mapping whose file was emptied: reading it raises SIGBUS.
struct VanishedPage {
    VanishedPage()
    {
        char tmpl[] = "/tmp/xfer_sigbus_XXXXXX";
        int fd = mkstemp(tmpl);
        unlink(tmpl);
        if (fd < 0 || ftruncate(fd, 8192) != 0)
            return;
        void *map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED && ftruncate(fd, 0) == 0)
            page = static_cast<volatile const char *>(map);
        close(fd);
    }
    ~VanishedPage()
    {
        if (page)
            munmap(const_cast<char *>(page), 8192);
    }
    volatile const char *page = nullptr;
};

//  Puts an action calling handler in place for SIGBUS; the action it
//  replaced.
struct sigaction set_sigbus_action(void (*handler)(int, siginfo_t *, void *))
{
    struct sigaction action, original;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &action, &original);
    return original;
}

//  The action in place before the guard: it notes who faulted and takes
//  that thread back to its own jump point.
thread_local sigjmp_buf t_fault_jmp;
volatile pid_t g_faulted_tid;

void note_fault(int, siginfo_t *, void *)
{
    g_faulted_tid = (pid_t) syscall(SYS_gettid);
    siglongjmp(t_fault_jmp, 1);
}

struct FaultingThread {
    explicit FaultingThread(volatile const char *page) : page(page) {}
    static void *run(void *arg)
    {
        auto *self = static_cast<FaultingThread *>(arg);
        self->tid = (pid_t) syscall(SYS_gettid);
        if (sigsetjmp(t_fault_jmp, 1) == 0)
            self->value = self->page[0];
        else
            self->caught = true;
        return nullptr;
    }
    void join()
    {
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
        pthread_join(thread, nullptr);
    }
    volatile const char *page;
    pid_t tid = 0;
    volatile char value = 0;
    bool caught = false;
};

//  A read of page on the calling thread, whose bus error the previous
//  action takes back here; the thread's id.
pid_t read_on_this_thread(volatile const char *page)
{
    if (sigsetjmp(t_fault_jmp, 1) == 0) {
        volatile char value = page[0];
        (void) value;
    }
    return (pid_t) syscall(SYS_gettid);
}

//  A SIGBUS sent to the calling thread, as tgkill (or kill) does.
pid_t sigbus_to_this_thread()
{
    pid_t tid = (pid_t) syscall(SYS_gettid);
    if (sigsetjmp(t_fault_jmp, 1) == 0)
        syscall(SYS_tgkill, getpid(), tid, SIGBUS);
    return tid;
}

//  The guard of the chunk copies is process-wide while an engine runs, and
//  only a fault of a thread on the mapping that it copies is its own. A bus error of another thread (the messaging layer's
//  I/O thread reading a chunk, say), a fault of the transfer thread at
//  another address and a SIGBUS sent to it must reach the action the guard
//  replaced, never jump into the copy.
TEST(XferSigbusGuard, EveryOtherBusErrorGoesToThePreviousAction)
{
    VanishedPage copied, elsewhere;
    ASSERT_NE(copied.page, nullptr);
    ASSERT_NE(elsewhere.page, nullptr);
    struct sigaction after;
    struct sigaction original = set_sigbus_action(note_fault);

    struct Case {
        const char *name;
        std::function<pid_t()> raise;   //  the thread that had the SIGBUS
    } cases[] = {
        { "another thread reads the mapping being copied",
          [&] {
              FaultingThread other(copied.page);
              other.join();
              return other.caught ? other.tid : 0;
          } },
        { "the copying thread faults on another mapping", [&] { return read_on_this_thread(elsewhere.page); } },
        { "a SIGBUS is sent to the copying thread", [] { return sigbus_to_this_thread(); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(xfer_sigbus_guard_start(), 0);
        xfer_sigbus_guard_arm(const_cast<const char *>(copied.page), 8192);
        g_faulted_tid = 0;
        pid_t tid = c.raise();
        xfer_sigbus_guard_disarm();
        xfer_sigbus_guard_stop();
        EXPECT_NE(tid, 0);
        EXPECT_EQ(g_faulted_tid, tid);
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
        EXPECT_EQ(after.sa_sigaction, note_fault) << "the previous action is back in place";
    }
    sigaction(SIGBUS, &original, nullptr);
}

TEST(XferSigbusGuardDeathTest, BusErrorOfAnotherThreadUnderTheDefaultActionEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            VanishedPage vanished;
            if (!vanished.page)
                _exit(2);
            signal(SIGBUS, SIG_DFL);
            if (xfer_sigbus_guard_start() != 0)
                _exit(3);
            xfer_sigbus_guard_arm(const_cast<const char *>(vanished.page), 8192);
            FaultingThread other(vanished.page);
            other.join();
            _exit(4);
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

//  A share's mapping whose file was emptied, its descriptor open.
struct VanishedShare {
    VanishedShare()
    {
        char tmpl[] = "/tmp/xfer_sigbus_XXXXXX";
        record.fd = mkstemp(tmpl);
        unlink(tmpl);
        if (record.fd < 0 || ftruncate(record.fd, 8192) != 0)
            return;
        void *map = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, record.fd, 0);
        if (map != MAP_FAILED && ftruncate(record.fd, 0) == 0) {
            record.data = static_cast<const char *>(map);
            record.size = 8192;
        }
    }
    ~VanishedShare()
    {
        if (record.data)
            munmap(const_cast<char *>(record.data), 8192);
        if (record.fd >= 0)
            close(record.fd);
    }
    torvo_mmap_t record{};
};

//  Copies of a vanished share, one after another, from the moment both
//  threads of a pair are ready: those that came back to the copy (1) and
//  those whose fault went elsewhere, to the previous action.
struct CopyingThread {
    static constexpr int kCopies = 5000;
    static void *run(void *arg)
    {
        auto *self = static_cast<CopyingThread *>(arg);
        self->ready->fetch_add(1);
        while (self->ready->load() < 2) {
        }
        for (int i = 0; i < kCopies; i++) {
            int rc = self->copy();
            self->back += rc == 1;
            self->astray += rc == -1;
        }
        return nullptr;
    }
    //  What the copy returned, or -1 when its fault went to the previous
    //  action.
    int copy()
    {
        char chunk[4096];
        if (sigsetjmp(t_fault_jmp, 1) != 0)
            return -1;
        return xfer_copy_guarded(&share.record, 0, sizeof(chunk), chunk);
    }
    std::atomic<int> *ready;
    VanishedShare share;
    int back = 0;
    int astray = 0;
};

//  Two threads copying at once, each from a mapping that faults: every
//  fault comes back to the copy of its own thread, never to the other's
//  jump point nor to the previous action, which is in place again after
//  the stop.
TEST(XferSigbusGuard, FaultsOfTwoThreadsCopyingAtOnceComeBackToTheirOwnCopies)
{
    struct sigaction after;
    struct sigaction original = set_sigbus_action(note_fault);
    ASSERT_EQ(xfer_sigbus_guard_start(), 0);
    std::atomic<int> ready{ 0 };
    CopyingThread copies[2];
    pthread_t threads[2];
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(copies[i].share.record.data, nullptr);
        copies[i].ready = &ready;
        ASSERT_EQ(pthread_create(&threads[i], nullptr, CopyingThread::run, &copies[i]), 0);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    xfer_sigbus_guard_stop();
    for (const auto &c : copies) {
        EXPECT_EQ(c.back, CopyingThread::kCopies);
        EXPECT_EQ(c.astray, 0);
    }
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_sigaction, note_fault) << "the previous action is back in place";
    sigaction(SIGBUS, &original, nullptr);
}

//  A SIGBUS sent while the process ignores the signal is dropped, and the
//  guard stays in place for the copies that follow.
TEST(XferSigbusGuard, SentBusErrorUnderAnIgnoredActionLeavesTheGuardInPlace)
{
    VanishedShare vanished;
    ASSERT_NE(vanished.record.data, nullptr);
    struct sigaction ignore, original, now;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &ignore, &original), 0);
    ASSERT_EQ(xfer_sigbus_guard_start(), 0);
    syscall(SYS_tgkill, getpid(), (pid_t) syscall(SYS_gettid), SIGBUS);
    char chunk[16];
    EXPECT_EQ(xfer_copy_guarded(&vanished.record, 0, sizeof(chunk), chunk), 1);
    xfer_sigbus_guard_stop();
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGBUS, &original, nullptr);
}

//  The action a test puts in place before the guard: it notes a SIGBUS sent
//  to a thread and returns.
volatile pid_t g_sent_tid;
volatile int g_sent_code;

void note_sent(int, siginfo_t *info, void *)
{
    g_sent_tid = (pid_t) syscall(SYS_gettid);
    g_sent_code = info ? info->si_code : 0;
}

//  A GET answered on a thread of its own, its events sent on pipe.
struct GetOnThread {
    static void *run(void *arg)
    {
        auto *self = static_cast<GetOnThread *>(arg);
        self->tid = (pid_t) syscall(SYS_gettid);
        self->answered = xfer_serve_request(self->pipe, self->table, nullptr, self->request, &self->reply);
        self->done = true;
        return nullptr;
    }
    void *pipe;
    zhash_t *table;
    zmsg_t *request;
    xfer_reply_t reply{};
    int answered = 0;
    std::atomic<pid_t> tid{ 0 };
    std::atomic<bool> done{ false };
};

template <typename P>
bool eventually(P pred, int timeout_ms)
{
    for (int waited = 0; !pred(); waited++) {
        if (waited >= timeout_ms)
            return false;
        usleep(1000);
    }
    return true;
}

//  A SIGBUS that is no fault of the copy: sent to the transfer thread (kill,
//  tgkill) once its chunk is in the reply, while the events go out. It goes
//  to the action the guard replaced; the reply keeps its copy, which is
//  freed once, when the reply goes; the count of copies stays right, so
//  later GETs are served, each with a buffer of its own.
TEST_F(Engine, BusErrorSentWhileTheEventsGoOutLeavesTheCopyToTheReply)
{
    const std::string content = pattern(65536);
    std::string path = dir_ + "/served.bin", other = dir_ + "/other.bin";
    write_file(path, content);
    write_file(other, content);
    xfer_share_t *s = share(path);
    xfer_share_t *o = share(other);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(o, nullptr);
    const std::string hash = s->mmap->hash;
    ASSERT_EQ(xfer_chunk_copies_outstanding(), 0u);

    //  The guard goes in over the action put in place here.
    xfer_sigbus_guard_stop();
    struct sigaction original = set_sigbus_action(note_sent);
    ASSERT_EQ(xfer_sigbus_guard_start(), 0);
    g_sent_tid = 0;

    //  A pipe with no core at its far end: the first event waits in its send.
    void *zctx = zmq_ctx_new();
    void *mute = zmq_socket(zctx, ZMQ_PAIR);
    GetOnThread get{ mute, self_.share_table, make_msg({ "GET", path, hash, "4096", "8192", "ex" }) };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, GetOnThread::run, &get), 0);
    bool waiting = eventually([&] { return get.tid != 0 && waits_in_poll(get.tid); }, 10000);
    if (waiting)
        syscall(SYS_tgkill, getpid(), (pid_t) get.tid, SIGBUS);
    eventually([&] { return get.done || g_sent_tid != 0; }, 5000);
    zmq_ctx_shutdown(zctx);     //  the send still waiting gives up
    pthread_join(thread, nullptr);
    zmq_close(mute);
    zmq_ctx_term(zctx);
    zmsg_destroy(&get.request);
    xfer_sigbus_guard_stop();
    sigaction(SIGBUS, &original, nullptr);
    ASSERT_EQ(xfer_sigbus_guard_start(), 0);
    ASSERT_TRUE(waiting) << "the GET never waited in the send of its event";

    EXPECT_EQ(g_sent_tid, get.tid) << "the previous action has the signal";
    EXPECT_EQ(g_sent_code, SI_TKILL);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 8192u) << "the reply's copy, once";
    ASSERT_TRUE(get.answered);
    EXPECT_EQ(take_frames(get.reply.msg), (Frames{ "GET-OK", path, hash, "65536", "4096", "8192" }));
    ASSERT_EQ(get.reply.chunk_size, 8192u);
    EXPECT_TRUE(std::string(get.reply.chunk, 8192) == content.substr(4096, 8192));
    EXPECT_NE(s->timeout, SHARE_TIMEOUT_CANCELED);
    xfer_reply_discard(&get.reply);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
    events();

    //  Two replies held at once, the first in the buffer given back.
    xfer_reply_t held[2];
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        zmsg_t *request = make_msg({ "GET", other, hash, std::to_string(i * 4096), "4096", "ex" });
        ASSERT_TRUE(xfer_serve_request(pipe_, self_.share_table, nullptr, request, &held[i]));
        zmsg_destroy(&request);
        ASSERT_EQ(held[i].chunk_size, 4096u);
        EXPECT_TRUE(std::string(held[i].chunk, 4096) == content.substr(i * 4096, 4096));
    }
    EXPECT_NE(held[0].chunk, held[1].chunk) << "a buffer kept for reuse is kept once";
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 8192u);
    for (auto &r : held)
        xfer_reply_discard(&r);
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
}

// ---------------------------------------------------------------- fetching

TEST_F(Engine, FileAcceptsOnlyAnIpv4LiteralAndADecimalPort)
{
    struct Case {
        const char *address, *port;
        bool accepted;
    } cases[] = {
        { "127.0.0.1", "9", true },
        { "10.1.2.3", "65535", true },
        { "localhost", "9", false },
        { "1.2.3", "9", false },
        { "1.2.3.4:5", "9", false },
        { "::1", "9", false },
        { "1.2.3.4/ipc", "9", false },
        { "", "9", false },
        { "127.0.0.1", "0", false },
        { "127.0.0.1", "65536", false },
        { "127.0.0.1", "80x", false },
        { "127.0.0.1", "-1", false },
        { "127.0.0.1", "+80", false },
        { "127.0.0.1", " 80", false },
        { "127.0.0.1", "", false },
        { "127.0.0.1", "9;tcp://8.8.8.8:53", false },
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " : " + c.port);
        std::string path = "/remote/file" + std::to_string(n++);
        command(file_command("ex", path, "CRC32:1", "10", c.address, c.port));
        auto answer = events();
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(answer[0], (Frames{ c.accepted ? "QUEUED" : "FAILED", path, "CRC32:1", "", "",
                                      "chan", "node", "type", "ex" }));
        std::string key = std::string("peer-") + c.address + ":" + c.port;
        EXPECT_EQ(peer(key) != nullptr, c.accepted);
    }
    EXPECT_EQ(zhash_size(self_.peer_table), 4u) << "two connections, each under two keys";
    EXPECT_EQ(files_in_dir().size(), 2u) << "a temporary file only for the accepted fetches";
}

//  A process may run with descriptor 0 closed; mkstemp then hands out 0,
//  which the engine never keeps. Fetches and the further requesters'
//  copies still need their files, and 0 must stay free. (No messaging
//  context is alive here: its threads could take descriptor 0 meanwhile.)
TEST(XferTmpFiles, MadeWhileDescriptorZeroIsFree)
{
    char dir[] = "/tmp/xfer_fd0_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(close(0), 0);
    char *path = nullptr;
    FILE *stream = xfer_tmp_file_open(dir, &path);
    int fd = stream ? fileno(stream) : -1;
    int zero_was_free = fcntl(0, F_GETFD) == -1;
    if (stream)
        fclose(stream);
    dup2(saved, 0);
    close(saved);

    EXPECT_NE(stream, nullptr);
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(zero_was_free);
    if (path) {
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(strncmp(path, dir, strlen(dir)), 0);
        unlink(path);
    }
    free(path);
    rmdir(dir);
}

//  The requester could never get a byte more: the next request would ask
//  for length 0 again.
TEST_F(Engine, EmptyChunkBeforeTheEndFailsTheFetch)
{
    xfer_fetch_t *f = fetch("ex", "/remote/a", "CRC32:1", "10");
    ASSERT_NE(f, nullptr);
    std::string tmp = f->tmp_file;
    reply({ "GET-OK", "/remote/a", "CRC32:1", "10", "0", "0", "" });
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0][0], "FAILED");
    EXPECT_EQ(ev[0][3], tmp);
    EXPECT_EQ(zhash_size(peer()->fetches), 0u);
    EXPECT_FALSE(exists(tmp));
}

TEST_F(Engine, ChunkChecksOnTheFetchingSide)
{
    const std::string h = crc_text("abcdefghij");
    struct Case {
        Frames reply;           //  after the delimiter
        const char *outcome;    //  first event word, or "" for none
    } cases[] = {
        { { "GET-OK", "/remote/a", h, "10", "0", "4", "abcd" }, "PROGRESS" },
        { { "GET-OK", "/remote/a", h, "10", "0", "10", "abcdefghij" }, "DONE" },
        { { "GET-OK", "/remote/a", h, "10", "0x0", "0xa", "abcdefghij" }, "DONE" },
        { { "GET-OK", "/remote/a", h, "10", "11", "0", "" }, "FAILED" },
        { { "GET-OK", "/remote/a", h, "10", "0", "11", "abcdefghijk" }, "FAILED" },
        //  offset + length wraps in 32 bits
        { { "GET-OK", "/remote/a", h, "10", "4", "4294967295", "x" }, "FAILED" },
        { { "GET-OK", "/remote/a", h, "10", "0", "4", "abc" }, "FAILED" },
        { { "GET-OK", "/remote/a", h, "10", "0", "4" }, "FAILED" },
        { { "GET-OK", "/remote/a", h, "10", "0" }, "FAILED" },
        { { "GET-OK", "/remote/a", h, "10", "4", "4", "abcd" }, "" },   //  not at the position
        { { "GET-FAIL", "/remote/a", h, "10", "The share has been canceled" }, "FAILED" },
        { { "GET-FAIL", "The file is not being shared" }, "" },  //  cannot be matched
        { { "GET-NOPE", "/remote/a", h, "10" }, "" },
        //  the key's dashes split otherwise: another file, not this fetch
        { { "GET-FAIL", "/remote", "a-" + h, "10", "x" }, "" },
        { { "GET-OK", "/remote/a", h, "11", "0", "4", "abcd" }, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply[0] + " " + (c.reply.size() > 4 ? c.reply[4] : std::string()) + " "
                     + (c.reply.size() > 5 ? c.reply[5] : std::string()));
        xfer_fetch_t *f = fetch("ex", "/remote/a", h, "10");
        ASSERT_NE(f, nullptr);
        std::string tmp = f->tmp_file;
        reply(c.reply);
        auto ev = events();
        if (*c.outcome == '\0') {
            EXPECT_TRUE(ev.empty());
            EXPECT_EQ(f->state, STATE_WAITING);
        }
        else {
            ASSERT_EQ(ev.size(), 1u);
            EXPECT_EQ(ev[0][0], c.outcome);
        }
        if (std::string(c.outcome) == "DONE") {
            EXPECT_EQ(read_file(tmp), "abcdefghij");
            unlink(tmp.c_str());
        }
        if (std::string(c.outcome) == "FAILED") {
            EXPECT_FALSE(exists(tmp));
        }
        xfer_cancel_fetches(self_.peer_table, "__ALL__");
        ASSERT_EQ(zhash_size(self_.peer_table), 0u);
        EXPECT_TRUE(files_in_dir().empty());
    }
}

//  Offsets of 2^31 and more go out and come back as negative texts.
TEST_F(Engine, FetchOfMoreThan2GiBMatchesItsNegativeTexts)
{
    //  The file: 2^31 zero bytes, then 100 of a pattern.
    std::string data = pattern(100);
    const uint32_t zeros = crc_of_zeros(1ull << 31);
    char hash[32];
    snprintf(hash, sizeof(hash), "CRC32:%lX",
             crc32_combine(zeros, crc32(0, reinterpret_cast<const Bytef *>(data.data()), 100), 100));
    xfer_fetch_t *f = fetch("ex", "/remote/big", hash, "-2147483548");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 2147483748u);
    //  A second requester names the same size text: the same fetch. (It
    //  leaves again, or the finish would copy 2 GiB for it.)
    command(file_command("ex2", "/remote/big", hash, "-2147483548"));
    ASSERT_EQ(events().size(), 1u);
    ASSERT_NE(f->dups, nullptr);
    EXPECT_EQ(zlist_size(f->dups), 1u);
    command({ "CANCEL_SHARE", "ex2" });
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(zlist_size(f->dups), 0u);

    //  Pretend all but the last 100 bytes arrived (a sparse file).
    ASSERT_EQ(fseeko(f->stream, (off_t) 2147483648LL, SEEK_SET), 0);
    f->offset = 2147483648u;
    f->crc = zeros;
    reply({ "GET-OK", "/remote/big", hash, "-2147483548", "-2147483648", "100", data });
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0][0], "DONE");
    EXPECT_EQ(ev[0][4], "-2147483548");
    std::ifstream in(ev[0][3], std::ios::binary);
    in.seekg(2147483648LL);
    std::string tail(100, '\0');
    in.read(&tail[0], 100);
    EXPECT_EQ(tail, data);
    for (const auto &e : ev)
        unlink(e[3].c_str());
}

//  The finish event hands a path on to the application, which may open it
//  at once: the chunks of a finished file must be in the file by then, not
//  in a buffer, and the part of a fetch that ended otherwise must be gone.
TEST_F(Engine, FinishedFileIsCompleteOnDiskWhenItsEventGoesOut)
{
    for (const char *word : { "DONE", "TIME_OUT", "FAILED" }) {
        SCOPED_TRACE(word);
        xfer_fetch_t *f = fetch("ex", "/remote/a", "CRC32:1", "10");
        ASSERT_NE(f, nullptr);
        reply({ "GET-OK", "/remote/a", "CRC32:1", "10", "0", "6", "abcdef" });
        ASSERT_EQ(events().size(), 1u);     //  PROGRESS
        xfer_send_finish(pipe_, f, word);
        auto ev = events();
        ASSERT_EQ(ev.size(), 1u);
        ASSERT_EQ(ev[0][0], word);
        struct stat st;
        if (strcmp(word, "DONE") == 0) {
            EXPECT_EQ(read_file(ev[0][3]), "abcdef") << "read before the fetch closed its stream";
            unlink(ev[0][3].c_str());
        }
        else
            EXPECT_EQ(stat(ev[0][3].c_str(), &st), -1) << "the part of a failed fetch is still there";
        xfer_cancel_fetches(self_.peer_table, "__ALL__");
    }
}

//  The bytes of a completed file are summed as they arrive and compared
//  with a CRC32 hash text by value; any other hash text is not checked.
TEST_F(Engine, CompletedFileMustMatchACrc32HashText)
{
    const std::string sent = "abcdefghij";
    char upper[16], lower[16];
    snprintf(upper, sizeof(upper), "%08lX", crc32(0, reinterpret_cast<const Bytef *>(sent.data()), 10));
    snprintf(lower, sizeof(lower), "%08lx", crc32(0, reinterpret_cast<const Bytef *>(sent.data()), 10));
    struct Case {
        std::string hash;
        std::string received;
        const char *outcome;
    } cases[] = {
        { crc_text(sent), sent, "DONE" },
        { std::string("CRC32:") + lower, sent, "DONE" },
        { std::string("CRC32:0000") + upper, sent, "DONE" },
        { crc_text(sent), "abcdefghiX", "FAILED" },
        { crc_text(sent), "Abcdefghij", "FAILED" },
        //  the two chunks summed the other way round
        { crc_text("ghijabcdef"), sent, "FAILED" },
        //  not CRC32 texts: whatever arrives is taken
        { "DJB:1", "abcdefghiX", "DONE" },
        { "crc32:1", "abcdefghiX", "DONE" },
        { "CRC32:", "abcdefghiX", "DONE" },
        { "CRC32:1G", "abcdefghiX", "DONE" },
        { "CRC32:0x1", "abcdefghiX", "DONE" },
        { "CRC32: 1", "abcdefghiX", "DONE" },
        { "CRC32:100000000", "abcdefghiX", "DONE" },
        { "b", "abcdefghiX", "DONE" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hash + " " + c.received);
        LogCapture log;
        xfer_fetch_t *f = fetch_for({ "ex", "dup" }, "/remote/a", c.hash, "10");
        ASSERT_NE(f, nullptr);
        std::string tmp = f->tmp_file;
        reply({ "GET-OK", "/remote/a", c.hash, "10", "0", "6", c.received.substr(0, 6) });
        ASSERT_EQ(events().size(), 2u);     //  PROGRESS
        xfer_send_request(peer(), f);
        reply({ "GET-OK", "/remote/a", c.hash, "10", "6", "4", c.received.substr(6) });
        auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0][0], c.outcome);
        EXPECT_EQ(ev[1][0], c.outcome);
        std::string text = log.text();
        if (std::string(c.outcome) == "DONE") {
            for (const auto &e : ev) {
                EXPECT_EQ(read_file(e[3]), c.received);
                unlink(e[3].c_str());
            }
            EXPECT_EQ(text.find("is not the file offered"), std::string::npos);
        }
        else {
            EXPECT_EQ(ev[1][3], tmp);
            EXPECT_EQ(ev[0][3], "") << "no copy of a file that failed";
            char want[160];
            snprintf(want, sizeof(want), "*** Process get ok : /remote/a is not the file offered, "
                     "CRC32:%lX offered, CRC32:%lX received : state change to STATE_FAILED",
                     strtoul(c.hash.c_str() + 6, nullptr, 16),
                     crc32(0, reinterpret_cast<const Bytef *>(c.received.data()), 10));
            EXPECT_NE(text.find(want), std::string::npos) << text;
        }
        EXPECT_EQ(zhash_size(peer()->fetches), 0u);
        EXPECT_TRUE(files_in_dir().empty());
    }
}

//  A connection that expires ends its fetches with TIME_OUT; the
//  application hears of no path it could clean up, so nothing may stay.
TEST_F(Engine, ExpiredConnectionLeavesNoFileBehind)
{
    xfer_fetch_t *f = fetch_for({ "main", "dup" }, "/remote/a", "CRC32:1", "10");
    ASSERT_NE(f, nullptr);
    std::string tmp = f->tmp_file;
    reply({ "GET-OK", "/remote/a", "CRC32:1", "10", "0", "4", "abcd" });
    ASSERT_EQ(events().size(), 2u);     //  PROGRESS
    //  As if the sharer had not been heard of for longer than allowed.
    peer()->last_active = zclock_time() - XFER_PEER_IDLE_MS - 1000;
    self_.next_housekeeping = 0;
    for (size_t i = XFER_POLL_FIXED; i < self_.poll_count; i++)
        self_.poll_items[i].revents = 0;
    xfer_peer_pass(&self_, zclock_time());
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], (Frames{ "TIME_OUT", "/remote/a", "CRC32:1", "", "10", "chan", "node", "type", "dup" }));
    EXPECT_EQ(ev[1], (Frames{ "TIME_OUT", "/remote/a", "CRC32:1", tmp, "10", "chan", "node", "type", "main" }));
    EXPECT_EQ(peer(), nullptr);
    EXPECT_TRUE(files_in_dir().empty());
}

// ---------------------------------------------------------------- cancel

//  Once its main requester is canceled, a fetch goes on for the further
//  requesters only, and the last of them takes the temporary file.
TEST_F(Engine, FetchWhoseMainRequesterIsCanceledReportsToTheOthersOnly)
{
    const std::string h = crc_text("abcdefgh");
    xfer_fetch_t *f = fetch_for({ "main", "dup1", "dup2" }, "/remote/a", h, "8");
    ASSERT_NE(f, nullptr);
    std::string tmp = f->tmp_file;

    command({ "CANCEL_SHARE", "main" });
    EXPECT_EQ(events(), (std::vector<Frames>{ { "CANCELED", "main" } }));
    EXPECT_EQ(f->canceled, 1);

    reply({ "GET-OK", "/remote/a", h, "8", "0", "4", "abcd" });
    auto progress = events();
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0][9], "dup1");
    EXPECT_EQ(progress[1][9], "dup2");
    xfer_send_request(peer(), f);

    reply({ "GET-OK", "/remote/a", h, "8", "4", "4", "efgh" });
    auto done = events();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0][0], "DONE");
    EXPECT_EQ(done[0][8], "dup1");
    EXPECT_NE(done[0][3], tmp);
    EXPECT_EQ(done[1][0], "DONE");
    EXPECT_EQ(done[1][8], "dup2");
    EXPECT_EQ(done[1][3], tmp) << "the last further requester takes the temporary file";
    for (const auto &e : done) {
        EXPECT_EQ(read_file(e[3]), "abcdefgh");
        unlink(e[3].c_str());
    }
    EXPECT_EQ(zhash_size(peer()->fetches), 0u);
}

TEST_F(Engine, CancelingTheLastFurtherRequesterOfACanceledFetchRemovesIt)
{
    xfer_fetch_t *f = fetch_for({ "main", "dup1" }, "/remote/a", "CRC32:1", "8");
    ASSERT_NE(f, nullptr);
    std::string tmp = f->tmp_file;
    command({ "CANCEL_SHARE", "main" });
    ASSERT_EQ(zhash_size(peer()->fetches), 1u);
    EXPECT_TRUE(exists(tmp));
    command({ "CANCEL_SHARE", "dup1" });
    EXPECT_EQ(events(), (std::vector<Frames>{ { "CANCELED", "main" }, { "CANCELED", "dup1" } }));
    EXPECT_FALSE(exists(tmp));
    EXPECT_EQ(peer(), nullptr) << "a connection left without fetches is closed";
}

}  // namespace
