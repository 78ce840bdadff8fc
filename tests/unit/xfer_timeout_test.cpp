// Time-outs, retries and the idle expiry of connections (all tested at the
// engine's 10 s housekeeping tick, so these cases are slow and each runs
// on its own), and what the engine's stop leaves in the temporary folder.
#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_sharer_fixture.h"

using eh::Engine;
using eh::Event;
using eh::FakeSharer;
using eh::FileCmd;
using eh::Frames;

namespace {

//  The one file that completes is 100 bytes of 'a', and its hash is checked.
const std::string kHash = eh::hash_text(eh::crc_of(std::string(100, 'a')));

Frames chunk_of(const std::string &path, const std::string &off) {
    return {"GET-OK", path, kHash, "100", off, "40", std::string(40, 'k')};
}

int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

class Timeouts : public FakeSharerTest {
  protected:
    std::optional<FakeSharer::Request> open_fetch(const std::vector<std::string> &xids, const std::string &path,
                                                  const std::string &timeout, const std::string &retries) {
        std::vector<FileCmd> cmds;
        for (const auto &x : xids)
            cmds.push_back(fetch_cmd(x, path, kHash, timeout, retries));
        return FakeSharerTest::open_fetch(cmds);
    }
};

//  No retries: the fetch ends at the first tick after its time-out with
//  TIME_OUT for every requester; its temporary file goes, and the further
//  requester gets no copy of the part written.
TEST_F(Timeouts, NoRetriesEndsAtTheFirstTickAfterTheTimeout) {
    auto get = open_fetch({"m", "d"}, "/remote/zero", "1000", "0");
    ASSERT_TRUE(get);
    fake.reply(get->identity, chunk_of("/remote/zero", "0"));
    auto second = fake.next_request();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frames[3], "40");
    auto temps = eh::torvo_files(fetcher.tmp());
    ASSERT_EQ(temps.size(), 1u);
    std::string tmp_file = fetcher.tmp() + "/" + temps[0];

    auto dup_end = fetcher.wait_for("TIME_OUT", "d", eh::kTickWait);
    ASSERT_TRUE(dup_end);
    auto main_end = fetcher.wait_for("TIME_OUT", "m", 1000);
    ASSERT_TRUE(main_end);
    //  Further requester first.
    size_t at_d = 0, at_m = 0;
    for (size_t i = 0; i < fetcher.history().size(); i++) {
        if (fetcher.history()[i].word() == "TIME_OUT")
            (fetcher.history()[i].xid() == "d" ? at_d : at_m) = i;
    }
    EXPECT_LT(at_d, at_m);
    EXPECT_EQ(main_end->frames, Frames({"TIME_OUT", "/remote/zero", kHash, tmp_file, "100", "chan", "sharer",
                                        "application/test", "m"}));
    EXPECT_EQ(dup_end->frames, Frames({"TIME_OUT", "/remote/zero", kHash, "", "100", "chan", "sharer",
                                       "application/test", "d"}));
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    EXPECT_TRUE(log.contains("*** Fetch expired (timeout=1000, retries=0): /remote/zero exchge_id (m)"));
    eh::pump(200);
    EXPECT_EQ(fake.pending(), 0u) << "no request is repeated without retries";
}

//  Two retries: a request that brings nothing goes out three times in all,
//  at ticks; a written chunk starts the count again.
TEST_F(Timeouts, TwoRetriesSendEachRequestThreeTimes) {
    const std::string path = "/remote/two";
    auto t0 = std::chrono::steady_clock::now();
    auto first = open_fetch({"m"}, path, "1000", "2");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frames[3], "0");

    //  The first retry of offset 0 is answered.
    auto retry = fake.next_request(eh::kTickWait);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->frames, first->frames);
    EXPECT_GE(ms_since(t0), 5000) << "time-outs are tested at the tick, not at every pass";
    fake.reply(retry->identity, chunk_of(path, "0"));
    ASSERT_TRUE(fetcher.wait_for("PROGRESS", "m"));

    std::vector<std::chrono::steady_clock::time_point> at;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("request at offset 40, send " + std::to_string(i + 1));
        auto req = fake.next_request(eh::kTickWait);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->frames, Frames({"GET", path, kHash, "40", "40", "m"}));
        at.push_back(std::chrono::steady_clock::now());
    }
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at[2] - at[1]).count(), 5000);
    auto end = fetcher.wait_for("TIME_OUT", "m", eh::kTickWait);
    ASSERT_TRUE(end);
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    EXPECT_TRUE(log.contains("Scheduling chunk (offset=0) for retry(1): path(" + path + "), exchge_id(m)"));
    EXPECT_TRUE(log.contains("Scheduling chunk (offset=40) for retry(2): path(" + path + "), exchge_id(m)"));
    EXPECT_TRUE(log.contains("*** Fetch expired (timeout=1000, retries=2): " + path + " exchge_id (m)"));
    EXPECT_EQ(fetcher.count("FAILED"), 0u);
    eh::pump(200);
    EXPECT_EQ(fake.pending(), 0u);
}

//  A fetch that completes gives the other fetches of its connection their
//  retries back: one that had used its only retry is sent once more instead
//  of timing out.
TEST_F(Timeouts, CompletedFetchResetsTheRetriesOfItsNeighbours) {
    auto get_a = open_fetch({"a"}, "/remote/a", "600000", "1");
    ASSERT_TRUE(get_a);
    auto get_b = open_fetch({"b"}, "/remote/b", "1000", "1");
    ASSERT_TRUE(get_b);
    auto retry_b = fake.next_request(eh::kTickWait);
    ASSERT_TRUE(retry_b);
    ASSERT_EQ(retry_b->frames, get_b->frames);

    //  b has used its retry; a completes now.
    auto get = get_a;
    for (uint32_t off = 0; off < 100; off += 40) {
        std::string len = std::to_string(std::min<uint32_t>(40, 100 - off));
        fake.reply(get->identity, {"GET-OK", "/remote/a", kHash, "100", std::to_string(off), len,
                                   std::string(std::stoul(len), 'a')});
        if (off + 40 < 100) {
            get = fake.next_request();
            ASSERT_TRUE(get);
            ASSERT_EQ(get->frames[1], "/remote/a");
        }
    }
    ASSERT_TRUE(fetcher.wait_for("DONE", "a"));

    auto again_b = fake.next_request(eh::kTickWait);
    ASSERT_TRUE(again_b) << "b timed out with its retries used";
    EXPECT_EQ(again_b->frames, get_b->frames);
    EXPECT_EQ(fetcher.count("TIME_OUT", "b"), 0u);
    EXPECT_TRUE(fetcher.wait_for("TIME_OUT", "b", eh::kTickWait));
    EXPECT_EQ(log.count("Scheduling chunk (offset=0) for retry(1): path(/remote/b)"), 2u);
}

//  A connection idle for more than 180 s ends every fetch on it with
//  TIME_OUT and removes their temporary files; one whose last fetch
//  already ended goes silently.
TEST_F(Timeouts, IdleConnectionExpiresAfter180Seconds) {
    FakeSharer other;
    auto get1 = open_fetch({"m1", "d1"}, "/remote/one", "1000000", "2");
    ASSERT_TRUE(get1);
    fake.reply(get1->identity, chunk_of("/remote/one", "0"));
    ASSERT_TRUE(fetcher.wait_for("PROGRESS", "m1"));
    ASSERT_TRUE(fake.next_request());
    auto get2 = open_fetch({"m2"}, "/remote/two", "1000000", "2");
    ASSERT_TRUE(get2);

    FileCmd third = fetch_from(other, "m3", "/remote/three", kHash);
    third.timeout = "1000000";
    fetcher.send(third.frames());
    ASSERT_TRUE(fetcher.wait_for("QUEUED", "m3"));
    auto get3 = other.next_request();
    ASSERT_TRUE(get3);
    other.reply(get3->identity, {"GET-FAIL", "/remote/three", kHash, "100", "gone"});
    ASSERT_TRUE(fetcher.wait_for("FAILED", "m3"));

    auto started = std::chrono::steady_clock::now();
    auto end1 = fetcher.wait_for("TIME_OUT", "m1", 220000);
    ASSERT_TRUE(end1);
    EXPECT_GE(ms_since(started), 170000);
    auto dup = fetcher.wait_for("TIME_OUT", "d1", 1000);
    auto end2 = fetcher.wait_for("TIME_OUT", "m2", 1000);
    ASSERT_TRUE(dup && end2);
    EXPECT_EQ((*dup)[3], "") << "no copy of the part written";
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    EXPECT_TRUE(log.contains("*** Connection to peer peer-127.0.0.1:" + fake.port_text() + " expired"));
    EXPECT_TRUE(fake.wait_disconnected(1));
    EXPECT_TRUE(log.wait_for("*** Connection to peer peer-127.0.0.1:" + other.port_text() + " expired",
                             eh::kTickWait));
    EXPECT_TRUE(other.wait_disconnected(1));
    EXPECT_EQ(fetcher.count("TIME_OUT"), 3u);
    EXPECT_EQ(fetcher.count("TIME_OUT", "m3"), 0u);
}

// ------------------------------------------------------------------ stop

//  Two open fetches, one with a chunk written and a further requester.
void open_two(Engine &fetcher, FakeSharer &fake) {
    fetcher.send(fetch_from(fake, "a", "/remote/a", kHash).frames());
    fetcher.send(fetch_from(fake, "a2", "/remote/a", kHash).frames());
    fetcher.send(fetch_from(fake, "b", "/remote/b", kHash).frames());
    ASSERT_TRUE(fetcher.wait_for("QUEUED", "b"));
    for (int i = 0; i < 2; i++) {
        auto get = fake.next_request();
        ASSERT_TRUE(get);
        if (get->frames[1] == "/remote/a") {
            fake.reply(get->identity, chunk_of("/remote/a", "0"));
            ASSERT_TRUE(fetcher.wait_for("PROGRESS", "a"));
        }
    }
    ASSERT_EQ(eh::torvo_files(fetcher.tmp()).size(), 2u);
}

//  Sizes of the temporary files, sorted.
std::vector<size_t> temp_sizes(const std::string &dir) {
    std::vector<size_t> sizes;
    for (const auto &n : eh::torvo_files(dir))
        sizes.push_back(eh::read_file(dir + "/" + n).size());
    std::sort(sizes.begin(), sizes.end());
    return sizes;
}

TEST(EngineStop, HaltRemovesTheTemporaryFilesOfOpenFetches) {
    Engine fetcher;
    FakeSharer fake;
    ASSERT_TRUE(fetcher.ok());
    open_two(fetcher, fake);
    ASSERT_TRUE(fetcher.halt());
    EXPECT_TRUE(eh::torvo_files(fetcher.tmp()).empty());
    EXPECT_TRUE(fake.wait_disconnected(1));
}

//  The core's stop after an interrupt ends the context without HALT: the
//  unfinished downloads stay where they are.
TEST(EngineStop, ContextEndedWithoutHaltKeepsThem) {
    Engine fetcher;
    FakeSharer fake;
    ASSERT_TRUE(fetcher.ok());
    open_two(fetcher, fake);
    ASSERT_TRUE(fetcher.destroy_without_halt());
    EXPECT_EQ(temp_sizes(fetcher.tmp()), std::vector<size_t>({0, 40}));
}

//  The interrupt flag, once set, is never cleared for the process, so this
//  runs in a child of its own: its engine stops at its next pass and keeps
//  the temporary files. Exit codes name the step that failed.
int interrupted_child(const std::string &dir) {
    FakeSharer fake;
    Engine fetcher(dir);
    if (!fetcher.ok())
        return 10;
    fetcher.send(fetch_from(fake, "i", "/remote/i", kHash).frames());
    if (!fetcher.wait_for("QUEUED", "i"))
        return 11;
    auto get = fake.next_request();
    if (!get)
        return 12;
    fake.reply(get->identity, chunk_of("/remote/i", "0"));
    if (!fetcher.wait_for("PROGRESS", "i") || !fake.next_request())
        return 13;
    int threads = eh::thread_count();
    zctx_interrupted = 1;
    //  The engine sees the flag within one poll time-out (5 s) and ends its thread.
    if (!eh::wait_until([&] { return eh::thread_count() < threads; }, 15000))
        return 14;
    if (!fake.wait_disconnected(1))
        return 15;
    if (!fetcher.destroy_without_halt())
        return 16;
    return 0;
}

TEST(EngineStop, InterruptKeepsTheTemporaryFiles) {
    eh::TempDir dir;
    auto status = eh::run_in_child([&] { return interrupted_child(dir.path()); });
    ASSERT_TRUE(status) << "the child did not finish";
    ASSERT_EQ(*status, 0) << "step that failed in the child";
    auto names = eh::torvo_files(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(eh::read_file(dir.path() + "/" + names[0]), std::string(40, 'k'));
}

}  // namespace
