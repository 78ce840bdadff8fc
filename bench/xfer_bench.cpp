// Transfer engine throughput against a plain TCP copy of the same file.
//
// One file of random bytes is fetched from a sharing engine by a fetching
// engine over loopback, at the default chunk length and at 4 MiB, each
// side in a process of its own (so that the memory figures are per side);
// then the same file is copied over a plain TCP connection into a file by
// a small sender and receiver of our own. Prints MB/s (10^6 bytes per
// second) for each, the ratios, and the growth of anonymous memory
// (RssAnon) on each side during the transfer. The three runs take turns
// --repeat times (3 by default); the best rate and the largest growth of
// each are printed, which keeps a busy machine from deciding the ratios.
//
//   xfer_bench [--mib N] [--dir DIR] [--repeat N] [--only default|4mib|tcp]
//   (default: 1024 MiB under /tmp, all three runs; --only is for profiling)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_harness.h"

namespace {

using clk = std::chrono::steady_clock;

// Reads the first word of each status line and skips the rest until the key matches. The kernel
// gives the value in KiB; -1 means that the field was not found.
long rss_anon_kib() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "RssAnon:") {
            long kib = 0;
            in >> kib;
            return kib;
        }
        in.ignore(4096, '\n');
    }
    return -1;
}

//  Samples RssAnon every 5 ms from start() to stop(); growth() is the peak
//  less the value at start().
class AnonSampler {
  public:
    // The base is read before the thread exists, so the first sample already has a value to
    // compare with. Each start() needs a stop() before the object is destroyed, since destroying a
    // joinable std::thread ends the process.
    void start() {
        base_ = peak_ = rss_anon_kib();
        run_ = true;
        thread_ = std::thread([this] {
            while (run_) {
                long now = rss_anon_kib();
                if (now > peak_)
                    peak_ = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // May wait for about one sampling interval until the thread sees the flag, so callers read
    // their clock before calling it. After the join, one last sample catches growth since the
    // thread's final look.
    long stop() {
        run_ = false;
        thread_.join();
        long now = rss_anon_kib();
        if (now > peak_)
            peak_ = now;
        return peak_ - base_;
    }

  private:
    std::atomic<bool> run_{false};
    std::atomic<long> peak_{0};
    long base_ = 0;
    std::thread thread_;
};

// Goes on after short writes, which pipes and sockets may produce, until all len bytes are out;
// false means that a write failed or made no progress.
bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe: the sharer sends
// two lines on the same one. At end of file it returns what came so far, so a child that died
// without writing gives an empty string.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
    return line;
}

// True for success and for both kinds of failure, so that a failed fetch ends the wait at once.
// engine_run uses it both as the fetcher's filter and as the condition to wait for.
bool finish_event(const eh::Event &ev) {
    return ev.word() == "DONE" || ev.word() == "FAILED" || ev.word() == "TIME_OUT";
}

//  The sharing side: shares the file, tells the parent "port hash size",
//  serves until the parent writes a byte, then answers its anon growth.
int sharer_child(const std::string &path, int to_parent, int from_parent) {
    eh::Engine sharer;
    if (!sharer.ok())
        return 1;
    sharer.set_keep([](const eh::Event &ev) { return ev.word() == "SHARED"; });
    sharer.send(eh::share_cmd(path, "bench"));
    auto shared = sharer.wait_for("SHARED", 300000);
    if (!shared)
        return 2;
    // Sampling starts once the file is shared, so the memory used for sharing it is part of the
    // base and not of the growth.
    AnonSampler anon;
    anon.start();
    std::string line = sharer.port_text() + " " + (*shared)[6] + " " + (*shared)[7] + "\n";
    write_all(to_parent, line.data(), line.size());
    while (true) {
        eh::pump(20);
        // A zero time-out only asks whether the parent has written, and the loop goes back to
        // serving. A closed pipe also makes poll return, so the child does not outlive a parent
        // that died.
        struct pollfd p = {from_parent, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            break;
    }
    long growth = anon.stop();
    line = std::to_string(growth) + "\n";
    write_all(to_parent, line.data(), line.size());
    return sharer.halt() ? 0 : 3;
}

// ok starts false, so a run that returns early counts as failed. The fetcher and sharer fields
// hold the receiver and sender figures in the plain TCP run.
struct Figures {
    double mbps = 0;
    long fetcher_kib = 0, sharer_kib = 0;
    bool ok = false;
};

// Forks the sharer, reads its port, hash and size from one pipe, fetches the file in this process
// and then asks over the other pipe for the sharer's memory growth. An empty chunk means the
// default length.
Figures engine_run(const std::string &path, uint64_t size, const std::string &chunk, const std::string &tmp_dir) {
    Figures f;
    int up[2], down[2];
    if (pipe(up) || pipe(down))
        return f;
    // Empties the stdio buffers first, so the child does not inherit pending output that could be
    // printed twice.
    fflush(nullptr);
    // The fork comes before the fetcher and the sampler are made, because only the forking thread
    // goes on in the child.
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        // The child must drop its own copy of the write end, or it would never see the pipe close
        // when the parent goes away.
        close(down[1]);
        _exit(sharer_child(path, up[1], down[0]));
    }
    // Likewise, read_line sees the end of the pipe after the child's death only if the parent
    // holds no write end.
    close(up[1]);
    close(down[0]);
    std::string port, hash, size_text;
    {
        std::string line = read_line(up[0]);
        // Splits at the first and the last space: "5555 abc 1048576" gives a = 4 and b = 8, hence
        // port "5555", hash "abc" and size "1048576". A line with fewer than two spaces leaves
        // port empty and the fetch is skipped.
        size_t a = line.find(' '), b = line.rfind(' ');
        if (a != std::string::npos && b != a) {
            port = line.substr(0, a);
            hash = line.substr(a + 1, b - a - 1);
            size_text = line.substr(b + 1);
        }
    }
    if (!port.empty()) {
        eh::Engine fetcher(tmp_dir);
        fetcher.set_keep(finish_event);
        eh::FileCmd cmd;
        cmd.xid = "bench";
        cmd.path = path;
        cmd.hash = hash;
        cmd.size = size_text;
        cmd.port = port;
        // Without a chunk length, the three fields keep the values FileCmd starts with.
        if (!chunk.empty()) {
            cmd.timeout = "0";
            cmd.retries = "-1";
            cmd.chunk = chunk;
        }
        AnonSampler anon;
        anon.start();
        auto t0 = clk::now();
        fetcher.send(cmd.frames());
        auto end = fetcher.wait_for(finish_event, 600000);
        // Taken before the sampler is stopped and before the checksum below, so neither counts as
        // transfer time.
        double secs = std::chrono::duration<double>(clk::now() - t0).count();
        f.fetcher_kib = anon.stop();
        if (end && end->word() == "DONE") {
            f.mbps = static_cast<double>(size) / secs / 1e6;
            auto crc = eh::crc_of_file((*end)[3]);
            // A DONE event is not enough: the fetched file's checksum must also match the hash the
            // sharer announced.
            f.ok = crc && eh::hash_text(*crc) == hash;
            // Each run removes its copy, because main's rmdir works only on an empty directory.
            unlink((*end)[3].c_str());
        }
        fetcher.halt();
    }
    // The byte ends the sharer's loop, and its answer is the second line on the same pipe.
    if (write(down[1], "x", 1) == 1)
        f.sharer_kib = atol(read_line(up[0]).c_str());
    close(up[0]);
    close(down[1]);
    int status = 0;
    // Reaps the child, so this sharer has ended before the next run is timed.
    waitpid(pid, &status, 0);
    return f;
}

//  The baseline: the file over one loopback TCP connection into a file,
//  read in blocks and written through stdio like the engine's chunks.
Figures tcp_run(const std::string &path, uint64_t size, const std::string &out_path) {
    // Port 0 in the zeroed address lets the kernel choose a free port. getsockname writes it back
    // into a, and the child inherits that copy and connects to it.
    Figures f;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(ls, 1) ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen))
        return f;
    int up[2];
    if (pipe(up))
        return f;
    // The socket already listens at this point, so the child may connect before the parent reaches
    // accept.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ls);
        close(up[0]);
        AnonSampler anon;
        anon.start();
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a))
            _exit(1);
        FILE *in = fopen(path.c_str(), "rb");
        std::vector<char> buf(1 << 20);
        size_t n;
        while (in && (n = fread(buf.data(), 1, buf.size(), in)) > 0)
            if (!write_all(s, buf.data(), n))
                _exit(2);
        // Closing the socket is what tells the receiver that the file is complete; its read then
        // returns 0.
        close(s);
        std::string line = std::to_string(anon.stop()) + "\n";
        write_all(up[1], line.data(), line.size());
        _exit(0);
    }
    close(up[1]);
    AnonSampler anon;
    anon.start();
    // Started before accept, so the connection setup is part of the measured time.
    auto t0 = clk::now();
    int s = accept(ls, nullptr, nullptr);
    FILE *out = fopen(out_path.c_str(), "w+");
    std::vector<char> buf(256 << 10);
    uint64_t total = 0;
    ssize_t n;
    while (out && (n = read(s, buf.data(), buf.size())) > 0) {
        if (fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n))
            break;
        total += static_cast<uint64_t>(n);
    }
    if (out)
        fflush(out);
    double secs = std::chrono::duration<double>(clk::now() - t0).count();
    f.fetcher_kib = anon.stop();
    if (out)
        fclose(out);
    close(s);
    close(ls);
    f.sharer_kib = atol(read_line(up[0]).c_str());
    close(up[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    f.ok = total == size && eh::crc_of_file(out_path) == eh::crc_of_file(path);
    // Uses the bytes that really arrived, so a copy cut short does not get the rate of a full one.
    f.mbps = static_cast<double>(total) / secs / 1e6;
    unlink(out_path.c_str());
    return f;
}

void usage() {
    fprintf(stderr, "usage: xfer_bench [--mib N] [--dir DIR] [--repeat N] [--only default|4mib|tcp]\n"
                    "  fetches an N MiB file (default 1024) of random bytes between two engines\n"
                    "  over loopback at the default chunk length and at 4 MiB, copies it over\n"
                    "  plain TCP, and prints MB/s, ratios and anonymous memory growth (KiB);\n"
                    "  best of --repeat turns (default 3); --only runs one of the three\n");
}

}  // namespace

// Makes one source file in a fresh directory, runs the wanted transfers in turn and prints the
// merged figures. The exit code is 0 only if the content was right in every turn of every run
// made, 1 on failure and 2 for bad usage.
int main(int argc, char **argv) {
    uint64_t mib = 1024;
    int repeat = 3;
    std::string dir = "/tmp", only;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--mib" && i + 1 < argc)
            mib = strtoull(argv[++i], nullptr, 10);
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--repeat" && i + 1 < argc && atoi(argv[i + 1]) > 0)
            repeat = atoi(argv[++i]);
        else if (arg == "--only" && i + 1 < argc && (only = argv[i + 1], only == "default" || only == "4mib" || only == "tcp"))
            i++;
        else {
            usage();
            return 2;
        }
    }
    // 4095 MiB is 4293918720 bytes, just below 2^32, while 4096 MiB would be exactly 2^32. Text
    // that is not a number parses as 0 and is refused here too.
    if (mib == 0 || mib >= 4096) {
        fprintf(stderr, "xfer_bench: --mib must be 1..4095 (sizes are 32-bit)\n");
        return 2;
    }
    std::string work = dir + "/xfer-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so work holds the real directory name
    // afterwards.
    if (!mkdtemp(&work[0])) {
        perror("mkdtemp");
        return 1;
    }
    const uint64_t size = mib << 20;
    const std::string src = work + "/source.bin";
    eh::make_random_file(src, size, 42);

    auto wanted = [&](const char *name) { return only.empty() || only == name; };
    Figures def, big, tcp;
    // keep_best combines ok with a logical and, so it has to start true; one bad turn then marks
    // the whole run as failed.
    def.ok = big.ok = tcp.ok = true;
    auto keep_best = [](Figures &best, const Figures &now) {
        // Rates of 900, 1100 and 1000 keep 1100. The memory figures keep their maximum too, which
        // there is the worst case, and each may come from a different turn.
        best.mbps = std::max(best.mbps, now.mbps);
        best.fetcher_kib = std::max(best.fetcher_kib, now.fetcher_kib);
        best.sharer_kib = std::max(best.sharer_kib, now.sharer_kib);
        best.ok = best.ok && now.ok;
    };
    for (int turn = 0; turn < repeat; turn++) {
        if (wanted("default"))
            keep_best(def, engine_run(src, size, "", work));
        if (wanted("4mib"))
            keep_best(big, engine_run(src, size, "4194304", work));
        if (wanted("tcp"))
            keep_best(tcp, tcp_run(src, size, work + "/tcp.bin"));
    }
    unlink(src.c_str());
    rmdir(work.c_str());
    if (!only.empty()) {
        // Only the chosen run decides the output and the exit code; the other two still hold their
        // starting values.
        const Figures &f = only == "default" ? def : only == "4mib" ? big : tcp;
        printf("%s_MBps %.1f\n%s_receiver_anon_growth_KiB %ld\n%s_sender_anon_growth_KiB %ld\n%s_content_ok %d\n",
               only.c_str(), f.mbps, only.c_str(), f.fetcher_kib, only.c_str(), f.sharer_kib, only.c_str(),
               f.ok ? 1 : 0);
        return f.ok ? 0 : 1;
    }

    printf("file_bytes %llu\n", static_cast<unsigned long long>(size));
    printf("turns %d\n", repeat);
    printf("engine_default_chunk_MBps %.1f\n", def.mbps);
    printf("engine_4MiB_chunk_MBps %.1f\n", big.mbps);
    printf("plain_tcp_MBps %.1f\n", tcp.mbps);
    // Above 1 means that the engine was faster: 800 against 1000 MB/s prints 0.800. If no TCP rate
    // was measured, 0 is printed instead of dividing by zero.
    printf("ratio_default_chunk_to_tcp %.3f\n", tcp.mbps > 0 ? def.mbps / tcp.mbps : 0.0);
    printf("ratio_4MiB_chunk_to_tcp %.3f\n", tcp.mbps > 0 ? big.mbps / tcp.mbps : 0.0);
    printf("engine_default_chunk_fetcher_anon_growth_KiB %ld\n", def.fetcher_kib);
    printf("engine_default_chunk_sharer_anon_growth_KiB %ld\n", def.sharer_kib);
    printf("engine_4MiB_chunk_fetcher_anon_growth_KiB %ld\n", big.fetcher_kib);
    printf("engine_4MiB_chunk_sharer_anon_growth_KiB %ld\n", big.sharer_kib);
    printf("plain_tcp_receiver_anon_growth_KiB %ld\n", tcp.fetcher_kib);
    printf("plain_tcp_sender_anon_growth_KiB %ld\n", tcp.sharer_kib);
    printf("engine_default_chunk_content_ok %d\n", def.ok ? 1 : 0);
    printf("engine_4MiB_chunk_content_ok %d\n", big.ok ? 1 : 0);
    printf("plain_tcp_content_ok %d\n", tcp.ok ? 1 : 0);
    return def.ok && big.ok && tcp.ok ? 0 : 1;
}
