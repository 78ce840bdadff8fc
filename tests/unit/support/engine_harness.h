// Black-box fixture for the transfer engine: runs engines in this process
// the way the node core does (own context, the pipe from
// transfer_thread_new, START, SET_VALUE TMP_PATH), and plain libzmq fakes
// that speak the chunk protocol from either side. Everything is driven from
// the test's thread: every wait pumps every live engine pipe and every fake
// socket, so that one side never stalls on a full pipe while the test waits
// on the other.
//
// Free of GoogleTest on purpose: the transfer benchmark uses it as well.
#ifndef TORVO_TEST_ENGINE_HARNESS_H
#define TORVO_TEST_ENGINE_HARNESS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "czmq_compat.h"

namespace eh {

using Frames = std::vector<std::string>;

//  Default time for an answer that the engine gives at once.
constexpr int kWait = 10000;
//  Long enough for a housekeeping tick (10 s apart, up to 5 s late) to pass.
constexpr int kTickWait = 17000;

//  A directory under /tmp removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    //  Names of the entries (no "." or ".."), sorted.
    std::vector<std::string> entries() const;

  private:
    std::string path_;
};

//  One message from an engine; frames[0] is the word.
struct Event {
    Frames frames;
    const std::string &word() const { return frames.at(0); }
    const std::string &operator[](size_t i) const { return frames.at(i); }
    size_t size() const { return frames.size(); }
    //  The exchange id: in SHARED it stands before the path, hash and size;
    //  every other event that names a requester ends with it.
    const std::string &xid() const {
        if (frames.size() == 8 && frames[0] == "SHARED")
            return frames[4];
        return frames.back();
    }
};

//  One engine with the core's end of its pipe.
class Engine {
  public:
    //  Starts an engine whose temporary folder is a fresh TempDir, or
    //  tmp_path when given (not owned then). ok() tells whether START came.
    explicit Engine(const std::string &tmp_path = "");
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    const std::string &tmp() const { return tmp_path_; }
    zctx_t *ctx() const { return ctx_; }

    void send(const Frames &frames);

    //  First event not taken yet that satisfies pred (or has the word),
    //  waiting up to timeout_ms; it is taken out of the backlog.
    std::optional<Event> wait_for(const std::function<bool(const Event &)> &pred,
                                  int timeout_ms = kWait);
    std::optional<Event> wait_for(const std::string &word, int timeout_ms = kWait);
    std::optional<Event> wait_for(const std::string &word, const std::string &xid,
                                  int timeout_ms = kWait);

    //  Every event received so far, in order, taken or not.
    const std::vector<Event> &history() const { return history_; }
    size_t count(const std::string &word) const;
    size_t count(const std::string &word, const std::string &xid) const;
    void clear_history() { history_.clear(); backlog_.clear(); }
    //  Events that fail keep are dropped as they arrive (a long transfer
    //  need not pile up its PROGRESS events); everything is kept by default.
    void set_keep(std::function<bool(const Event &)> keep) { keep_ = std::move(keep); }

    //  HALT, then end the context as the core does at its stop, and wait
    //  until the engine thread is gone. Returns false when it did not end.
    bool halt();
    //  End the context without HALT (the core's stop after an interrupt).
    bool destroy_without_halt();
    bool running() const { return ctx_ != nullptr; }

    //  Used by the pump.
    void *pipe() const { return pipe_; }
    void take(Event &&ev);

  private:
    bool stop(bool send_halt);

    zctx_t *ctx_ = nullptr;
    void *pipe_ = nullptr;
    int port_ = 0;
    std::set<int> threads_;         //  threads that this engine and its context added
    std::optional<TempDir> own_tmp_;
    std::string tmp_path_;
    std::deque<Event> backlog_;
    std::vector<Event> history_;
    std::function<bool(const Event &)> keep_;
};

//  A plain libzmq socket in a context of its own, for wire-level fakes.
class RawSocket {
  public:
    RawSocket(int type);
    virtual ~RawSocket();
    RawSocket(const RawSocket &) = delete;
    RawSocket &operator=(const RawSocket &) = delete;

    void *socket() const { return sock_; }
    void send(const Frames &frames);
    //  Whether the pump reads this socket; a fake that must let messages
    //  pile up on the other side turns it off.
    void set_reading(bool on) { reading_ = on; }
    bool reading() const { return reading_; }
    std::optional<Frames> next(int timeout_ms = kWait);
    size_t pending() const { return inbox_.size(); }

    //  Used by the pump.
    void take(Frames &&frames) { inbox_.push_back(std::move(frames)); }

  protected:
    void *zctx_ = nullptr;
    void *sock_ = nullptr;

  private:
    bool reading_ = true;
    std::deque<Frames> inbox_;
};

//  A remote transfer endpoint under the test's control: a ROUTER bound on
//  127.0.0.1 that an engine fetches from. A monitor tells when the
//  engine's DEALER connects and when it goes away.
class FakeSharer : public RawSocket {
  public:
    FakeSharer();
    ~FakeSharer() override;
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }

    struct Request {
        std::string identity;
        Frames frames;              //  frames[0] is the word, as the DEALER sent it
    };
    std::optional<Request> next_request(int timeout_ms = kWait);
    //  Sends identity, the empty delimiter, then frames.
    void reply(const std::string &identity, const Frames &frames);

    //  Counts of the peer connections accepted and lost so far.
    int accepted();
    int disconnected();
    bool wait_disconnected(int at_least, int timeout_ms = kWait);

  private:
    void drain_monitor();
    void *monitor_ = nullptr;
    int port_ = 0;
    int accepted_ = 0;
    int disconnected_ = 0;
};

//  A remote fetcher under the test's control: a DEALER connected to an
//  engine's ROUTER. Replies keep their leading empty frame.
class FakeFetcher : public RawSocket {
  public:
    explicit FakeFetcher(int port, int rcvhwm = 0, int rcvbuf = 0);
    std::optional<Frames> request(const Frames &frames, int timeout_ms = kWait);
};

//  Pumps every live engine and every reading fake for up to ms.
void pump(int ms);
//  Pumps until pred holds; false when it still fails after timeout_ms.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = kWait);

//  Redirects standard error (where the log lines go) into a file for its
//  lifetime.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;
    bool contains(const std::string &needle) const;
    size_t count(const std::string &needle) const;
    bool wait_for(const std::string &needle, int timeout_ms = kWait) const;
    //  Lines that hold needle.
    std::vector<std::string> lines(const std::string &needle) const;
    //  Copies what was captured to the real standard error.
    void dump() const;

  private:
    std::string path_;
    int saved_ = -1;
};

//  Files and checksums.
uint32_t make_random_file(const std::string &path, size_t size, uint64_t seed = 1);
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
uint32_t crc_of(const std::string &data);
std::optional<uint32_t> crc_of_file(const std::string &path);
//  The engine's hash text of a content with this CRC ("CRC32:%lX").
std::string hash_text(uint32_t crc);
bool file_exists(const std::string &path);
//  Waits (a few ms at most) until the clock that stamps changes of files has
//  passed the modification time of path: a change made then gives the file
//  another one, however soon after its last change it comes.
void wait_past_mtime(const std::string &path);
//  Entries of dir whose name holds "torvo." (temporary files and copies).
std::vector<std::string> torvo_files(const std::string &dir);
//  The decimal text of a 32-bit quantity read as signed, as "%ld" sends it.
std::string signed32(uint64_t v);

//  Runs body in a child process of its own (for process-wide state such as
//  the interrupt flag or resource limits) and returns its exit status, or
//  nothing when it died of a signal or did not end within timeout_ms (it
//  is killed then).
std::optional<int> run_in_child(const std::function<int()> &body, int timeout_ms = 60000);

//  Threads of this process (from /proc/self/task).
std::set<int> thread_ids();
int thread_count();

//  The commands, frame by frame.
struct FileCmd {
    std::string channel = "chan";
    std::string node = "sharer";
    std::string type = "application/test";
    std::string xid = "x1";
    std::string path;
    std::string hash;
    std::string size;
    std::string address = "127.0.0.1";
    std::string port;
    std::optional<std::string> timeout;     //  request time-out, ms
    std::optional<std::string> retries;
    std::optional<std::string> chunk;
    //  Optional frames are sent up to the last one set; an unset one before
    //  it goes out as the text that gives its default.
    Frames frames() const;
};

Frames share_cmd(const std::string &path, const std::string &xid,
                 const std::string &timeout = "0", const std::string &type = "application/test",
                 const std::string &node = "", const std::string &channel = "chan");

}  // namespace eh

#endif
