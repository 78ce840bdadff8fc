// A plain TCP stream of a file into a file: the baseline for file transfer
// between two hosts.
//
//   tcp_stream recv <port> <out-file>      (prints "received <bytes> <MB/s>")
//   tcp_stream send <host> <port> <file>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using clk = std::chrono::steady_clock;

// The first argument picks the side, and the argument count must match it exactly. There is no
// length header: the sender marks the end of the file by closing the connection. Exit codes are 0
// for a finished run, 1 for a reported failure and 2 for bad usage.
int main(int argc, char **argv)
{
    std::vector<char> buf(1 << 20);
    if (argc == 4 && !strcmp(argv[1], "recv")) {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets a new run bind the port while connections of the last one are still in TIME_WAIT.
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address is INADDR_ANY, so the receiver listens on every IPv4 interface.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(atoi(argv[2]));
        if (bind(ls, (sockaddr *) &a, sizeof a) || listen(ls, 1)) {
            perror("bind/listen");
            return 1;
        }
        // Printed only after listen, so a script may start the sender on seeing it: the kernel
        // queues a connection that comes before accept. The flush matters when stdout is a pipe,
        // which stdio buffers in blocks.
        printf("ready\n");
        fflush(stdout);
        int s = accept(ls, 0, 0);
        int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0600);
        long long total = 0;
        // Started after accept, so the wait for a sender does not lower the rate.
        auto t0 = clk::now();
        ssize_t n;
        while ((n = read(s, buf.data(), buf.size())) > 0) {
            if (write(out, buf.data(), n) != n) {
                perror("write");
                return 1;
            }
            total += n;
        }
        close(out);
        double secs = std::chrono::duration<double>(clk::now() - t0).count();
        printf("received %lld %.1f\n", total, total / secs / 1e6);
        return 0;
    }
    if (argc == 5 && !strcmp(argv[1], "send")) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(atoi(argv[3]));
        inet_pton(AF_INET, argv[2], &a.sin_addr);
        if (connect(s, (sockaddr *) &a, sizeof a)) {
            perror("connect");
            return 1;
        }
        int in = open(argv[4], O_RDONLY);
        ssize_t n;
        while ((n = read(in, buf.data(), buf.size())) > 0)
            for (ssize_t off = 0; off < n;) {
                // A socket may take only part of a block. With n = 1000 and a first write of 600,
                // the next one sends 400 bytes from offset 600.
                ssize_t w = write(s, buf.data() + off, n - off);
                if (w <= 0) {
                    perror("send");
                    return 1;
                }
                off += w;
            }
        close(s);
        return 0;
    }
    fprintf(stderr, "usage: tcp_stream recv <port> <out-file>\n       tcp_stream send <host> <port> <file>\n");
    return 2;
}
