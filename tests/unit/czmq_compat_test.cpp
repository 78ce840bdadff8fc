// The CZMQ 1.x calls as the node core and the transfer engine rely on them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "czmq_compat.h"
#include "support/poll_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f on a thread of its own and tells whether it ended within ms. A call
// that hangs is left behind (the test has failed by then) instead of hanging
// the whole program.
bool finishes_within(int ms, std::function<void()> f)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([f, done] { f(); *done = true; }).detach();
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!*done && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return *done;
}

bool eventually(int ms, std::function<bool()> cond)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A loopback port held by a socket bound to it but not listening: no other
// test run at once can take it (nor a connection pick it as its own end),
// and a connection to it is refused, as to a peer not there yet. release()
// frees it for a bind of the test's own, the moment before that bind.
struct HeldPort {
    int fd = -1;
    int port = 0;
    explicit HeldPort(bool listening = false)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, (sockaddr *) &addr, sizeof addr) == 0 && (!listening || listen(fd, 8) == 0)
            && getsockname(fd, (sockaddr *) &addr, &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~HeldPort() { release(); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// A TCP listener that accepts nothing: libzmq connects to it but never
// completes its handshake, so whatever is sent towards it stays queued.
struct DeafListener : HeldPort {
    DeafListener() : HeldPort(true) {}
};

int sockopt_int(void *socket, int option)
{
    int value = -12345;
    size_t size = sizeof value;
    zmq_getsockopt(socket, option, &value, &size);
    return value;
}

std::string last_endpoint(void *socket)
{
    char buf[256] = "";
    size_t size = sizeof buf;
    zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, buf, &size);
    return buf;
}

// Receives one frame as text, waiting at most ms; "<none>" when nothing came.
std::string recv_text(void *socket, int ms = 3000)
{
    zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
    if (zmq_poll(&item, 1, ms) != 1)
        return "<none>";
    char buf[256];
    int n = zmq_recv(socket, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, std::min<size_t>(n, sizeof buf));
}

// Threads of this process whose name starts with prefix (libzmq names its
// I/O threads "ZMQbg/IO/<n>").
int threads_named(const std::string &prefix)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        char comm[64] = "";
        if (FILE *f = fopen(path.c_str(), "r")) {
            if (fgets(comm, sizeof comm, f) && std::string(comm).rfind(prefix, 0) == 0)
                n++;
            fclose(f);
        }
    }
    if (dir)
        closedir(dir);
    return n;
}

// Two PAIR sockets of ctx joined over an inproc endpoint.
void inproc_pair(zctx_t *ctx, const char *endpoint, void **bound, void **connected)
{
    *bound = zsocket_new(ctx, ZMQ_PAIR);
    *connected = zsocket_new(ctx, ZMQ_PAIR);
    ASSERT_EQ(zsocket_bind(*bound, "%s", endpoint), 0);
    ASSERT_EQ(zsocket_connect(*connected, "%s", endpoint), 0);
}

// ---------------------------------------------------------------- context

TEST(CompatContext, DestroyIsHarmlessOnNullAndTwice)
{
    zctx_destroy(nullptr);
    zctx_t *ctx = nullptr;
    zctx_destroy(&ctx);
    ctx = zctx_new();
    ASSERT_NE(ctx, nullptr);
    zctx_destroy(&ctx);
    EXPECT_EQ(ctx, nullptr);
    zctx_destroy(&ctx);
    EXPECT_EQ(zctx_shadow(nullptr), nullptr);
    EXPECT_EQ(zsocket_new(nullptr, ZMQ_PAIR), nullptr);
    EXPECT_EQ(zthread_fork(nullptr, [](void *, zctx_t *, void *) {}, nullptr), nullptr);
}

TEST(CompatContext, OneIoThread)
{
    ASSERT_EQ(threads_named("ZMQbg/IO/"), 0) << "another context is still alive";
    zctx_t *ctx = zctx_new();
    ASSERT_NE(zsocket_new(ctx, ZMQ_PUB), nullptr);  // libzmq starts its threads here
    // Each thread names itself once it runs.
    EXPECT_TRUE(eventually(3000, [] { return threads_named("ZMQbg/IO/") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(threads_named("ZMQbg/IO/"), 1);
    zctx_destroy(&ctx);
    EXPECT_EQ(threads_named("ZMQbg/IO/"), 0);
}

TEST(CompatContext, HighWaterMarkOfNewSockets)
{
    zctx_t *ctx = zctx_new();
    void *plain = zsocket_new(ctx, ZMQ_PUSH);
    EXPECT_EQ(sockopt_int(plain, ZMQ_SNDHWM), 1000);
    EXPECT_EQ(sockopt_int(plain, ZMQ_RCVHWM), 1000);

    zctx_set_hwm(ctx, 7);
    void *marked = zsocket_new(ctx, ZMQ_PULL);
    EXPECT_EQ(sockopt_int(marked, ZMQ_SNDHWM), 7);
    EXPECT_EQ(sockopt_int(marked, ZMQ_RCVHWM), 7);
    EXPECT_EQ(sockopt_int(plain, ZMQ_SNDHWM), 1000) << "only sockets made afterwards change";

    zctx_t *shadow = zctx_shadow(ctx);
    void *inherited = zsocket_new(shadow, ZMQ_PAIR);
    EXPECT_EQ(sockopt_int(inherited, ZMQ_SNDHWM), 7);

    zsocket_set_hwm(inherited, 0);
    EXPECT_EQ(sockopt_int(inherited, ZMQ_SNDHWM), 0);
    EXPECT_EQ(sockopt_int(inherited, ZMQ_RCVHWM), 0);
    zsocket_set_linger(inherited, 250);
    EXPECT_EQ(sockopt_int(inherited, ZMQ_LINGER), 250);
    EXPECT_EQ(zsocket_type(inherited), ZMQ_PAIR);

    zctx_destroy(&shadow);
    zctx_destroy(&ctx);
}

// Without zctx_set_linger a context must not wait for unsent messages:
// libzmq's own default (-1) would block zctx_destroy forever here.
TEST(CompatContext, DefaultLingerIsZero)
{
    DeafListener deaf;
    ASSERT_GT(deaf.port, 0);
    zctx_t *ctx = zctx_new();
    void *push = zsocket_new(ctx, ZMQ_PUSH);
    ASSERT_EQ(zsocket_connect(push, "tcp://127.0.0.1:%d", deaf.port), 0);
    ASSERT_EQ(zmq_send(push, "stuck", 5, 0), 5);
    EXPECT_TRUE(finishes_within(5000, [&] { zctx_destroy(&ctx); }));
}

// With a linger set, a message still unsent when the socket is closed
// leaves once its peer turns up, whether zsocket_destroy or zctx_destroy
// closed it; zctx_destroy waits for it.
TEST(CompatContext, LingerLetsUnsentMessagesGo)
{
    for (bool by_zsocket_destroy : {true, false}) {
        SCOPED_TRACE(by_zsocket_destroy ? "zsocket_destroy" : "zctx_destroy");
        HeldPort held;
        int port = held.port;
        zctx_t *ctx = zctx_new();
        zctx_set_linger(ctx, 5000);
        void *push = zsocket_new(ctx, ZMQ_PUSH);
        ASSERT_EQ(zsocket_connect(push, "tcp://127.0.0.1:%d", port), 0);
        ASSERT_EQ(zmq_send(push, "HALT", 4, 0), 4);
        if (by_zsocket_destroy)
            zsocket_destroy(ctx, push);
        std::atomic<bool> destroyed{false};
        std::thread closer([&] { zctx_destroy(&ctx); destroyed = true; });

        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(destroyed) << "the context ended before its message left";
        void *other = zmq_ctx_new();
        void *pull = zmq_socket(other, ZMQ_PULL);
        held.release();
        ASSERT_EQ(zmq_bind(pull, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);
        EXPECT_EQ(recv_text(pull, 4000), "HALT");
        closer.join();
        int zero = 0;
        zmq_setsockopt(pull, ZMQ_LINGER, &zero, sizeof zero);
        zmq_close(pull);
        zmq_ctx_term(other);
    }
}

// A disconnect ends the endpoint's queue with the linger the socket has at
// that moment, before any close: unsent messages to a peer that never came
// must then still be dropped within the context's linger, or the end of the
// context waits for them forever.
TEST(CompatContext, DisconnectedQueueKeepsTheLinger)
{
    for (int linger : {0, 300}) {
        SCOPED_TRACE("linger " + std::to_string(linger));
        HeldPort held;
        int port = held.port;
        zctx_t *ctx = zctx_new();
        zctx_set_linger(ctx, linger);
        void *push = zsocket_new(ctx, ZMQ_PUSH);
        ASSERT_EQ(zsocket_connect(push, "tcp://127.0.0.1:%d", port), 0);
        ASSERT_EQ(zmq_send(push, "HALT", 4, 0), 4);
        ASSERT_EQ(zsocket_disconnect(push, "tcp://127.0.0.1:%d", port), 0);
        zsocket_destroy(ctx, push);
        EXPECT_TRUE(finishes_within(linger + 3000, [&] { zctx_destroy(&ctx); }));
    }
}

// zctx_destroy closes what was left open; an unclosed socket would make the
// end of the libzmq context wait forever.
TEST(CompatContext, DestroyClosesRegisteredSockets)
{
    zctx_t *ctx = zctx_new();
    for (int type : {ZMQ_PAIR, ZMQ_PUB, ZMQ_SUB, ZMQ_PUSH, ZMQ_PULL, ZMQ_ROUTER, ZMQ_DEALER})
        ASSERT_NE(zsocket_new(ctx, type), nullptr);
    EXPECT_TRUE(finishes_within(5000, [&] { zctx_destroy(&ctx); }));
}

TEST(CompatContext, SocketsComeAndGoFromManyThreads)
{
    zctx_t *ctx = zctx_new();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([ctx] {
            for (int i = 0; i < 100; i++) {
                void *a = zsocket_new(ctx, ZMQ_DEALER);
                void *b = zsocket_new(ctx, ZMQ_DEALER);
                zsocket_destroy(ctx, a);
                if (i % 2)
                    zsocket_destroy(ctx, b);  // the others stay for zctx_destroy
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(finishes_within(10000, [&] { zctx_destroy(&ctx); }));
}

TEST(CompatContext, SocketDestroyTouchesOnlyItsOwnSockets)
{
    zctx_t *a = zctx_new();
    zctx_t *b = zctx_new();
    void *socket = zsocket_new(a, ZMQ_PAIR);
    zsocket_destroy(b, socket);
    EXPECT_EQ(zsocket_type(socket), ZMQ_PAIR) << "closed by a context that does not own it";
    zsocket_destroy(a, socket);
    zsocket_destroy(a, socket);  // a second destroy finds nothing to close
    zsocket_destroy(a, nullptr);
    EXPECT_TRUE(finishes_within(5000, [&] { zctx_destroy(&a); zctx_destroy(&b); }));
}

TEST(CompatContext, ShadowDoesNotEndTheContext)
{
    zctx_t *ctx = zctx_new();
    zctx_t *shadow = zctx_shadow(ctx);
    ASSERT_NE(shadow, nullptr);
    EXPECT_NE(shadow, ctx);
    EXPECT_EQ(zctx_underlying(shadow), zctx_underlying(ctx));
    void *left_open = zsocket_new(shadow, ZMQ_PAIR);
    ASSERT_NE(left_open, nullptr);
    zctx_destroy(&shadow);
    EXPECT_EQ(shadow, nullptr);

    void *a, *b;
    ASSERT_NO_FATAL_FAILURE(inproc_pair(ctx, "inproc://compat-shadow", &a, &b));
    ASSERT_EQ(zmq_send(b, "alive", 5, 0), 5);
    EXPECT_EQ(recv_text(a), "alive");
    zctx_destroy(&ctx);
}

// The handlers run in a child process, so the test runner keeps its own.
TEST(CompatContext, InterruptSignalsSetTheFlagForGood)
{
    for (int signum : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signum));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (zctx_interrupted)
                _exit(10);
            zctx_t *ctx = zctx_new();
            if (!ctx)
                _exit(11);
            raise(signum);
            if (!zctx_interrupted)
                _exit(12);
            zctx_destroy(&ctx);
            ctx = zctx_new();
            zctx_destroy(&ctx);
            _exit(zctx_interrupted ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "the signal was not caught";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// ---------------------------------------------------------------- endpoints

TEST(CompatSocket, BindReturnsThePort)
{
    HeldPort held;
    int port = held.port;
    struct Case {
        std::string endpoint;
        int expect;  // -2: any TCP port, as libzmq reports it
    } cases[] = {
        {"tcp://127.0.0.1:*", -2},
        {"tcp://*:0", -2},
        {"tcp://*:*", -2},
        {"tcp://127.0.0.1:" + std::to_string(port), port},
        {"inproc://compat-bind", 0},
        {"tcp://127.0.0.1:" + std::to_string(port), -1},  // taken by the case above
        {"inproc://compat-bind", -1},
        {"nonsense", -1},
        {"tcp://127.0.0.1:notaport", -1},
    };
    zctx_t *ctx = zctx_new();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        void *socket = zsocket_new(ctx, ZMQ_PULL);
        if (c.expect == port)
            held.release();
        int rc = zsocket_bind(socket, "%s", c.endpoint.c_str());
        if (c.expect == -2) {
            EXPECT_GT(rc, 0);
            std::string last = last_endpoint(socket);
            EXPECT_EQ(last.substr(last.rfind(':') + 1), std::to_string(rc));
        } else {
            EXPECT_EQ(rc, c.expect);
        }
    }
    zctx_destroy(&ctx);
}

TEST(CompatSocket, ConnectAndDisconnectResults)
{
    zctx_t *ctx = zctx_new();
    void *socket = zsocket_new(ctx, ZMQ_PUSH);
    HeldPort held;
    EXPECT_EQ(zsocket_connect(socket, "tcp://127.0.0.1:%d", held.port), 0);
    EXPECT_EQ(zsocket_connect(socket, "inproc://compat-%s", "later"), 0);
    EXPECT_EQ(zsocket_connect(socket, "nonsense"), -1);
    EXPECT_EQ(zsocket_connect(socket, "tcp://127.0.0.1"), -1);
    EXPECT_EQ(zsocket_disconnect(socket, "inproc://compat-later"), 0);
    EXPECT_EQ(zsocket_disconnect(socket, "inproc://compat-later"), -1);
    EXPECT_EQ(zsocket_disconnect(socket, "inproc://compat-never"), -1);
    zctx_destroy(&ctx);
}

TEST(CompatSocket, SubscribeAndUnsubscribe)
{
    zctx_t *ctx = zctx_new();
    void *pub = zsocket_new(ctx, ZMQ_PUB);
    void *sub = zsocket_new(ctx, ZMQ_SUB);
    ASSERT_EQ(zsocket_bind(pub, "inproc://compat-sub"), 0);
    ASSERT_EQ(zsocket_connect(sub, "inproc://compat-sub"), 0);
    zsocket_set_subscribe(sub, "a");
    // The subscription reaches the publisher asynchronously.
    std::string got;
    ASSERT_TRUE(eventually(3000, [&] {
        zmq_send(pub, "b-1", 3, 0);
        zmq_send(pub, "a-1", 3, 0);
        got = recv_text(sub, 20);
        return got != "<none>";
    }));
    EXPECT_EQ(got, "a-1");

    zsocket_set_unsubscribe(sub, "a");
    zsocket_set_subscribe(sub, "c");
    ASSERT_TRUE(eventually(3000, [&] {
        zmq_send(pub, "c-1", 3, 0);
        return recv_text(sub, 20) == "c-1";
    }));
    while (recv_text(sub, 50) != "<none>")
        ;
    zmq_send(pub, "a-3", 3, 0);
    zmq_send(pub, "c-2", 3, 0);
    EXPECT_EQ(recv_text(sub), "c-2");
    zctx_destroy(&ctx);
}

// ---------------------------------------------------------------- threads

struct EchoSeen {
    const char *args = nullptr;
    zctx_t *ctx = nullptr;
    void *underlying = nullptr;
};

TEST(CompatFork, BodyGetsArgsShadowAndPipe)
{
    static EchoSeen seen;
    static const char reply[] = "pong";
    zctx_t *ctx = zctx_new();
    void *pipe = zthread_fork(
        ctx,
        [](void *args, zctx_t *shadow, void *child) {
            seen.args = (const char *) args;
            seen.ctx = shadow;
            seen.underlying = zctx_underlying(shadow);
            if (recv_text(child) == "ping")
                zmq_send(child, seen.args, strlen(seen.args), 0);
        },
        (void *) reply);
    ASSERT_NE(pipe, nullptr);
    char expected[64];
    snprintf(expected, sizeof expected, "inproc://zctx-pipe-%p", pipe);
    EXPECT_EQ(last_endpoint(pipe), expected);
    EXPECT_EQ(zsocket_type(pipe), ZMQ_PAIR);

    ASSERT_EQ(zmq_send(pipe, "ping", 4, 0), 4);
    EXPECT_EQ(recv_text(pipe), "pong");
    EXPECT_EQ(seen.args, reply);
    EXPECT_NE(seen.ctx, ctx);
    EXPECT_EQ(seen.underlying, zctx_underlying(ctx));
    EXPECT_TRUE(finishes_within(5000, [&] { zctx_destroy(&ctx); }));
}

// The thread's sockets go with linger 0 even when the parent lingers long:
// the parent's end must not wait for the thread's queued messages.
TEST(CompatFork, ThreadSocketsLeftOpenCloseWithoutLinger)
{
    static DeafListener deaf;
    ASSERT_GT(deaf.port, 0);
    zctx_t *ctx = zctx_new();
    zctx_set_linger(ctx, 60000);
    void *pipe = zthread_fork(
        ctx,
        [](void *, zctx_t *shadow, void *child) {
            void *push = zsocket_new(shadow, ZMQ_PUSH);
            zsocket_connect(push, "tcp://127.0.0.1:%d", deaf.port);
            zmq_send(push, "queued", 6, 0);
            zmq_send(child, "left", 4, 0);
        },
        nullptr);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(recv_text(pipe), "left");
    zsocket_destroy(ctx, pipe);  // nothing of ours is left to linger for
    EXPECT_TRUE(finishes_within(10000, [&] { zctx_destroy(&ctx); }));
}

// Ending the main context while the thread is blocked: its call returns
// ETERM, the body returns, its sockets close and the end completes.
TEST(CompatFork, DestroyEndsABlockedThread)
{
    static std::atomic<int> seen_errno{0};
    zctx_t *ctx = zctx_new();
    zctx_set_linger(ctx, 2000);
    void *pipe = zthread_fork(
        ctx,
        [](void *, zctx_t *shadow, void *child) {
            void *pull = zsocket_new(shadow, ZMQ_PULL);
            zsocket_bind(pull, "inproc://compat-blocked");
            zmq_send(child, "ready", 5, 0);
            char buf[8];
            if (zmq_recv(pull, buf, sizeof buf, 0) == -1)
                seen_errno = zmq_errno();
        },
        nullptr);
    ASSERT_NE(pipe, nullptr);
    ASSERT_EQ(recv_text(pipe), "ready");
    EXPECT_TRUE(finishes_within(10000, [&] { zctx_destroy(&ctx); }));
    EXPECT_EQ(seen_errno.load(), ETERM);
}

// ---------------------------------------------------------------- hash walk

struct Walk {
    zhash_t *hash;
    std::map<std::string, int> offered;
    int stop_at = 0;            // call number that returns non-zero, 0: never
    bool delete_given = false;
    bool delete_others = false;
};

int walk_cb(const char *key, void *item, void *arg)
{
    Walk *walk = (Walk *) arg;
    if (walk->delete_given)
        zhash_delete(walk->hash, key);
    if (walk->delete_others) {
        zlist_t *keys = zhash_keys(walk->hash);
        for (char *k = (char *) zlist_first(keys); k; k = (char *) zlist_next(keys))
            if (strcmp(k, key) != 0)
                zhash_delete(walk->hash, k);
        zlist_destroy(&keys);
    }
    int calls = 0;
    for (auto &entry : walk->offered)
        calls += entry.second;
    walk->offered[key]++;  // key still readable after its entry went
    return walk->stop_at && calls + 1 == walk->stop_at ? 42 : 0;
}

zhash_t *hash_of(int n)
{
    zhash_t *hash = zhash_new();
    for (int i = 0; i < n; i++) {
        std::string key = "key-" + std::to_string(i);
        zhash_insert(hash, key.c_str(), strdup(key.c_str()));
        zhash_freefn(hash, key.c_str(), free);
    }
    return hash;
}

TEST(CompatHash, ForeachOffersEveryEntryOnce)
{
    struct Case {
        const char *name;
        int entries;
        bool delete_given;
        size_t left;
    } cases[] = {
        {"plain walk", 50, false, 50},
        {"callback deletes the entry it is given", 50, true, 0},
        {"empty table", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Walk walk;
        walk.hash = hash_of(c.entries);
        walk.delete_given = c.delete_given;
        EXPECT_EQ(zhash_foreach(walk.hash, walk_cb, &walk), 0);
        EXPECT_EQ(walk.offered.size(), (size_t) c.entries);
        for (auto &entry : walk.offered)
            EXPECT_EQ(entry.second, 1) << entry.first;
        EXPECT_EQ(zhash_size(walk.hash), c.left);
        zhash_destroy(&walk.hash);
    }
    EXPECT_EQ(zhash_foreach(nullptr, walk_cb, nullptr), 0);
}

TEST(CompatHash, ForeachSkipsEntriesDeletedBeforeTheirTurn)
{
    Walk walk;
    walk.hash = hash_of(20);
    walk.delete_others = true;
    EXPECT_EQ(zhash_foreach(walk.hash, walk_cb, &walk), 0);
    EXPECT_EQ(walk.offered.size(), 1u);
    EXPECT_EQ(zhash_size(walk.hash), 1u);
    zhash_destroy(&walk.hash);
}

TEST(CompatHash, ForeachStopsAtTheFirstNonZeroResult)
{
    Walk walk;
    walk.hash = hash_of(10);
    walk.stop_at = 3;
    EXPECT_EQ(zhash_foreach(walk.hash, walk_cb, &walk), 42);
    EXPECT_EQ(walk.offered.size(), 3u);
    zhash_destroy(&walk.hash);
}

// ---------------------------------------------------------------- zero copy

struct Release {
    std::atomic<int> left{0};   // buffers not yet released
    std::atomic<int> calls{0};  // calls of the release function
    std::atomic<bool> off_caller{false};
    pthread_t caller = pthread_self();
};

void release_fn(void *data, void *arg)
{
    Release *r = (Release *) arg;
    if (!pthread_equal(pthread_self(), r->caller))
        r->off_caller = true;
    free(data);  // a second release of the same buffer trips the sanitizer
    r->calls++;
    r->left--;
}

// A heap buffer of n bytes with a recognisable pattern.
void *buffer(size_t n)
{
    unsigned char *data = (unsigned char *) malloc(n);
    for (size_t i = 0; i < n; i++)
        data[i] = (unsigned char) (i * 7 + 1);
    return data;
}

zmsg_t *head_frames()
{
    zmsg_t *msg = zmsg_new();
    zmsg_addstr(msg, "GET-OK");
    zmsg_addstr(msg, "");
    zmsg_addstr(msg, "12345");
    return msg;
}

TEST(CompatZeroCopy, InprocHandsOverTheBufferItself)
{
    zctx_t *ctx = zctx_new();
    void *a, *b;
    ASSERT_NO_FATAL_FAILURE(inproc_pair(ctx, "inproc://compat-zc", &a, &b));

    Release r;
    r.left = 1;
    void *data = buffer(100);
    zmsg_t *msg = head_frames();
    ASSERT_EQ(zmsg_send_zero_copy(&msg, a, data, 100, release_fn, &r), 0);
    EXPECT_EQ(msg, nullptr);

    const char *heads[] = {"GET-OK", "", "12345"};
    for (const char *head : heads) {
        SCOPED_TRACE(head);
        zmq_msg_t part;
        zmq_msg_init(&part);
        ASSERT_GE(zmq_msg_recv(&part, b, 0), 0);
        EXPECT_EQ(std::string((char *) zmq_msg_data(&part), zmq_msg_size(&part)), head);
        EXPECT_TRUE(zmq_msg_more(&part));
        zmq_msg_close(&part);
    }
    zmq_msg_t last;
    zmq_msg_init(&last);
    ASSERT_EQ(zmq_msg_recv(&last, b, 0), 100);
    EXPECT_EQ(zmq_msg_data(&last), data) << "the frame was copied";
    EXPECT_FALSE(zmq_msg_more(&last));
    EXPECT_EQ(r.calls.load(), 0) << "released while the receiver still holds it";
    zmq_msg_close(&last);
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(r.left.load(), 0);
    zctx_destroy(&ctx);
    EXPECT_EQ(r.calls.load(), 1);
}

TEST(CompatZeroCopy, TcpReleasesOnTheIoThreadOnceSent)
{
    zctx_t *ctx = zctx_new();
    void *pull = zsocket_new(ctx, ZMQ_PULL);
    void *push = zsocket_new(ctx, ZMQ_PUSH);
    int port = zsocket_bind(pull, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    ASSERT_EQ(zsocket_connect(push, "tcp://127.0.0.1:%d", port), 0);

    const int count = 20;
    const size_t size = 256 * 1024;
    Release r;
    r.left = count;
    for (int i = 0; i < count; i++) {
        zmsg_t *msg = head_frames();
        ASSERT_EQ(zmsg_send_zero_copy(&msg, push, buffer(size), size, release_fn, &r), 0);
    }
    void *expected = buffer(size);
    for (int i = 0; i < count; i++) {
        zmsg_t *got = zmsg_recv(pull);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(zmsg_size(got), 4u);
        char *word = zmsg_popstr(got);
        EXPECT_STREQ(word, "GET-OK");
        free(word);
        zframe_t *chunk = zmsg_last(got);
        ASSERT_EQ(zframe_size(chunk), size);
        EXPECT_EQ(memcmp(zframe_data(chunk), expected, size), 0);
        zmsg_destroy(&got);
    }
    free(expected);
    EXPECT_TRUE(eventually(5000, [&] { return r.left == 0; }));
    EXPECT_EQ(r.calls.load(), count);
    EXPECT_TRUE(r.off_caller) << "released on the sending thread";
    zctx_destroy(&ctx);
    EXPECT_EQ(r.calls.load(), count);
}

// Frames that never leave are released when their socket closes (linger 0)
// and the context ends, once each.
TEST(CompatZeroCopy, DroppedFramesAreReleasedOnce)
{
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "inproc");
        DeafListener deaf;
        zctx_t *ctx = zctx_new();
        void *sender = zsocket_new(ctx, tcp ? ZMQ_PUSH : ZMQ_PAIR);
        void *peer = nullptr;
        if (tcp) {
            ASSERT_EQ(zsocket_connect(sender, "tcp://127.0.0.1:%d", deaf.port), 0);
        } else {
            zsocket_destroy(ctx, sender);
            ASSERT_NO_FATAL_FAILURE(inproc_pair(ctx, "inproc://compat-drop", &peer, &sender));
        }
        const int count = 5;
        Release r;
        r.left = count;
        for (int i = 0; i < count; i++) {
            zmsg_t *msg = head_frames();
            ASSERT_EQ(zmsg_send_zero_copy(&msg, sender, buffer(4096), 4096, release_fn, &r), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(r.left.load(), count) << "released before anyone read or dropped them";
        zsocket_destroy(ctx, sender);
        zsocket_destroy(ctx, peer);
        zctx_destroy(&ctx);
        EXPECT_EQ(r.left.load(), 0);
        EXPECT_EQ(r.calls.load(), count);
    }
}

TEST(CompatZeroCopy, EmptyFrameNeverCallsTheReleaseFunction)
{
    zctx_t *ctx = zctx_new();
    void *a, *b;
    ASSERT_NO_FATAL_FAILURE(inproc_pair(ctx, "inproc://compat-empty", &a, &b));
    Release r;
    char stack_byte = 'x';
    zmsg_t *msg = head_frames();
    ASSERT_EQ(zmsg_send_zero_copy(&msg, a, &stack_byte, 0, release_fn, &r), 0);
    EXPECT_EQ(msg, nullptr);
    zmsg_t *got = zmsg_recv(b);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(zmsg_size(got), 4u);
    EXPECT_EQ(zframe_size(zmsg_last(got)), 0u);
    zmsg_destroy(&got);

    // Without leading frames the data frame goes alone.
    ASSERT_EQ(zmsg_send_zero_copy(nullptr, a, &stack_byte, 0, release_fn, &r), 0);
    got = zmsg_recv(b);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(zmsg_size(got), 1u);
    zmsg_destroy(&got);
    zctx_destroy(&ctx);
    EXPECT_EQ(r.calls.load(), 0);
}

// A send that fails still releases the buffer, at once and on the caller.
TEST(CompatZeroCopy, FailedSendReleasesAtOnce)
{
    zctx_t *ctx = zctx_new();
    void *sub = zsocket_new(ctx, ZMQ_SUB);  // cannot send
    struct Case {
        const char *name;
        void *socket;
        bool with_head;
    } cases[] = {
        {"socket that cannot send, with head frames", sub, true},
        {"socket that cannot send, data alone", sub, false},
        {"no socket", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Release r;
        r.left = 1;
        zmsg_t *msg = c.with_head ? head_frames() : nullptr;
        EXPECT_EQ(zmsg_send_zero_copy(&msg, c.socket, buffer(64), 64, release_fn, &r), -1);
        EXPECT_EQ(msg, nullptr);
        EXPECT_EQ(r.calls.load(), 1);
        EXPECT_FALSE(r.off_caller);
    }
    zctx_destroy(&ctx);
}

}  // namespace

namespace {

//  A send that fails must not leave the message with the caller, as
//  CZMQ 1.x promised; one that succeeds delivers every frame.
TEST(CompatSend, MessageIsReleasedWhetherSentOrNot)
{
    zctx_t *ctx = zctx_new();
    void *push = zsocket_new(ctx, ZMQ_PUSH);    // no peer: nothing can go out
    int no_wait = 0;
    zmq_setsockopt(push, ZMQ_SNDTIMEO, &no_wait, sizeof no_wait);
    void *sub = zsocket_new(ctx, ZMQ_SUB);      // cannot send at all
    void *reader = zsocket_new(ctx, ZMQ_PAIR);
    ASSERT_EQ(zsocket_bind(reader, "inproc://compat-send"), 0);
    void *writer = zsocket_new(ctx, ZMQ_PAIR);
    ASSERT_EQ(zsocket_connect(writer, "inproc://compat-send"), 0);

    struct Case {
        const char *name;
        void *socket;
        int rc;
    } cases[] = {
        {"queue full", push, -1},
        {"socket that cannot send", sub, -1},
        {"no socket", nullptr, -1},
        {"sent", writer, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zmsg_t *msg = zmsg_new();
        zmsg_addstr(msg, "one");
        zmsg_addstr(msg, "two");
        EXPECT_EQ(zmsg_send(&msg, c.socket), c.rc);
        EXPECT_EQ(msg, nullptr);
    }
    zmsg_t *got = zmsg_recv(reader);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(zmsg_size(got), 2u);
    zmsg_destroy(&got);
    zmsg_t *none = nullptr;
    EXPECT_EQ(zmsg_send(&none, writer), 0);     // nothing to send
    zctx_destroy(&ctx);
}

std::atomic<int> g_caught(0);

void count_signal(int)
{
    g_caught++;
}

//  A signal that some handler of the process catches (the JVM's SIGPIPE),
//  landing while a send waits for room in a full queue, cuts the wait
//  short; the message must still go out once there is room, in its turn.
TEST(CompatSend, CaughtSignalDoesNotDropTheMessage)
{
    struct sigaction action, saved;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;               // as the JVM installs it: a poll still fails
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    g_caught = 0;
    zctx_t *ctx = zctx_new();
    zctx_set_hwm(ctx, 1);                       // the pipe holds two messages
    void *reader, *writer;
    inproc_pair(ctx, "inproc://compat-send-signal", &reader, &writer);
    int wait = 3000;
    zmq_setsockopt(writer, ZMQ_SNDTIMEO, &wait, sizeof wait);

    const int count = 4;
    std::vector<int> results(count, 99);
    std::atomic<int> sent(0);
    std::atomic<pid_t> tid(0);
    std::thread sender([&] {
        tid = (pid_t) syscall(SYS_gettid);
        for (int i = 0; i < count; i++) {
            zmsg_t *msg = zmsg_new();
            zmsg_addstrf(msg, "%d", i);
            results[i] = zmsg_send(&msg, writer);
            sent++;
        }
    });
    //  The signal lands once the third send waits in its poll.
    EXPECT_TRUE(eventually(5000, [&] { return sent == 2 && waits_in_poll(tid); }))
        << sent.load() << " sent";
    pthread_kill(sender.native_handle(), SIGUSR1);
    EXPECT_TRUE(eventually(5000, [] { return g_caught > 0; }));
    std::vector<std::string> got;
    for (std::string text; (text = recv_text(reader, 1000)) != "<none>";)
        got.push_back(text);
    sender.join();
    EXPECT_EQ(g_caught.load(), 1);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
    EXPECT_EQ(results, std::vector<int>(count, 0));
    zctx_destroy(&ctx);
    sigaction(SIGUSR1, &saved, NULL);
}

}  // namespace
