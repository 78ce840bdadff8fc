// Raw libzmq PUB/SUB throughput between two hosts, the baseline for the
// node's channel messages (same sizes, same high-water marks).
//
//   zmq_thr pub <bind-endpoint> <size> <count> <hwm> [rate-per-s]
//   zmq_thr sub <connect-endpoint> <count> <hwm> <idle-timeout-ms>
//
// The publisher waits 1 s for the subscriber to connect, then sends; the
// subscriber prints "delivered <n> <msgs/s>" once count messages arrived
// or nothing came for idle-timeout-ms.
#include <zmq.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using clk = std::chrono::steady_clock;

// Returns the exit code 2 so that main can return the call directly; 1 is used for a failed bind
// or connect.
static int usage()
{
    fprintf(stderr, "usage: zmq_thr pub <bind-endpoint> <size> <count> <hwm> [rate-per-s]\n"
                    "       zmq_thr sub <connect-endpoint> <count> <hwm> <idle-timeout-ms>\n");
    return 2;
}

static int run_pub(const char *ep, size_t size, long count, int hwm, double rate)
{
    void *ctx = zmq_ctx_new();
    void *pub = zmq_socket(ctx, ZMQ_PUB);
    // libzmq applies a high-water mark only to connections made afterwards, so it must be set
    // before the bind.
    zmq_setsockopt(pub, ZMQ_SNDHWM, &hwm, sizeof hwm);
    if (zmq_bind(pub, ep) != 0) {
        fprintf(stderr, "bind %s: %s\n", ep, zmq_strerror(zmq_errno()));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<char> buf(size, 'x');
    const char topic[] = "bench";
    auto start = clk::now();
    for (long i = 0; i < count; i++) {
        if (rate > 0) {
            // Each due time is counted from start, not from the previous send, so delays do not
            // add up: at 1000 per second, message 500 is due at 0.5 s. The loop spins instead of
            // sleeping because a sleep could overshoot the short gaps.
            auto due = start + std::chrono::duration<double>(i / rate);
            while (clk::now() < due) {}
        }
        // The topic travels as a frame of its own, without the terminating NUL, and the
        // subscriber's filter matches its first 5 bytes.
        zmq_send(pub, topic, sizeof topic - 1, ZMQ_SNDMORE);
        zmq_send(pub, buf.data(), size, 0);
    }
    double secs = std::chrono::duration<double>(clk::now() - start).count();
    // Counts messages handed to libzmq. A PUB socket drops messages for a subscriber whose queue
    // is full instead of blocking, so this can exceed what the subscriber reports.
    printf("sent %ld %.0f\n", count, count / secs);
    fflush(stdout);
    // Gives queued messages a second to go out, since the linger of 0 below discards whatever is
    // left.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int linger = 0;
    zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(pub);
    zmq_ctx_term(ctx);
    return 0;
}

static int run_sub(const char *ep, long count, int hwm, int idle_ms)
{
    void *ctx = zmq_ctx_new();
    void *sub = zmq_socket(ctx, ZMQ_SUB);
    zmq_setsockopt(sub, ZMQ_RCVHWM, &hwm, sizeof hwm);
    zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "bench", 5);
    // The time-out makes the receive below fail when nothing arrives, which ends the loop. It also
    // covers the wait for the first message, so it must outlast the publisher's start and its 1 s
    // pause.
    zmq_setsockopt(sub, ZMQ_RCVTIMEO, &idle_ms, sizeof idle_ms);
    if (zmq_connect(sub, ep) != 0) {
        fprintf(stderr, "connect %s: %s\n", ep, zmq_strerror(zmq_errno()));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    long got = 0;
    clk::time_point first, last;
    while (got < count) {
        if (zmq_msg_recv(&msg, sub, 0) < 0)
            break;
        // Each message has two frames, topic and body; only the last frame counts, so got is in
        // whole messages.
        if (!zmq_msg_more(&msg)) {
            if (got == 0)
                first = clk::now();
            last = clk::now();
            got++;
        }
    }
    // The time runs from the first arrival to the last, which spans got - 1 gaps. 1001 messages
    // over 2 s give 500 per second; a single message has no span and prints 0.
    double secs = got > 1 ? std::chrono::duration<double>(last - first).count() : 0;
    printf("delivered %ld %.0f\n", got, secs > 0 ? (got - 1) / secs : 0.0);
    zmq_msg_close(&msg);
    int linger = 0;
    zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(sub);
    zmq_ctx_term(ctx);
    return 0;
}

int main(int argc, char **argv)
{
    // A seventh argument sets the pace; without it the rate is 0 and run_pub sends as fast as it
    // can.
    if (argc >= 6 && !strcmp(argv[1], "pub"))
        return run_pub(argv[2], strtoul(argv[3], 0, 10), strtol(argv[4], 0, 10), atoi(argv[5]),
                       argc > 6 ? atof(argv[6]) : 0);
    if (argc == 6 && !strcmp(argv[1], "sub"))
        return run_sub(argv[2], strtol(argv[3], 0, 10), atoi(argv[4]), atoi(argv[5]));
    return usage();
}
