// Raw libzmq round trip between two hosts, halved: the baseline for the
// node's one-way message latency.
//
//   zmq_lat echo <bind-endpoint>
//   zmq_lat ping <connect-endpoint> <size> <roundtrips>
//
// ping prints "latency_us p50 <x> p99 <y>" of the one-way time (round trip / 2).
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using clk = std::chrono::steady_clock;

// The two sides must agree on one rule: an empty message means stop. The echo side returns every
// other message unchanged, and the ping side never sends an empty one until its measurements are
// done.
int main(int argc, char **argv)
{
    void *ctx = zmq_ctx_new();
    if (argc == 3 && !strcmp(argv[1], "echo")) {
        void *s = zmq_socket(ctx, ZMQ_PAIR);
        if (zmq_bind(s, argv[2]) != 0) {
            fprintf(stderr, "bind: %s\n", zmq_strerror(zmq_errno()));
            return 1;
        }
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        while (zmq_msg_recv(&msg, s, 0) >= 0) {
            if (zmq_msg_size(&msg) == 0)
                break;
            // A successful send takes over the content and leaves msg empty but initialised, so
            // the next receive can use it again.
            zmq_msg_send(&msg, s, 0);
        }
        zmq_msg_close(&msg);
        zmq_close(s);
        zmq_ctx_term(ctx);
        return 0;
    }
    if (argc == 5 && !strcmp(argv[1], "ping")) {
        size_t size = strtoul(argv[3], 0, 10);
        int n = atoi(argv[4]);
        void *s = zmq_socket(ctx, ZMQ_PAIR);
        zmq_connect(s, argv[2]);
        // A size of 0 becomes 1 byte, because an empty message would end the echo side.
        std::vector<char> buf(size ? size : 1, 'x'), in(buf.size());
        std::vector<double> us;
        // The first 10 round trips are run but not recorded, which keeps connection setup out of
        // the figures. With n = 1000 there are 1010 trips and 1000 samples.
        for (int i = 0; i < n + 10; i++) {
            auto t0 = clk::now();
            zmq_send(s, buf.data(), buf.size(), 0);
            zmq_recv(s, in.data(), in.size(), 0);
            if (i >= 10)
                us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count() / 2);
        }
        zmq_send(s, "", 0, 0);
        std::sort(us.begin(), us.end());
        // Percentiles are picked by index from the sorted samples: of 1000, p50 is element 500 and
        // p99 is element 990.
        printf("latency_us p50 %.1f p99 %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
        // Ending the context waits for unsent messages; this gives the stop message up to 1 s to
        // leave and bounds the wait if the peer is gone.
        int linger = 1000;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(s);
        zmq_ctx_term(ctx);
        return 0;
    }
    fprintf(stderr, "usage: zmq_lat echo <bind-endpoint>\n       zmq_lat ping <connect-endpoint> <size> <roundtrips>\n");
    return 2;
}
