// Fetching through the engine's pipe: real transfers between two engines
// over loopback, the order of the events a fetch sends, the answers to
// FILE commands, and a fake sharer that answers with crafted replies.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "support/descriptors.h"
#include "support/fake_sharer_fixture.h"
extern "C" {
#include "xfer_private.h"
}

using eh::Engine;
using eh::Event;
using eh::FakeSharer;
using eh::FileCmd;
using eh::Frames;

namespace {

//  The requester frames that QUEUED, PROGRESS and the finish events end with.
void expect_requester(const Event &ev, size_t first, const FileCmd &cmd) {
    ASSERT_GE(ev.size(), first + 4);
    EXPECT_EQ(ev[first], cmd.channel);
    EXPECT_EQ(ev[first + 1], cmd.node);
    EXPECT_EQ(ev[first + 2], cmd.type);
    EXPECT_EQ(ev[first + 3], cmd.xid);
}

bool is_temp_name(const std::string &path, const std::string &dir) {
    static const std::regex name("^[0-9]+-[0-9]{5}-torvo\\.[A-Za-z0-9]{6}$");
    if (path.compare(0, dir.size() + 1, dir + "/") != 0)
        return false;
    return std::regex_match(path.substr(dir.size() + 1), name);
}

class TwoEngines : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sharer.ok());
        ASSERT_TRUE(fetcher.ok());
    }

    //  Shares a new random file and returns its SHARED event.
    Event share_new(const std::string &name, size_t size, const std::vector<std::string> &xids) {
        std::string path = files.file(name);
        eh::make_random_file(path, size, size + name.size());
        for (const auto &xid : xids)
            sharer.send(eh::share_cmd(path, xid));
        std::optional<Event> shared;
        for (size_t i = 0; i < xids.size(); i++)
            shared = sharer.wait_for("SHARED", xids[i]);
        EXPECT_TRUE(shared) << "no SHARED for " << path;
        return shared.value_or(Event{});
    }

    FileCmd fetch_of(const Event &shared, const std::string &xid) {
        FileCmd cmd;
        cmd.xid = xid;
        cmd.path = shared[5];
        cmd.hash = shared[6];
        cmd.size = shared[7];
        cmd.port = sharer.port_text();
        return cmd;
    }

    Engine sharer;
    Engine fetcher;
    eh::TempDir files;
};

struct RoundTrip {
    const char *name;
    size_t size;
    std::optional<std::string> chunk;   //  none: a FILE of nine frames
    size_t expect_chunk;
};

TEST_F(TwoEngines, FetchedFileIsByteIdenticalAtEveryChunkLength) {
    const RoundTrip cases[] = {
        {"one-byte chunks of a small file", 700, "1", 1},
        {"4096, exact multiple", 4096 * 16, "4096", 4096},
        {"4096, with a remainder", 4096 * 16 + 1234, "4096", 4096},
        {"nine frames give the default chunk", 305600 * 3 + 7, std::nullopt, 305600},
        {"chunk 0 gives the default, exact multiple", 305600 * 2, "0", 305600},
        {"negative chunk gives the default", 1000, "-5", 305600},
        {"4 MiB chunks of a file of several MiB", 9 * 1024 * 1024 + 3, "4194304", 4194304},
        {"16 MiB asked, 4 MiB served at a time", 9 * 1024 * 1024 + 3, "16777216", 4194304},
        {"file shorter than one chunk", 10, "4096", 4096},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string xid = "x" + std::to_string(n++);
        Event shared = share_new(xid + ".bin", c.size, {xid});
        ASSERT_EQ(shared.size(), 8u);
        EXPECT_EQ(shared[7], std::to_string(c.size));

        FileCmd cmd = fetch_of(shared, xid);
        if (c.chunk) {
            cmd.timeout = "0";
            cmd.retries = "-1";
            cmd.chunk = *c.chunk;
        }
        size_t sent_before = sharer.history().size();
        fetcher.clear_history();
        fetcher.send(cmd.frames());

        auto queued = fetcher.wait_for("QUEUED");
        ASSERT_TRUE(queued);
        ASSERT_EQ(queued->size(), 9u);
        EXPECT_EQ((*queued)[1], cmd.path);
        EXPECT_EQ((*queued)[2], cmd.hash);
        EXPECT_EQ((*queued)[3], "");
        EXPECT_EQ((*queued)[4], "");
        expect_requester(*queued, 5, cmd);

        auto done = fetcher.wait_for("DONE", 60000);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->size(), 9u);
        EXPECT_EQ((*done)[1], cmd.path);
        EXPECT_EQ((*done)[2], cmd.hash);
        EXPECT_EQ((*done)[4], cmd.size);
        expect_requester(*done, 5, cmd);
        const std::string &received = (*done)[3];
        EXPECT_TRUE(is_temp_name(received, fetcher.tmp())) << received;
        auto crc = eh::crc_of_file(received);
        ASSERT_TRUE(crc) << received;
        EXPECT_EQ(eh::hash_text(*crc), shared[6]);
        EXPECT_EQ(eh::read_file(received), eh::read_file(shared[5]));

        //  One PROGRESS for every chunk but the last, at growing offsets.
        size_t chunks = (c.size + c.expect_chunk - 1) / c.expect_chunk;
        std::vector<Event> progress;
        for (const auto &ev : fetcher.history())
            if (ev.word() == "PROGRESS")
                progress.push_back(ev);
        ASSERT_EQ(progress.size(), chunks - 1);
        for (size_t i = 0; i < progress.size(); i++) {
            ASSERT_EQ(progress[i].size(), 10u);
            EXPECT_EQ(progress[i][3], std::to_string(c.expect_chunk));
            EXPECT_EQ(progress[i][4], std::to_string((i + 1) * c.expect_chunk));
            EXPECT_EQ(progress[i][5], cmd.size);
            expect_requester(progress[i], 6, cmd);
        }
        EXPECT_EQ(fetcher.count("FAILED") + fetcher.count("TIME_OUT"), 0u);

        //  The sharing side reports every chunk it served, the last as SENT_FILE.
        ASSERT_TRUE(eh::wait_until([&] { return sharer.count("SENT_FILE", xid) == 1; }));
        size_t sent_chunks = 0;
        for (size_t i = sent_before; i < sharer.history().size(); i++)
            sent_chunks += sharer.history()[i].word() == "SENT_CHUNK";
        EXPECT_EQ(sent_chunks, chunks - 1);
        auto last = sharer.wait_for("SENT_FILE", xid);
        ASSERT_TRUE(last);
        ASSERT_EQ(last->size(), 10u);
        EXPECT_EQ((*last)[1], cmd.path);
        EXPECT_EQ((*last)[2], cmd.size);
        EXPECT_EQ((*last)[3], std::to_string(c.size - (chunks - 1) * c.expect_chunk));
        EXPECT_EQ((*last)[4], std::to_string((chunks - 1) * c.expect_chunk));
        EXPECT_EQ((*last)[5], cmd.hash);
    }
}

//  Three requesters of one file: the sharing side hears of every chunk once
//  per listed exchange id, main requester first; the fetching side hands
//  every requester a whole file of its own, further requesters first.
TEST_F(TwoEngines, FurtherRequestersShareOneFetchAndGetCopiesOfTheirOwn) {
    Event shared = share_new("multi.bin", 64 * 4096, {"m", "d1", "d2", "unlisted"});
    ASSERT_EQ(shared.size(), 8u);
    std::vector<FileCmd> cmds;
    for (std::string xid : {"m", "d1", "d2"}) {
        FileCmd cmd = fetch_of(shared, xid);
        cmd.channel = "chan-" + xid;
        cmd.type = "type-" + xid;
        cmd.timeout = "0";
        cmd.retries = "-1";
        cmd.chunk = "4096";
        cmds.push_back(cmd);
    }
    //  The further requesters ask for other chunk lengths, which the
    //  running fetch does not take over.
    cmds[1].chunk = "1";
    cmds[2].chunk = "100000";
    for (const auto &cmd : cmds)
        fetcher.send(cmd.frames());

    ASSERT_TRUE(fetcher.wait_for("DONE", "m", 60000));
    std::vector<Event> queued, done;
    std::map<std::string, std::vector<std::string>> by_offset;  // PROGRESS offset -> requesters in order
    std::vector<std::string> offsets;
    for (const auto &ev : fetcher.history()) {
        if (ev.word() == "QUEUED")
            queued.push_back(ev);
        if (ev.word() == "DONE")
            done.push_back(ev);
        if (ev.word() == "PROGRESS") {
            EXPECT_EQ(ev[3], "4096");
            if (!by_offset.count(ev[4]))
                offsets.push_back(ev[4]);
            by_offset[ev[4]].push_back(ev.xid());
        }
    }
    ASSERT_EQ(queued.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(cmds[i].xid);
        EXPECT_EQ(queued[i][1], shared[5]);
        expect_requester(queued[i], 5, cmds[i]);
    }

    //  Finish: further requesters in the order they joined, then the main one.
    ASSERT_EQ(done.size(), 3u);
    std::set<std::string> paths;
    for (size_t i = 0; i < 3; i++) {
        const FileCmd &who = cmds[(i + 1) % 3];
        SCOPED_TRACE(who.xid);
        expect_requester(done[i], 5, who);
        EXPECT_EQ(done[i][4], shared[7]);
        EXPECT_TRUE(is_temp_name(done[i][3], fetcher.tmp())) << done[i][3];
        auto crc = eh::crc_of_file(done[i][3]);
        ASSERT_TRUE(crc);
        EXPECT_EQ(eh::hash_text(*crc), shared[6]);
        paths.insert(done[i][3]);
    }
    EXPECT_EQ(paths.size(), 3u) << "each requester gets a file of its own";

    //  PROGRESS: the main requester hears of every chunk but the last; a
    //  further requester from when it joined on; per chunk the further
    //  requesters come first, in the order they joined.
    ASSERT_EQ(offsets.size(), 63u);
    const std::vector<std::string> full{"d1", "d2", "m"};
    bool d1_seen = false, d2_seen = false;
    for (const auto &off : offsets) {
        SCOPED_TRACE("offset " + off);
        const auto &who = by_offset[off];
        std::vector<std::string> expect;
        bool d1 = d1_seen || who.front() == "d1";
        bool d2 = d2_seen || std::count(who.begin(), who.end(), "d2");
        if (d1)
            expect.push_back("d1");
        if (d2)
            expect.push_back("d2");
        expect.push_back("m");
        EXPECT_EQ(who, expect);
        d1_seen = d1;
        d2_seen = d2;
    }
    EXPECT_TRUE(d1_seen && d2_seen);

    //  Every request listed m, d1, d2 (from when they joined): the sharer
    //  reports each chunk once per listed id, in that order, and never to a
    //  requester of its share that no request listed.
    ASSERT_TRUE(eh::wait_until([&] { return sharer.count("SENT_FILE", "m") == 1; }));
    std::map<std::string, std::vector<std::string>> served;
    for (const auto &ev : sharer.history())
        if (ev.word() == "SENT_CHUNK" || ev.word() == "SENT_FILE")
            served[ev[4]].push_back(ev.xid());
    EXPECT_EQ(served.size(), 64u);
    for (const auto &[off, who] : served) {
        SCOPED_TRACE("served offset " + off);
        ASSERT_FALSE(who.empty());
        EXPECT_EQ(who.front(), "m");
        EXPECT_TRUE(who == std::vector<std::string>({"m"}) || who == std::vector<std::string>({"m", "d1"}) ||
                    who == std::vector<std::string>({"m", "d1", "d2"}));
    }
    EXPECT_EQ(served[std::to_string(63 * 4096)], std::vector<std::string>({"m", "d1", "d2"}));
    EXPECT_EQ(sharer.count("SENT_FILE", "d1"), 1u);
    EXPECT_EQ(sharer.count("SENT_FILE", "d2"), 1u);
    EXPECT_EQ(sharer.count("SENT_CHUNK", "unlisted") + sharer.count("SENT_FILE", "unlisted"), 0u);
}

//  Several files from one sharer at once: one connection carries all the
//  fetches, their requests and replies interleave, each file arrives whole.
TEST_F(TwoEngines, SeveralFilesAtOnceOverOneConnection) {
    eh::LogCapture log;
    struct FileCase {
        const char *xid;
        size_t size;
        const char *chunk;
    };
    //  The first takes a thousand round trips: the others start while it runs.
    const FileCase parts[] = {{"p1", 1000, "1"}, {"p2", 300000, "4096"}, {"p3", 2 * 305600 + 5, "0"}, {"p4", 70000, "65536"}};
    std::vector<std::pair<Event, FileCmd>> fetches;
    for (const auto &p : parts) {
        Event shared = share_new(std::string(p.xid) + ".bin", p.size, {p.xid});
        ASSERT_EQ(shared.size(), 8u);
        FileCmd cmd = fetch_of(shared, p.xid);
        cmd.timeout = "0";
        cmd.retries = "-1";
        cmd.chunk = p.chunk;
        fetches.emplace_back(shared, cmd);
    }
    for (const auto &f : fetches)
        fetcher.send(f.second.frames());
    for (const auto &[shared, cmd] : fetches) {
        SCOPED_TRACE(cmd.xid);
        auto done = fetcher.wait_for("DONE", cmd.xid, 60000);
        ASSERT_TRUE(done);
        EXPECT_EQ(eh::read_file((*done)[3]), eh::read_file(shared[5]));
        EXPECT_TRUE(eh::wait_until([&, xid = cmd.xid] { return sharer.count("SENT_FILE", xid) == 1; }));
    }
    EXPECT_EQ(fetcher.count("FAILED") + fetcher.count("TIME_OUT"), 0u);
    std::string endpoint = "tcp://127.0.0.1:" + sharer.port_text();
    EXPECT_EQ(log.count("Creating new connection to: " + endpoint), 1u);
    EXPECT_EQ(log.count("Reusing connection to: " + endpoint), 3u);
    size_t p1_done = 0, last_queued = 0;
    for (size_t i = 0; i < fetcher.history().size(); i++) {
        const Event &ev = fetcher.history()[i];
        if (ev.word() == "QUEUED")
            last_queued = i;
        if (ev.word() == "DONE" && ev.xid() == "p1")
            p1_done = i;
    }
    EXPECT_LT(last_queued, p1_done) << "the fetches ran one after the other";
}

//  A fetch of more further requesters than a GET may name (the serving
//  side refuses a GET of more frames than it can keep waiting): its GETs
//  name as many as fit, and the fetch is served and every requester gets
//  its file.
TEST_F(TwoEngines, FetchWithMoreFurtherRequestersThanAGetNamesIsServed) {
    Event shared = share_new("crowd.bin", 256 * 256, {"m"});
    ASSERT_EQ(shared.size(), 8u);
    const size_t requesters = XFER_SERVE_GET_FRAMES;    //  more ids than fit beside five frames
    for (size_t i = 0; i < requesters; i++) {
        FileCmd cmd = fetch_of(shared, i == 0 ? "m" : "d" + std::to_string(i));
        cmd.timeout = "5000";
        cmd.retries = "0";
        cmd.chunk = "256";
        fetcher.send(cmd.frames());
        if (i == 0) {
            ASSERT_TRUE(fetcher.wait_for("QUEUED", "m"));
        }
    }
    ASSERT_TRUE(eh::wait_until([&] { return fetcher.count("DONE") == requesters; }, 30000))
        << fetcher.count("DONE") << " of " << requesters << " done, "
        << fetcher.count("FAILED") + fetcher.count("TIME_OUT") << " failed";
    //  The sharer's application hears of the file sent to the requester named first.
    EXPECT_TRUE(sharer.wait_for("SENT_FILE", "m"));
}

//  A receiver with many fetches from one sharer (hundreds at the default
//  chunk, a few dozen at the longest) asks for more chunks at once than the
//  sharer holds for one receiver: the rest wait there, and every fetch
//  completes without asking again.
TEST_F(TwoEngines, ManyFetchesFromOneSharerAllComplete) {
    eh::LogCapture log;
    const size_t fetches = 48, chunk = XFER_SERVE_CHUNK_MAX, size = chunk + 7;
    ASSERT_GT(fetches * chunk, (size_t) XFER_SERVE_COPIES_MAX) << "more than one receiver's allowance";
    std::vector<std::pair<Event, FileCmd>> all;
    for (size_t i = 0; i < fetches; i++) {
        std::string xid = "h" + std::to_string(i);
        Event shared = share_new(xid + ".bin", size, {xid});
        ASSERT_EQ(shared.size(), 8u);
        FileCmd cmd = fetch_of(shared, xid);
        cmd.timeout = "5000";
        cmd.retries = "0";
        cmd.chunk = std::to_string(chunk);
        all.emplace_back(shared, cmd);
    }
    for (const auto &f : all)
        fetcher.send(f.second.frames());
    size_t done = 0;
    for (const auto &[shared, cmd] : all) {
        auto end = fetcher.wait_for(
            [&, xid = cmd.xid](const Event &ev) {
                return ev.xid() == xid && (ev.word() == "DONE" || ev.word() == "FAILED" || ev.word() == "TIME_OUT");
            },
            60000);
        ASSERT_TRUE(end) << cmd.xid;
        if (end->word() == "DONE" && eh::read_file((*end)[3]) == eh::read_file(shared[5]))
            done++;
    }
    EXPECT_EQ(done, fetches);
    EXPECT_EQ(log.count("request dropped"), 0u);
}

//  An engine may fetch what it shares itself: one thread serves the GET on
//  its ROUTER and takes the reply on its DEALER.
TEST_F(TwoEngines, EngineFetchesFromItsOwnShare) {
    std::string path = files.file("own.bin");
    eh::make_random_file(path, 3 * 4096 + 17, 21);
    sharer.send(eh::share_cmd(path, "own"));
    auto shared = sharer.wait_for("SHARED", "own");
    ASSERT_TRUE(shared);
    FileCmd cmd = fetch_of(*shared, "own");
    cmd.timeout = "0";
    cmd.retries = "-1";
    cmd.chunk = "4096";
    sharer.send(cmd.frames());
    auto done = sharer.wait_for("DONE", "own", 30000);
    ASSERT_TRUE(done);
    EXPECT_EQ(eh::read_file((*done)[3]), eh::read_file(path));
    EXPECT_EQ(sharer.count("PROGRESS", "own"), 3u);
    EXPECT_EQ(sharer.count("SENT_CHUNK", "own"), 3u);
    EXPECT_EQ(sharer.count("SENT_FILE", "own"), 1u);
}

//  The same offer from two endpoints is two downloads over two connections.
TEST_F(TwoEngines, SameFileFromTwoAddressesIsFetchedTwice) {
    eh::LogCapture log;
    Event shared = share_new("twice.bin", 50000, {"a", "b"});
    FileCmd a = fetch_of(shared, "a");
    FileCmd b = fetch_of(shared, "b");
    b.address = "127.0.0.2";
    fetcher.send(a.frames());
    fetcher.send(b.frames());
    auto done_a = fetcher.wait_for("DONE", "a");
    auto done_b = fetcher.wait_for("DONE", "b");
    ASSERT_TRUE(done_a && done_b);
    EXPECT_NE((*done_a)[3], (*done_b)[3]);
    EXPECT_EQ(eh::read_file((*done_a)[3]), eh::read_file(shared[5]));
    EXPECT_EQ(eh::read_file((*done_b)[3]), eh::read_file(shared[5]));
    std::string port = sharer.port_text();
    EXPECT_TRUE(log.contains("Creating new connection to: tcp://127.0.0.1:" + port)) << log.text();
    EXPECT_TRUE(log.contains("Creating new connection to: tcp://127.0.0.2:" + port)) << log.text();
    EXPECT_FALSE(log.contains("Reusing fetch structure"));
}

struct Change {
    const char *name;
    //  Changes the file at the path, which holds old, and returns what it
    //  holds now.
    std::function<std::string(const std::string &path, const std::string &old)> change;
    bool shared_again;      //  false: it cannot be mapped now
    size_t sharing_lines;   //  "Sharing file" lines of the path: 2 when it was mapped anew
};

//  A path shared again after its file changed is offered, and served whole,
//  as the file is now; the share keeps its first requester. A file that
//  cannot be mapped any more leaves the share as it was, and the second
//  requester gets no offer.
TEST_F(TwoEngines, FileChangedOnDiskIsOfferedAndServedAsItIsNowWhenSharedAgain) {
    const size_t size = 3 * 4096 + 17;
    auto with_fd = [](const std::string &path, int flags, const std::function<void(int)> &body) {
        int fd = open(path.c_str(), flags);
        ASSERT_GE(fd, 0) << path;
        body(fd);
        close(fd);
    };
    const Change cases[] = {
        {"untouched", [](const std::string &, const std::string &old) { return old; }, true, 1},
        {"same size, other bytes, in place",
         [&](const std::string &path, const std::string &old) {
             std::string now = old;
             for (size_t i = 5000; i < 5100; i++)
                 now[i] = static_cast<char>(~now[i]);
             with_fd(path, O_WRONLY, [&](int fd) { EXPECT_EQ(pwrite(fd, now.data() + 5000, 100, 5000), 100); });
             return now;
         },
         true, 2},
        {"same size, other bytes, its times set back as cp -p does",
         [&](const std::string &path, const std::string &old) {
             struct stat before;
             EXPECT_EQ(stat(path.c_str(), &before), 0);
             std::string now = old;
             for (size_t i = 0; i < 64; i++)
                 now[i] = static_cast<char>(~now[i]);
             with_fd(path, O_WRONLY, [&](int fd) { EXPECT_EQ(pwrite(fd, now.data(), 64, 0), 64); });
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
             return now;
         },
         true, 2},
        {"grown in place",
         [&](const std::string &path, const std::string &old) {
             const std::string more(5000, 'g');
             with_fd(path, O_WRONLY | O_APPEND, [&](int fd) { EXPECT_EQ(write(fd, more.data(), more.size()), 5000); });
             return old + more;
         },
         true, 2},
        {"replaced by rename, same size",
         [&](const std::string &path, const std::string &) {
             eh::make_random_file(path + ".new", size, 99);
             EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
             return eh::read_file(path);
         },
         true, 2},
        {"removed: the share keeps serving what it offered",
         [&](const std::string &path, const std::string &old) {
             EXPECT_EQ(unlink(path.c_str()), 0);
             return old;
         },
         true, 1},
        {"grown past 4 GiB, sparse",
         [&](const std::string &path, const std::string &old) {
             EXPECT_EQ(truncate(path.c_str(), (1LL << 32) + 12345), 0);
             return old;
         },
         false, 1},
    };
    eh::LogCapture log;
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = files.file("changed" + std::to_string(n)), a = "a" + std::to_string(n),
                          b = "b" + std::to_string(n);
        n++;
        eh::make_random_file(path, size, n);
        const std::string old = eh::read_file(path);
        sharer.send(eh::share_cmd(path, a));
        auto first = sharer.wait_for("SHARED", a);
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)[6], eh::hash_text(eh::crc_of(old)));

        eh::wait_past_mtime(path);
        const std::string now = c.change(path, old);
        sharer.send(eh::share_cmd(path, b));
        //  Commands are answered in order: a SHARED comes before this.
        sharer.send({"CANCEL_SHARE", "none"});
        ASSERT_TRUE(sharer.wait_for("CANCELED", "none"));
        auto again = sharer.wait_for("SHARED", b, 0);
        EXPECT_EQ(log.count("Sharing file (" + path + ")"), c.sharing_lines);

        FileCmd cmd;
        if (c.shared_again) {
            ASSERT_TRUE(again);
            EXPECT_EQ((*again)[6], eh::hash_text(eh::crc_of(now)));
            EXPECT_EQ((*again)[7], std::to_string(now.size()));
            cmd = fetch_of(*again, b);
        } else {
            EXPECT_FALSE(again);
            EXPECT_TRUE(log.contains("*** File transfer new : Sharing file(" + path + ":" + b +
                                     ") prepare file share fail..."));
            cmd = fetch_of(*first, a);
        }
        cmd.timeout = "0";
        cmd.retries = "-1";
        cmd.chunk = "4096";
        fetcher.send(cmd.frames());
        auto end = fetcher.wait_for(
            [&](const Event &ev) { return (ev.word() == "DONE" || ev.word() == "FAILED") && ev.xid() == cmd.xid; },
            30000);
        ASSERT_TRUE(end);
        EXPECT_EQ(end->word(), "DONE");
        if (end->word() == "DONE") {
            const std::string got = eh::read_file((*end)[3]), &want = c.shared_again ? now : old;
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "other bytes than the file's";
        }

        //  The first requester hears of chunks of the file as it is now.
        eh::FakeFetcher dealer(sharer.port());
        auto reply = dealer.request({"GET", path, cmd.hash, "0", "10", a});
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Frames({"", "GET-OK", path, cmd.hash, cmd.size, "0", "10", (c.shared_again ? now : old).substr(0, 10)}));
        auto sent = sharer.wait_for("SENT_CHUNK", a);
        ASSERT_TRUE(sent);
        EXPECT_EQ((*sent)[5], cmd.hash);
    }
}

//  A fetch of an offer made before the file changed, and was shared again,
//  is refused with its own path, hash and size, and fails at once instead
//  of after its time-outs, with nothing left in its folder; the sharer's
//  requester hears of no chunk sent for it. An offer made before two
//  changes, of another size than the file has now, ends so too.
TEST_F(TwoEngines, FetchOfAnOfferMadeBeforeTheFileChangedFailsAtOnce) {
    const std::string path = files.file("edited");
    const size_t sizes[] = {9000, 5000, 7000};
    std::vector<Event> offers;
    eh::LogCapture log;
    for (size_t i = 0; i < 3; i++) {
        if (i > 0)
            eh::wait_past_mtime(path);
        eh::make_random_file(path, sizes[i], i + 1);
        const std::string xid = "s" + std::to_string(i);
        sharer.send(eh::share_cmd(path, xid));
        auto shared = sharer.wait_for("SHARED", xid);
        ASSERT_TRUE(shared);
        EXPECT_EQ((*shared)[7], std::to_string(sizes[i]));
        offers.push_back(*shared);
    }
    auto end_of = [&](const FileCmd &cmd, int timeout_ms) {
        return fetcher.wait_for(
            [&](const Event &ev) { return (ev.word() == "DONE" || ev.word() == "FAILED") && ev.xid() == cmd.xid; },
            timeout_ms);
    };
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        FileCmd cmd = fetch_of(offers[i], offers[i].xid());
        fetcher.send(cmd.frames());
        auto end = end_of(cmd, 1000);
        ASSERT_TRUE(end) << "no end within a second";
        EXPECT_EQ(end->word(), "FAILED");
        EXPECT_TRUE(log.contains("*** Handle get request: not being shared (" + path + ", " + cmd.hash + ")..."));
        //  Its part is gone by the time its requester hears of the end.
        EXPECT_TRUE(eh::torvo_files(fetcher.tmp()).empty())
            << eh::torvo_files(fetcher.tmp()).size() << " files left";
    }
    //  Commands are answered in order: a sent event would come before this.
    sharer.send({"CANCEL_SHARE", "none"});
    ASSERT_TRUE(sharer.wait_for("CANCELED", "none"));
    EXPECT_EQ(sharer.count("SENT_CHUNK") + sharer.count("SENT_FILE"), 0u);

    FileCmd now = fetch_of(offers[2], offers[2].xid());
    fetcher.send(now.frames());
    auto done = end_of(now, eh::kWait);
    ASSERT_TRUE(done);
    ASSERT_EQ(done->word(), "DONE");
    EXPECT_TRUE(eh::read_file((*done)[3]) == eh::read_file(path));
}

//  An action that no SIGBUS of these tests reaches.
void untouched_sigbus(int, siginfo_t *, void *) {}

bool is_action(const struct sigaction &action, void (*handler)(int, siginfo_t *, void *)) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == handler;
}

//  Two engines serving chunks at once, each on its own transfer thread, to
//  a third that fetches from both: the bus-error guard is in place until
//  the last of them stops, and the action from before is back after that.
TEST(EnginesOfOneProcess, BusErrorGuardIsInPlaceUntilTheLastStopAndTheActionFromBeforeBackThen) {
    struct sigaction before, now;
    memset(&before, 0, sizeof(before));
    before.sa_sigaction = untouched_sigbus;
    sigemptyset(&before.sa_mask);
    before.sa_flags = SA_SIGINFO;
    struct sigaction original;
    ASSERT_EQ(sigaction(SIGBUS, &before, &original), 0);
    {
        auto first = std::make_unique<Engine>(), second = std::make_unique<Engine>();
        auto fetcher = std::make_unique<Engine>();
        ASSERT_TRUE(first->ok() && second->ok() && fetcher->ok());
        eh::TempDir files;
        Engine *sharers[] = {first.get(), second.get()};
        std::vector<FileCmd> fetches;
        for (int i = 0; i < 2; i++) {
            const std::string path = files.file("served" + std::to_string(i)), xid = "x" + std::to_string(i);
            eh::make_random_file(path, 1 << 20, i + 1);
            sharers[i]->send(eh::share_cmd(path, xid));
            auto shared = sharers[i]->wait_for("SHARED", xid);
            ASSERT_TRUE(shared);
            FileCmd cmd;
            cmd.xid = xid;
            cmd.path = path;
            cmd.hash = (*shared)[6];
            cmd.size = (*shared)[7];
            cmd.port = sharers[i]->port_text();
            cmd.chunk = "1024";
            fetches.push_back(cmd);
            sharers[i]->set_keep([](const Event &ev) { return ev.word() != "SENT_CHUNK"; });
        }
        fetcher->set_keep([](const Event &ev) { return ev.word() != "PROGRESS"; });
        for (const auto &cmd : fetches)
            fetcher->send(cmd.frames());
        for (const auto &cmd : fetches) {
            auto done = fetcher->wait_for("DONE", cmd.xid, 60000);
            ASSERT_TRUE(done) << cmd.xid;
        }

        ASSERT_TRUE(first->halt());
        first.reset();
        ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
        EXPECT_TRUE(is_action(now, xfer_sigbus_handler)) << "engines still run";
        fetcher.reset();
        second.reset();
    }
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_TRUE(is_action(now, untouched_sigbus)) << "the action from before the first start";
    sigaction(SIGBUS, &original, nullptr);
}

// ------------------------------------------------------------------ fake sharer

const std::string kPath = "/remote/p-a";
const std::string kHash = "b";
const std::string kSize = "100";

class FakeSharerFetch : public FakeSharerTest {
  protected:
    FileCmd cmd(const std::string &xid) { return fetch_cmd(xid, kPath, kHash); }
    std::optional<FakeSharer::Request> start(const FileCmd &c) { return open_fetch({c}); }

    Frames ok(const std::string &off, const std::string &len, const std::string &data) {
        return {"GET-OK", kPath, kHash, kSize, off, len, data};
    }
};

enum Outcome { kFailed, kIgnored, kProgress };

struct Crafted {
    const char *name;
    Frames reply;
    Outcome outcome;
    const char *log;      //  a log text the reply must bring, or null
};

TEST_F(FakeSharerFetch, CraftedRepliesFailIgnoreOrAdvanceTheFetch) {
    const std::string d40(40, 'z');
    const Crafted cases[] = {
        {"a valid first chunk", ok("0", "40", d40), kProgress, "Process get ok state(1) offset(40) size(100)"},
        {"hexadecimal offset and length", ok("0x0", "0x28", d40), kProgress, nullptr},
        {"long GET-FAIL", {"GET-FAIL", kPath, kHash, kSize, "The share has been canceled"}, kFailed,
         "Received GET-FAIL: The share has been canceled"},
        {"long GET-FAIL without a reason", {"GET-FAIL", kPath, kHash, kSize}, kFailed, nullptr},
        {"short GET-FAIL", {"GET-FAIL", "The file is not being shared"}, kIgnored, "Malformed incoming chunk"},
        {"only the delimiter", {}, kIgnored, nullptr},
        {"GET-OK for another hash", {"GET-OK", kPath, "CRC32:1", kSize, "0", "40", d40}, kIgnored,
         "no fetch structure for transfer"},
        {"GET-OK for another size", {"GET-OK", kPath, kHash, "99", "0", "40", d40}, kIgnored,
         "no fetch structure for transfer"},
        {"long GET-FAIL for another path", {"GET-FAIL", "/remote/other", kHash, kSize, "x"}, kIgnored,
         "no fetch structure for transfer"},
        {"an unknown word", {"GET-NOPE", kPath, kHash, kSize, "0", "40", d40}, kIgnored, nullptr},
        //  Path and hash of another file that spell the same lookup key.
        {"key collision with another path", {"GET-OK", "/remote/p", "a-b", kSize, "0", "40", d40}, kIgnored,
         "no fetch structure for transfer"},
        {"four frames after the word", {"GET-OK", kPath, kHash, kSize, "0"}, kFailed, nullptr},
        {"data frame missing", {"GET-OK", kPath, kHash, kSize, "0", "40"}, kFailed, "payload errorr(40)"},
        {"payload one byte short", ok("0", "40", std::string(39, 'z')), kFailed, "payload errorr(40)"},
        {"payload one byte long", ok("0", "40", std::string(41, 'z')), kFailed, "payload errorr(40)"},
        {"offset above the size", ok("101", "0", ""), kFailed, "offset error"},
        {"offset -1", ok("-1", "0", ""), kFailed, "offset error"},
        {"offset without digits", ok("abc", "40", d40), kFailed, "offset error"},
        {"length without digits", ok("0", "xyz", d40), kFailed, "size error"},
        {"length past the size", ok("0", "101", std::string(101, 'z')), kFailed, "size error"},
        {"length of 2^32", ok("0", "4294967296", d40), kFailed, "size error"},
        //  A chunk that is not at the file's position is dropped, not written.
        {"chunk ahead of the position", ok("40", "40", d40), kIgnored, nullptr},
        {"offset equal to the size", ok("100", "0", ""), kIgnored, nullptr},
        //  Writes nothing and would ask for length 0 for ever.
        {"empty chunk below the size", ok("0", "0", ""), kFailed, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        eh::LogCapture log;
        FileCmd file = cmd("c" + std::to_string(n++));
        auto get = start(file);
        ASSERT_TRUE(get);
        ASSERT_EQ(get->frames, Frames({"GET", kPath, kHash, "0", "40", file.xid}));
        auto temps = eh::torvo_files(fetcher.tmp());
        ASSERT_EQ(temps.size(), 1u);
        std::string tmp_file = fetcher.tmp() + "/" + temps[0];

        fake.reply(get->identity, c.reply);
        switch (c.outcome) {
        case kProgress: {
            auto ev = fetcher.wait_for("PROGRESS", file.xid);
            ASSERT_TRUE(ev);
            EXPECT_EQ((*ev)[3], "40");
            EXPECT_EQ((*ev)[4], "40");
            auto next = fake.next_request();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->frames, Frames({"GET", kPath, kHash, "40", "40", file.xid}));
            break;
        }
        case kFailed: {
            auto ev = fetcher.wait_for("FAILED", file.xid);
            ASSERT_TRUE(ev);
            ASSERT_EQ(ev->size(), 9u);
            EXPECT_EQ((*ev)[1], kPath);
            EXPECT_EQ((*ev)[2], kHash);
            EXPECT_EQ((*ev)[3], tmp_file);
            EXPECT_EQ((*ev)[4], kSize);
            expect_requester(*ev, 5, file);
            EXPECT_TRUE(eh::wait_until([&] { return !eh::file_exists(tmp_file); }, 2000));
            //  The fetch is gone: the same FILE again starts a new one from 0.
            fetcher.send(file.frames());
            ASSERT_TRUE(fetcher.wait_for("QUEUED", file.xid));
            auto again = fake.next_request();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->frames, get->frames);
            break;
        }
        case kIgnored: {
            eh::pump(300);
            EXPECT_EQ(fetcher.count("PROGRESS", file.xid) + fetcher.count("FAILED", file.xid) +
                          fetcher.count("DONE", file.xid),
                      0u);
            EXPECT_TRUE(eh::file_exists(tmp_file));
            //  Still waiting for its chunk: the right answer moves it on.
            fake.reply(get->identity, ok("0", "40", d40));
            auto ev = fetcher.wait_for("PROGRESS", file.xid);
            ASSERT_TRUE(ev);
            EXPECT_EQ((*ev)[4], "40");
            ASSERT_TRUE(fake.next_request());
            break;
        }
        }
        if (c.log) {
            EXPECT_TRUE(log.wait_for(c.log, 2000)) << c.log;
        }
        //  Cancel what is left so that the next case starts clean.
        fetcher.send({"CANCEL_SHARE", file.xid});
        ASSERT_TRUE(fetcher.wait_for("CANCELED", file.xid));
        if (HasFailure())
            log.dump();
    }
}

//  A chunk answered twice is written once; the second copy fails nothing.
TEST_F(FakeSharerFetch, DuplicatedChunkIsWrittenOnce) {
    FileCmd file = cmd("dup");
    auto get = start(file);
    ASSERT_TRUE(get);
    std::string content = std::string(40, 'a') + std::string(40, 'b') + std::string(20, 'c');
    fake.reply(get->identity, ok("0", "40", content.substr(0, 40)));
    fake.reply(get->identity, ok("0", "40", content.substr(0, 40)));
    auto second = fake.next_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frames[3], "40");
    eh::pump(300);
    EXPECT_EQ(fetcher.count("PROGRESS", "dup"), 1u);
    EXPECT_EQ(fetcher.count("FAILED", "dup"), 0u);
    fake.reply(second->identity, ok("40", "40", content.substr(40, 40)));
    auto third = fake.next_request();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->frames, Frames({"GET", kPath, kHash, "80", "40", "dup"}));
    //  The serving side shortens only the last chunk.
    fake.reply(third->identity, ok("80", "20", content.substr(80)));
    auto done = fetcher.wait_for("DONE", "dup");
    ASSERT_TRUE(done);
    EXPECT_EQ(eh::read_file((*done)[3]), content);
}

//  Events are ordered per chunk: further requesters first, in the order they
//  joined, the main requester last; every request lists every id, main first.
TEST_F(FakeSharerFetch, EventOrderForOneFetchWithTwoFurtherRequesters) {
    FileCmd m = cmd("m"), d1 = cmd("d1"), d2 = cmd("d2");
    d1.chunk = "7";
    d2.chunk = "9";
    d1.channel = "c1";
    d2.node = "n2";
    auto get = start(m);
    ASSERT_TRUE(get);
    ASSERT_EQ(get->frames, Frames({"GET", kPath, kHash, "0", "40", "m"}));
    for (const FileCmd *c : {&d1, &d2}) {
        fetcher.send(c->frames());
        auto q = fetcher.wait_for("QUEUED", c->xid);
        ASSERT_TRUE(q);
        expect_requester(*q, 5, *c);
    }
    //  A request in flight is not sent again because requesters joined.
    eh::pump(200);
    EXPECT_EQ(fake.pending(), 0u);

    std::string content;
    for (int i = 0; i < 100; i++)
        content.push_back(static_cast<char>('A' + i % 26));
    std::vector<std::string> words;
    for (uint32_t off = 0; off < 100; off += 40) {
        std::string len = std::to_string(std::min<uint32_t>(40, 100 - off));
        fetcher.clear_history();
        fake.reply(get->identity, ok(std::to_string(off), len, content.substr(off, 40)));
        if (off + 40 < 100) {
            get = fake.next_request();
            ASSERT_TRUE(get);
            EXPECT_EQ(get->frames, Frames({"GET", kPath, kHash, std::to_string(off + 40), "40", "m", "d1", "d2"}));
            ASSERT_TRUE(fetcher.wait_for("PROGRESS", "m"));
            ASSERT_EQ(fetcher.history().size(), 3u);
            const char *order[] = {"d1", "d2", "m"};
            for (int i = 0; i < 3; i++) {
                const Event &ev = fetcher.history()[i];
                EXPECT_EQ(ev.word(), "PROGRESS");
                EXPECT_EQ(ev.xid(), order[i]);
                EXPECT_EQ(ev[4], std::to_string(off + 40));
            }
            expect_requester(fetcher.history()[0], 6, d1);
            expect_requester(fetcher.history()[1], 6, d2);
        }
    }
    ASSERT_TRUE(fetcher.wait_for("DONE", "m"));
    eh::pump(100);
    ASSERT_EQ(fetcher.history().size(), 3u);
    const FileCmd *order[] = {&d1, &d2, &m};
    std::set<std::string> paths;
    for (int i = 0; i < 3; i++) {
        const Event &ev = fetcher.history()[i];
        SCOPED_TRACE(order[i]->xid);
        EXPECT_EQ(ev.word(), "DONE");
        expect_requester(ev, 5, *order[i]);
        EXPECT_EQ(ev[4], kSize);
        EXPECT_EQ(eh::read_file(ev[3]), content);
        paths.insert(ev[3]);
    }
    EXPECT_EQ(paths.size(), 3u);
    EXPECT_EQ(eh::torvo_files(fetcher.tmp()).size(), 3u);
}

//  A failed fetch leaves nothing behind: the failure events reach the
//  application without a path, so neither the temporary file nor a copy
//  for a further requester could ever be removed.
TEST_F(FakeSharerFetch, FailedFetchLeavesNoFileForAnyRequester) {
    FileCmd m = cmd("m"), d = cmd("d");
    auto get = open_fetch({m, d});
    ASSERT_TRUE(get);
    fake.reply(get->identity, ok("0", "40", std::string(40, 'w')));
    auto next = fake.next_request();
    ASSERT_TRUE(next);
    fake.reply(next->identity, {"GET-FAIL", kPath, kHash, kSize, "gone"});
    auto further = fetcher.wait_for("FAILED", "d");
    auto main = fetcher.wait_for("FAILED", "m");
    ASSERT_TRUE(further && main);
    EXPECT_EQ(further->frames, Frames({"FAILED", kPath, kHash, "", kSize, d.channel, d.node, d.type, "d"}));
    ASSERT_EQ(main->size(), 9u);
    expect_requester(*main, 5, m);
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000))
        << eh::torvo_files(fetcher.tmp()).size() << " files left";
}

//  A file rewritten while it was shared arrives as well-formed chunks of
//  other bytes: only the offer's CRC32 tells, and the fetch fails.
TEST_F(FakeSharerFetch, BytesThatDoNotMatchTheOfferedCrc32FailTheFetch) {
    std::string content;
    for (int i = 0; i < 100; i++)
        content.push_back(static_cast<char>('a' + i % 26));
    const std::string hash = eh::hash_text(eh::crc_of(content));
    std::string served = content;
    served[57] ^= 1;
    FileCmd m = fetch_cmd("m", kPath, hash), d = fetch_cmd("d", kPath, hash);
    auto get = open_fetch({m, d});
    ASSERT_TRUE(get);
    for (uint32_t off = 0; off < 100; off += 40) {
        ASSERT_TRUE(get);
        std::string len = std::to_string(std::min<uint32_t>(40, 100 - off));
        fake.reply(get->identity, {"GET-OK", kPath, hash, kSize, std::to_string(off), len, served.substr(off, 40)});
        if (off + 40 < 100)
            get = fake.next_request();
    }
    auto further = fetcher.wait_for("FAILED", "d");
    auto main = fetcher.wait_for("FAILED", "m");
    ASSERT_TRUE(further && main);
    EXPECT_EQ(fetcher.count("DONE"), 0u);
    EXPECT_EQ((*further)[3], "");
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    EXPECT_TRUE(log.contains("*** Process get ok : " + kPath + " is not the file offered, " + hash + " offered, " +
                             eh::hash_text(eh::crc_of(served)) + " received"))
        << log.text();
}

//  The long GET-FAIL of a file of 2^31 bytes and more: a sharer may print
//  its size unsigned or as its signed 32-bit reading; either names the
//  fetch, which fails at once rather than by its time-outs.
TEST_F(FakeSharerFetch, GetFailOfAFileFrom2GiBFailsItAtOnce) {
    const uint64_t size = 3ull << 30;
    const std::string forms[] = {std::to_string(size), eh::signed32(size)};
    int n = 0;
    for (const auto &size_text : forms) {
        SCOPED_TRACE(size_text);
        FileCmd file = cmd("big" + std::to_string(n++));
        file.size = eh::signed32(size);
        auto get = start(file);
        ASSERT_TRUE(get);
        fake.reply(get->identity, {"GET-FAIL", kPath, kHash, size_text, "The share has been canceled"});
        auto failed = fetcher.wait_for("FAILED", file.xid);
        ASSERT_TRUE(failed);
        EXPECT_EQ((*failed)[4], "-1073741824");
        EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    }
    EXPECT_FALSE(log.contains("no fetch structure")) << log.text();
}

//  A copy that cannot be made costs only its requester its file: it hears
//  of a failure, as after a failed fetch. Here the folder of the fetch is
//  gone by the time it completes.
TEST_F(FakeSharerFetch, CopyThatCannotBeCreatedFailsOnlyItsRequester) {
    std::string gone;
    std::optional<FakeSharer::Request> get;
    FileCmd m = cmd("m"), d = cmd("d");
    {
        eh::TempDir dir;
        gone = dir.path();
        fetcher.send({"SET_VALUE", "TMP_PATH", gone});
        get = open_fetch({m, d});
        ASSERT_TRUE(get);
        ASSERT_EQ(eh::torvo_files(gone).size(), 1u);
        //  dir goes here with the temporary file; the fetch writes on into
        //  its open stream.
        fake.reply(get->identity, ok("0", "40", std::string(40, 'x')));
        ASSERT_TRUE(fetcher.wait_for("PROGRESS", "m"));
        get = fake.next_request();
        ASSERT_TRUE(get);
    }
    ASSERT_FALSE(eh::file_exists(gone));
    fake.reply(get->identity, ok("40", "40", std::string(40, 'x')));
    get = fake.next_request();
    ASSERT_TRUE(get);
    fake.reply(get->identity, ok("80", "20", std::string(20, 'x')));
    auto done = fetcher.wait_for("DONE", "m");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[3].rfind(gone + "/", 0), 0u) << (*done)[3];
    EXPECT_EQ(fetcher.count("DONE", "d"), 0u);
    auto failed = fetcher.wait_for("FAILED", "d");
    ASSERT_TRUE(failed) << "the further requester heard nothing";
    EXPECT_EQ(failed->frames, Frames({"FAILED", kPath, kHash, "", kSize, d.channel, d.node, d.type, "d"}));
    EXPECT_EQ(fetcher.count("PROGRESS", "d"), 2u);
    EXPECT_TRUE(log.contains("*** Failed to create temporary file (pattern: " + gone + "/")) << log.text();
}

//  A tmpfs of a few pages mounted for one test: a disk that fills at a
//  known byte. Unmounted (lazily, should a file still be open) whatever
//  the test's outcome.
class SmallDisk {
  public:
    explicit SmallDisk(size_t pages) {
        std::string options = "size=" + std::to_string(pages * 4) + "k";
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            error_ = strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }
    const std::string &path() const { return dir_.path(); }

  private:
    eh::TempDir dir_;
    bool mounted_ = false;
    std::string error_;
};

struct FullDiskCopy {
    const char *name;
    size_t size;            //  of the file fetched
    size_t pages;           //  of the disk: the file and one copy, not two
    const char *log;        //  where the second copy stops
};

//  A disk that holds the fetched file and one copy but not a second: the
//  requester whose copy stops on the full disk hears of a failure and its
//  part is removed; the main requester and the one whose copy was made keep
//  their whole files. A full disk shows in a write, or for a copy shorter
//  than the stream's buffer only when it is closed.
TEST_F(FakeSharerFetch, CopyThatStopsOnAFullDiskFailsOnlyItsRequester) {
    const FullDiskCopy cases[] = {
        {"in the close", 100, 2, "fclose failed: No space left on device"},
        {"in a write", 3 * 4096 + 100, 10, "fwrite failed: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk(c.pages);
        if (!disk.mounted())
            GTEST_SKIP() << "*** SKIPPED: cannot mount a tmpfs (" << disk.error() << "); needs root";
        fetcher.clear_history();
        fetcher.send({"SET_VALUE", "TMP_PATH", disk.path()});
        const std::string size = std::to_string(c.size);
        std::vector<FileCmd> cmds;
        for (const std::string xid : {"m", "d1", "d2"}) {
            FileCmd f = cmd(xid);
            f.channel = "chan-" + xid;
            f.size = size;
            f.chunk = size;
            cmds.push_back(f);
        }
        const FileCmd &m = cmds[0], &d1 = cmds[1], &d2 = cmds[2];
        auto get = open_fetch(cmds);
        ASSERT_TRUE(get);
        std::string content;
        for (size_t i = 0; i < c.size; i++)
            content.push_back(static_cast<char>('a' + i * 7 % 26));
        fake.reply(get->identity, {"GET-OK", kPath, kHash, size, "0", size, content});
        auto main = fetcher.wait_for("DONE", m.xid);
        auto copy = fetcher.wait_for("DONE", d1.xid);
        ASSERT_TRUE(main && copy);
        for (const Event *done : {&*copy, &*main}) {
            EXPECT_EQ((*done)[4], size);
            EXPECT_EQ(eh::read_file((*done)[3]), content) << (*done)[3];
        }
        //  Only the two files handed over stay on the disk.
        std::set<std::string> left, handed = {(*copy)[3], (*main)[3]};
        for (const auto &name : eh::torvo_files(disk.path()))
            left.insert(disk.path() + "/" + name);
        EXPECT_EQ(left, handed);
        EXPECT_EQ(fds_under(disk.path()), 0u) << "a descriptor of a copy stays open";

        //  Every requester hears of its end, further requesters first.
        std::vector<Frames> ends;
        for (const auto &ev : fetcher.history())
            if (ev.word() == "DONE" || ev.word() == "FAILED")
                ends.push_back(ev.frames);
        EXPECT_EQ(ends, std::vector<Frames>({copy->frames,
                                             {"FAILED", kPath, kHash, "", size, d2.channel, d2.node, d2.type, d2.xid},
                                             main->frames}));
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

//  Sizes and offsets of 2^31 and more travel as their signed 32-bit text
//  and must read back as the same 32 bits.
TEST_F(FakeSharerFetch, SizesAndOffsetsFrom2GiBReadBackAsTheSame32Bits) {
    const uint64_t size = (1ull << 31) + 100;
    FileCmd file = cmd("big");
    file.size = eh::signed32(size);
    ASSERT_EQ(file.size, "-2147483548");
    auto get = start(file);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->frames, Frames({"GET", kPath, kHash, "0", "40", "big"}));
    fake.reply(get->identity, {"GET-OK", kPath, kHash, file.size, "0", "40", std::string(40, 'q')});
    auto progress = fetcher.wait_for("PROGRESS", "big");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)[4], "40");
    EXPECT_EQ((*progress)[5], "-2147483548");
    get = fake.next_request();
    ASSERT_TRUE(get);

    //  An offset of 2^31 lies within the file: it is not the position, so
    //  the chunk is dropped; read as a huge or negative number it would
    //  fail the fetch instead.
    eh::LogCapture log;
    fake.reply(get->identity, {"GET-OK", kPath, kHash, file.size, eh::signed32(1ull << 31), "10",
                               std::string(10, 'r')});
    eh::pump(300);
    EXPECT_EQ(fetcher.count("FAILED", "big"), 0u);
    EXPECT_FALSE(log.contains("offset error")) << log.text();
    fake.reply(get->identity, {"GET-OK", kPath, kHash, file.size, "40", "40", std::string(40, 's')});
    progress = fetcher.wait_for("PROGRESS", "big");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)[4], "80");
    fetcher.send({"CANCEL_SHARE", "big"});
    ASSERT_TRUE(fetcher.wait_for("CANCELED", "big"));
}

//  The last chunk leaves the file shorter than its size on disk (a limit on
//  file sizes stands in for a full disk): that is a failed fetch, not a
//  complete one. Process-wide limits need a child of their own; exit codes
//  name the step that failed.
int short_write_child(const std::string &dir) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {60, 60};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 10;
    FakeSharer fake;
    Engine fetcher(dir);
    if (!fetcher.ok())
        return 11;
    fetcher.send(fetch_from(fake, "w", kPath, kHash).frames());
    if (!fetcher.wait_for("QUEUED", "w"))
        return 12;
    for (uint32_t off = 0; off < 100; off += 40) {
        auto get = fake.next_request();
        if (!get)
            return 13;
        std::string len = std::to_string(std::min<uint32_t>(40, 100 - off));
        fake.reply(get->identity, {"GET-OK", kPath, kHash, kSize, std::to_string(off), len,
                                   std::string(std::stoul(len), 'v')});
    }
    auto end = fetcher.wait_for([](const Event &e) { return e.word() == "DONE" || e.word() == "FAILED"; });
    if (!end)
        return 14;
    if (end->word() == "DONE")
        return 20;
    if (!eh::wait_until([&] { return eh::torvo_files(dir).empty(); }, 2000))
        return 21;
    return 0;
}

TEST(FetchWrite, FileThatCannotBeWrittenWholeFails) {
    eh::TempDir dir;
    auto status = eh::run_in_child([&] { return short_write_child(dir.path()); });
    ASSERT_TRUE(status) << "the child did not finish";
    EXPECT_EQ(*status, 0) << "20: DONE for a file of 60 bytes out of 100";
}

// ------------------------------------------------------------------ FILE answers

struct FileAnswer {
    const char *name;
    std::function<void(FileCmd &)> change;
    bool queued;
    const char *log;    //  "@" stands for the endpoint refused
};

//  The full set of refused endpoints is in the engine's inner tests; these
//  rows show the answer, the log line and the folder through the pipe.
TEST_F(FakeSharerFetch, FileCommandIsQueuedOrRefusedWithTheStartShape) {
    const FileAnswer cases[] = {
        {"hexadecimal size", [](FileCmd &c) { c.size = "0x64"; }, true, nullptr},
        {"size without digits", [](FileCmd &c) { c.size = "abc"; }, false, "*** Invalid filesize provided"},
        {"empty size", [](FileCmd &c) { c.size = ""; }, false, "*** Invalid filesize provided"},
        {"size of 2^32", [](FileCmd &c) { c.size = "4294967296"; }, false, "*** Invalid filesize provided"},
        {"host name", [](FileCmd &c) { c.address = "localhost"; }, false, "@"},
        {"endpoint text as address", [](FileCmd &c) { c.address = "127.0.0.1;tcp://x"; }, false, "@"},
        {"port 0", [](FileCmd &c) { c.port = "0"; }, false, "@"},
        {"port 65535", [](FileCmd &c) { c.port = "65535"; }, true, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        eh::LogCapture log;
        FileCmd file = cmd("f" + std::to_string(n++));
        c.change(file);
        fetcher.send(file.frames());
        auto ev = fetcher.wait_for([&](const Event &e) { return e.xid() == file.xid; });
        ASSERT_TRUE(ev);
        ASSERT_EQ(ev->size(), 9u);
        EXPECT_EQ(ev->word(), c.queued ? "QUEUED" : "FAILED");
        EXPECT_EQ((*ev)[1], file.path);
        EXPECT_EQ((*ev)[2], file.hash);
        EXPECT_EQ((*ev)[3], "");
        EXPECT_EQ((*ev)[4], "");
        expect_requester(*ev, 5, file);
        if (c.queued) {
            fetcher.send({"CANCEL_SHARE", file.xid});
            ASSERT_TRUE(fetcher.wait_for("CANCELED", file.xid));
        } else {
            auto errors = log.lines("E/libtorvo");
            EXPECT_FALSE(errors.empty());
            std::string want = c.log ? c.log : "";
            if (want == "@")
                want = "*** Invalid address or port in file fetch request: tcp://" + file.address + ":" + file.port;
            if (!want.empty()) {
                EXPECT_TRUE(log.contains(want)) << want << "\n" << log.text();
            }
        }
        EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    }
}

//  Two files whose path and hash spell the same lookup key are different
//  files: the second may neither join nor replace the running fetch.
TEST_F(FakeSharerFetch, FileWhoseKeyCollidesWithARunningFetchIsRefused) {
    FileCmd first = cmd("first");
    auto get = start(first);
    ASSERT_TRUE(get);
    FileCmd other = cmd("other");
    other.path = "/remote/p";
    other.hash = "a-b";
    fetcher.send(other.frames());
    auto ev = fetcher.wait_for([](const Event &e) { return e.xid() == "other"; });
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->word(), "FAILED");
    EXPECT_EQ(eh::torvo_files(fetcher.tmp()).size(), 1u);
    //  The running fetch goes on, for its own requester only.
    fake.reply(get->identity, ok("0", "40", std::string(40, 'z')));
    auto progress = fetcher.wait_for("PROGRESS", "first");
    ASSERT_TRUE(progress);
    auto next = fake.next_request();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->frames, Frames({"GET", kPath, kHash, "40", "40", "first"}));
}

TEST_F(FakeSharerFetch, FileWithEightFramesGetsNoAnswer) {
    eh::LogCapture log;
    Frames f = cmd("eight").frames();
    f.resize(9);   // the word and eight frames
    fetcher.send(f);
    EXPECT_TRUE(log.wait_for("*** Received invalid file fetch request"));
    eh::pump(300);
    EXPECT_TRUE(fetcher.history().empty());
}

//  Each fetch keeps the folder that was current when it was made; a
//  SET_VALUE of the wrong shape changes nothing; a folder that cannot hold
//  files refuses the fetch.
TEST_F(FakeSharerFetch, TemporaryFilesGoToTheFolderOfTheirTime) {
    eh::TempDir second, third;
    FileCmd a = cmd("a");
    ASSERT_TRUE(start(a));
    fetcher.send({"SET_VALUE", "TMP_PATH", second.path()});
    FileCmd b = cmd("b");
    b.path = "/remote/b";
    ASSERT_TRUE(start(b));
    fetcher.send({"SET_VALUE", "TMP_PATH", third.path(), "extra"});
    fetcher.send({"SET_VALUE", "TMP_PATH"});
    FileCmd c = cmd("c");
    c.path = "/remote/c";
    ASSERT_TRUE(start(c));
    EXPECT_EQ(eh::torvo_files(fetcher.tmp()).size(), 1u);
    EXPECT_EQ(eh::torvo_files(second.path()).size(), 2u);
    EXPECT_TRUE(third.entries().empty());

    eh::LogCapture log;
    fetcher.send({"SET_VALUE", "TMP_PATH", third.path() + "/missing"});
    FileCmd d = cmd("d");
    d.path = "/remote/d";
    fetcher.send(d.frames());
    auto failed = fetcher.wait_for([](const Event &e) { return e.xid() == "d"; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->word(), "FAILED");
    EXPECT_EQ((*failed)[3], "");
    EXPECT_TRUE(log.contains("*** Failed to create temporary file (pattern: " + third.path() + "/missing/"))
        << log.text();
}

}  // namespace
