/*
 * Runs a transfer engine in its own thread and lets a test talk to it over its pipe, or through
 * plain ZeroMQ sockets that play the other peer. Engines and raw sockets enter themselves in two
 * global lists; pump polls both and hands each message to its owner. wait_until repeats pump until
 * a condition holds, so waiting on one object keeps the others served as well. The lists have no
 * lock, so these objects belong to a single test thread. Around this sit helpers for files,
 * checksums, threads, child processes and captured stderr.
 */
#include "support/engine_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <ctime>

#include "torvo_util.h"
#include "xfer.h"

namespace eh {

namespace {

// Pointers that own nothing: constructors add the object and destructors remove it, or pump would
// call into a dead one.
std::vector<Engine *> g_engines;
std::vector<RawSocket *> g_raws;

// The steady clock keeps deadlines right when the wall clock is changed.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

//  One whole message, or false when none is waiting (flags ZMQ_DONTWAIT)
//  or the receive failed.
bool recv_frames(void *sock, int flags, Frames &out) {
    out.clear();
    while (true) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        // Only the first frame may find nothing waiting. ZeroMQ delivers a multipart message as a
        // whole, so the later frames are already there and flags of 0 do not stall.
        if (zmq_msg_recv(&msg, sock, out.empty() ? flags : 0) < 0) {
            zmq_msg_close(&msg);
            return !out.empty();
        }
        out.emplace_back(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        // Has to be read before the message is closed.
        bool more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
        if (!more)
            return true;
    }
}

void send_frames(void *sock, const Frames &frames) {
    for (size_t i = 0; i < frames.size(); i++) {
        // With three frames the first two carry ZMQ_SNDMORE and the third ends the message. An
        // empty list sends nothing.
        int flags = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
        zmq_send(sock, frames[i].data(), frames[i].size(), flags);
    }
}

template <typename T>
void unregister(std::vector<T *> &list, T *item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

// ------------------------------------------------------------------ pump

void pump(int ms) {
    // Engines fill the front of items and raw sockets the rest, in the order of their own vectors.
    // With two engines, item 2 is therefore raws[0]; anything added to items must keep this order.
    std::vector<zmq_pollitem_t> items;
    std::vector<Engine *> engines;
    std::vector<RawSocket *> raws;
    for (Engine *e : g_engines)
        if (e->pipe()) {
            items.push_back({e->pipe(), 0, ZMQ_POLLIN, 0});
            engines.push_back(e);
        }
    // A socket that is not being read stays out of the poll, so its messages pile up in ZeroMQ's
    // queue and the sender can run into its limits.
    for (RawSocket *r : g_raws)
        if (r->reading()) {
            items.push_back({r->socket(), 0, ZMQ_POLLIN, 0});
            raws.push_back(r);
        }
    if (items.empty()) {
        // Without this sleep, wait_until would spin at full speed when there is nothing to poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    if (zmq_poll(items.data(), static_cast<int>(items.size()), ms) <= 0)
        return;
    Frames frames;
    for (size_t i = 0; i < items.size(); i++) {
        if (!(items[i].revents & ZMQ_POLLIN))
            continue;
        // Empties the socket, so one call can deliver many messages. The moved-from frames are
        // cleared at the start of the next receive.
        while (recv_frames(items[i].socket, ZMQ_DONTWAIT, frames)) {
            if (i < engines.size())
                engines[i]->take(Event{std::move(frames)});
            else
                raws[i - engines.size()]->take(std::move(frames));
        }
    }
}

// The condition is tested before the clock, so a timeout of 0 still gets one look, and a last one
// follows the final pump.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    while (true) {
        if (pred())
            return true;
        int64_t left = deadline - now_ms();
        if (left <= 0)
            return false;
        // Slices of at most 20 ms, because a condition on files, threads or the log wakes no
        // socket. With 50 ms and no messages the pumps last about 20, 20 and 10 ms.
        pump(static_cast<int>(std::min<int64_t>(left, 20)));
    }
}

// ------------------------------------------------------------------ files

TempDir::TempDir() {
    // mkdtemp writes the name over the X's, so this must be a writable array. On failure path_
    // stays empty and the destructor removes nothing.
    char templ[] = "/tmp/xfer-test-XXXXXX";
    if (mkdtemp(templ))
        path_ = templ;
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    DIR *d = opendir(path_.c_str());
    if (!d)
        return names;
    while (struct dirent *de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    closedir(d);
    // readdir gives no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns once the clock is strictly past the file's modification time, so that a following write
// gets a different one. Gives up quietly after 1000 rounds of at least 1 ms, and returns at once
// if the file can't be examined.
void wait_past_mtime(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return;
    //  File times are taken from the coarse clock (or a finer one, never
    //  behind it).
    for (int i = 0; i < 1000; i++) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_mtim.tv_sec || (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> torvo_files(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *de = readdir(d)) {
        std::string n = de->d_name;
        // Matches anywhere in the name, so a hidden file with a leading dot is found too.
        if (n.find("torvo.") != std::string::npos)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The same seed and size always give the same bytes. The checksum is built from the blocks as they
// are written, so the file isn't read again; 0 is returned when it can't be opened.
uint32_t make_random_file(const std::string &path, size_t size, uint64_t seed) {
    std::mt19937_64 rng(seed);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<uint64_t> block(1 << 17);   // 1 MiB
    size_t left = size;
    while (left > 0) {
        for (auto &w : block)
            w = rng();
        // The block is always filled whole but only n bytes are used: 1500000 bytes go out as
        // 1048576 and then 451424.
        size_t n = std::min(left, block.size() * sizeof(uint64_t));
        fwrite(block.data(), 1, n, f);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(block.data()), static_cast<uInt>(n));
        left -= n;
    }
    fclose(f);
    return static_cast<uint32_t>(crc);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

uint32_t crc_of(const std::string &data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(data.data()), static_cast<uInt>(data.size()));
    return static_cast<uint32_t>(crc);
}

// An empty file has the checksum 0, so a file that can't be opened needs the separate empty
// result.
std::optional<uint32_t> crc_of_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return std::nullopt;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    fclose(f);
    return static_cast<uint32_t>(crc);
}

std::string hash_text(uint32_t crc) {
    char buf[32];
    // Upper-case hex without padding: 0x00ABCDEF becomes CRC32:ABCDEF.
    snprintf(buf, sizeof buf, "CRC32:%lX", static_cast<unsigned long>(crc));
    return buf;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Keeps the low 32 bits and reads them as signed: 3000000000 gives -1294967296, and 4294967296
// gives 0.
std::string signed32(uint64_t v) {
    return std::to_string(static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(v))));
}

// Linux lists each thread of the process as a directory named by its id; the dot entries are
// skipped.
std::set<int> thread_ids() {
    std::set<int> ids;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return ids;
    while (struct dirent *de = readdir(d))
        if (de->d_name[0] != '.')
            ids.insert(atoi(de->d_name));
    closedir(d);
    return ids;
}

int thread_count() { return static_cast<int>(thread_ids().size()); }

std::optional<int> run_in_child(const std::function<int()> &body, int timeout_ms) {
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    // _exit skips exit handlers and static destructors, which belong to the parent's state. It
    // doesn't flush stdio either, so the body must flush what it wants seen.
    if (pid == 0)
        _exit(body());
    int status = 0;
    bool ended = false;
    for (int64_t deadline = now_ms() + timeout_ms; !ended && now_ms() < deadline;) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
        // The blocking wait after the kill reaps the child, so no zombie is left.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::nullopt;
    }
    // Death by a signal gives the same empty result as a timeout.
    if (!WIFEXITED(status))
        return std::nullopt;
    // Only the low 8 bits of the body's result survive: 256 arrives as 0.
    return WEXITSTATUS(status);
}

// ------------------------------------------------------------------ engine

Engine::Engine(const std::string &tmp_path) {
    if (tmp_path.empty()) {
        // Held as a member, so the folder outlives the stop in the destructor's body and is
        // removed only afterwards.
        own_tmp_.emplace();
        tmp_path_ = own_tmp_->path();
    } else {
        tmp_path_ = tmp_path;
    }
    //  The core seeds the generator at every launch; so do we, or every
    //  test process would draw the same transfer ports and collide.
    static bool seeded = false;
    if (!seeded) {
        torvo_srand48(static_cast<long>(time(nullptr)) + getpid());
        seeded = true;
    }
    // Taken before the context exists, so the comparison after START yields the threads that came
    // with this engine, which stop later waits for.
    std::set<int> before = thread_ids();
    ctx_ = zctx_new();
    if (!ctx_)
        return;
    //  As the core's: HALT must still reach the engine when the context
    //  ends right after it.
    zctx_set_linger(ctx_, 2000);
    pipe_ = transfer_thread_new(ctx_);
    if (!pipe_)
        return;
    //  A dead engine must fail a test, not hang it on a full pipe.
    int timeout = 5000;
    zmq_setsockopt(pipe_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    // Must come before the wait below: pump reads only listed engines, and START would never be
    // seen.
    g_engines.push_back(this);
    // FAIL is accepted as well, so a failed launch ends the wait at once. The frame after START
    // holds the port.
    auto first = wait_for([](const Event &ev) { return ev.word() == "START" || ev.word() == "FAIL"; });
    if (!first || first->word() != "START" || first->size() < 2)
        return;
    port_ = atoi((*first)[1].c_str());
    for (int id : thread_ids())
        if (!before.count(id))
            threads_.insert(id);
    clear_history();
    send({"SET_VALUE", "TMP_PATH", tmp_path_});
}

Engine::~Engine() {
    // Stops while still listed, so messages the engine sends on its way out are still read. After
    // an earlier stop this returns at once, as the context is gone.
    stop(true);
    unregister(g_engines, this);
}

void Engine::send(const Frames &frames) {
    if (pipe_)
        send_frames(pipe_, frames);
}

void Engine::take(Event &&ev) {
    // An event the filter refuses enters neither list, so it can be neither waited for nor
    // counted.
    if (keep_ && !keep_(ev))
        return;
    // The history keeps a copy for count, while wait_for takes events out of the backlog; an event
    // already waited for is still counted.
    history_.push_back(ev);
    backlog_.push_back(std::move(ev));
}

// Looks first at events that came earlier, then at new ones. Those that don't match stay in order:
// with A, B, C waiting, asking for B leaves A and C for later calls.
std::optional<Event> Engine::wait_for(const std::function<bool(const Event &)> &pred, int timeout_ms) {
    std::optional<Event> found;
    size_t checked = 0;     // nothing is taken out before a match, so scan only what is new
    wait_until(
        [&] {
            for (; checked < backlog_.size(); checked++) {
                if (pred(backlog_[checked])) {
                    found = std::move(backlog_[checked]);
                    backlog_.erase(backlog_.begin() + static_cast<long>(checked));
                    return true;
                }
            }
            return false;
        },
        timeout_ms);
    return found;
}

std::optional<Event> Engine::wait_for(const std::string &word, int timeout_ms) {
    return wait_for([&](const Event &ev) { return ev.word() == word; }, timeout_ms);
}

std::optional<Event> Engine::wait_for(const std::string &word, const std::string &xid, int timeout_ms) {
    return wait_for([&](const Event &ev) { return ev.word() == word && ev.xid() == xid; }, timeout_ms);
}

size_t Engine::count(const std::string &word) const {
    return static_cast<size_t>(std::count_if(history_.begin(), history_.end(),
                                             [&](const Event &ev) { return ev.word() == word; }));
}

size_t Engine::count(const std::string &word, const std::string &xid) const {
    return static_cast<size_t>(std::count_if(history_.begin(), history_.end(), [&](const Event &ev) {
        return ev.word() == word && ev.xid() == xid;
    }));
}

bool Engine::halt() { return stop(true); }

bool Engine::destroy_without_halt() { return stop(false); }

// True when the engine's threads are gone within the time allowed, or when there was nothing left
// to stop.
bool Engine::stop(bool send_halt) {
    if (!ctx_)
        return true;
    if (send_halt && pipe_) {
        send({"HALT"});
        //  As the core does: the end of the context would cut the engine
        //  off before it reads HALT, so wait (bounded) until the engine has
        //  closed its end of the pipe, which leaves ours unwritable.
        wait_until(
            [&] {
                int events = 0;
                size_t size = sizeof events;
                return zmq_getsockopt(pipe_, ZMQ_EVENTS, &events, &size) != 0 || !(events & ZMQ_POLLOUT);
            },
            5000);
    }
    // Cleared before the last wait, since pump would otherwise poll a socket that has been closed.
    pipe_ = nullptr;                // closed by the context from here on
    zctx_destroy(&ctx_);
    //  The context's end waits for the engine's sockets, not for the rest
    //  of its stop (releasing shares, removing files): wait for its thread.
    return wait_until(
        [&] {
            std::set<int> now = thread_ids();
            return std::none_of(threads_.begin(), threads_.end(), [&](int id) { return now.count(id) > 0; });
        },
        15000);
}

// ------------------------------------------------------------------ raw sockets

RawSocket::RawSocket(int type) {
    zctx_ = zmq_ctx_new();
    sock_ = zmq_socket(zctx_, type);
    // Without lingering, unsent messages can't hold up the end of the context in the destructor.
    int zero = 0, timeout = 5000;
    zmq_setsockopt(sock_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(sock_, ZMQ_SNDTIMEO, &timeout, sizeof timeout);
    g_raws.push_back(this);
}

// zmq_ctx_term blocks until every socket of the context is closed, so the close must come first.
RawSocket::~RawSocket() {
    unregister(g_raws, this);
    zmq_close(sock_);
    zmq_ctx_term(zctx_);
}

void RawSocket::send(const Frames &frames) { send_frames(sock_, frames); }

std::optional<Frames> RawSocket::next(int timeout_ms) {
    // Reading is switched on just for this wait and then restored, so a socket kept unread goes
    // back to holding up its sender. Messages beyond the first remain in the inbox for the next
    // call.
    bool was = reading_;
    reading_ = true;
    bool got = wait_until([&] { return !inbox_.empty(); }, timeout_ms);
    reading_ = was;
    if (!got)
        return std::nullopt;
    Frames f = std::move(inbox_.front());
    inbox_.pop_front();
    return f;
}

FakeSharer::FakeSharer() : RawSocket(ZMQ_ROUTER) {
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "inproc://fake-sharer-monitor-%p", static_cast<void *>(this));
    // The monitor is set up and connected before the bind, so no connection can arrive unobserved.
    zmq_socket_monitor(sock_, endpoint, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    monitor_ = zmq_socket(zctx_, ZMQ_PAIR);
    zmq_connect(monitor_, endpoint);
    zmq_bind(sock_, "tcp://127.0.0.1:*");
    char last[128] = "";
    size_t len = sizeof last;
    zmq_getsockopt(sock_, ZMQ_LAST_ENDPOINT, last, &len);
    const char *colon = strrchr(last, ':');
    port_ = colon ? atoi(colon + 1) : 0;
}

// Runs before the base destructor, which ends the context; a monitor socket still open there would
// block it for good.
FakeSharer::~FakeSharer() {
    zmq_socket_monitor(sock_, nullptr, 0);
    int zero = 0;
    zmq_setsockopt(monitor_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_close(monitor_);
}

std::optional<FakeSharer::Request> FakeSharer::next_request(int timeout_ms) {
    auto f = next(timeout_ms);
    if (!f || f->empty())
        return std::nullopt;
    Request r;
    // A ROUTER socket puts the sender's identity in front. The rest is kept as it came, including
    // an empty delimiter frame if the peer sent one.
    r.identity = f->front();
    r.frames.assign(f->begin() + 1, f->end());
    return r;
}

void FakeSharer::reply(const std::string &identity, const Frames &frames) {
    // The ROUTER uses up the identity to pick the connection; the peer receives the empty frame
    // first and then the reply.
    Frames all{identity, ""};
    all.insert(all.end(), frames.begin(), frames.end());
    send(all);
}

void FakeSharer::drain_monitor() {
    Frames f;
    // pump doesn't read the monitor, so its events wait here until a counter is asked for. Each is
    // read once and added to the running totals.
    while (recv_frames(monitor_, ZMQ_DONTWAIT, f)) {
        if (f.empty() || f[0].size() < 2)
            continue;
        uint16_t event;
        // An event's first frame starts with its 16-bit number; copying avoids a misaligned read.
        memcpy(&event, f[0].data(), sizeof event);
        if (event == ZMQ_EVENT_ACCEPTED)
            accepted_++;
        else if (event == ZMQ_EVENT_DISCONNECTED)
            disconnected_++;
    }
}

int FakeSharer::accepted() {
    drain_monitor();
    return accepted_;
}

int FakeSharer::disconnected() {
    drain_monitor();
    return disconnected_;
}

bool FakeSharer::wait_disconnected(int at_least, int timeout_ms) {
    return wait_until([&] { return disconnected() >= at_least; }, timeout_ms);
}

// Both limits must be set before the connect, as they apply only to connections made afterwards. A
// value of 0 or less keeps the default.
FakeFetcher::FakeFetcher(int port, int rcvhwm, int rcvbuf) : RawSocket(ZMQ_DEALER) {
    if (rcvhwm > 0)
        zmq_setsockopt(sock_, ZMQ_RCVHWM, &rcvhwm, sizeof rcvhwm);
    if (rcvbuf > 0)
        zmq_setsockopt(sock_, ZMQ_RCVBUF, &rcvbuf, sizeof rcvbuf);
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:%d", port);
    zmq_connect(sock_, endpoint);
}

std::optional<Frames> FakeFetcher::request(const Frames &frames, int timeout_ms) {
    send(frames);
    // Returns the oldest unread message, so a leftover from an earlier exchange would be taken for
    // the answer.
    return next(timeout_ms);
}

// ------------------------------------------------------------------ log capture

LogCapture::LogCapture() {
    char templ[] = "/tmp/xfer-log-XXXXXX";
    int fd = mkstemp(templ);
    if (fd < 0)
        return;
    path_ = templ;
    // Text buffered before the capture still goes to the old stderr. Swapping the descriptor
    // rather than the stream also catches output written straight to descriptor 2.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

LogCapture::~LogCapture() {
    if (saved_ >= 0) {
        // Flushed before the switch back, or the last captured text would appear on the real
        // stderr. Nested captures must end in reverse order.
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    if (!path_.empty())
        unlink(path_.c_str());
}

std::string LogCapture::text() const {
    fflush(stderr);
    return read_file(path_);
}

bool LogCapture::contains(const std::string &needle) const {
    return text().find(needle) != std::string::npos;
}

size_t LogCapture::count(const std::string &needle) const {
    std::string t = text();
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
        n++;
    return n;
}

bool LogCapture::wait_for(const std::string &needle, int timeout_ms) const {
    return wait_until([&] { return contains(needle); }, timeout_ms);
}

std::vector<std::string> LogCapture::lines(const std::string &needle) const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            out.push_back(line);
    return out;
}

void LogCapture::dump() const {
    if (saved_ < 0)
        return;
    std::string t = text();
    // Goes to the saved descriptor, because 2 still leads to the capture file and the log would be
    // appended to itself.
    if (write(saved_, t.data(), t.size()) < 0) {
        // nothing more to do about a lost copy of the log
    }
}

// ------------------------------------------------------------------ commands

Frames FileCmd::frames() const {
    Frames f{"FILE", channel, node, type, xid, path, hash, size, address, port};
    // The three optional fields are told apart by position alone, so the last one set forces the
    // earlier ones to be sent with defaults. With only chunk set to 65536, the frames end in 0,
    // -1, 65536; with none set, they end at the port.
    int last = chunk ? 3 : retries ? 2 : timeout ? 1 : 0;
    if (last >= 1)
        f.push_back(timeout.value_or("0"));
    if (last >= 2)
        f.push_back(retries.value_or("-1"));
    if (last >= 3)
        f.push_back(chunk.value_or("0"));
    return f;
}

Frames share_cmd(const std::string &path, const std::string &xid, const std::string &timeout,
                 const std::string &type, const std::string &node, const std::string &channel) {
    // Node and channel come last here, whereas in FILE the channel and node directly follow the
    // command word.
    return {"SHARE_FILE", path, xid, timeout, type, node, channel};
}

}  // namespace eh
