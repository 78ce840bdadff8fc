// CANCEL_SHARE on the fetching side: which fetches and requesters go, what
// becomes of their temporary files, and the connections it closes. The far
// end is a fake sharer, so every fetch stays open until the test answers.
#include <gtest/gtest.h>

#include "support/descriptors.h"
#include "support/fake_sharer_fixture.h"

using eh::Event;
using eh::FakeSharer;
using eh::FileCmd;
using eh::Frames;

namespace {

const std::string kPath = "/remote/file";
//  The files served are 100 bytes of 'k', and their hash is checked.
const std::string kHash = eh::hash_text(eh::crc_of(std::string(100, 'k')));

class Canceling : public FakeSharerTest {
  protected:
    FileCmd cmd(const std::string &xid, const std::string &path = kPath) { return fetch_cmd(xid, path, kHash); }

    std::optional<FakeSharer::Request> open_fetch(const std::vector<std::string> &xids,
                                                  const std::string &path = kPath) {
        std::vector<FileCmd> cmds;
        for (const auto &x : xids)
            cmds.push_back(cmd(x, path));
        return FakeSharerTest::open_fetch(cmds);
    }

    Frames chunk(const std::string &off, const std::string &len, const std::string &path = kPath) {
        return {"GET-OK", path, kHash, "100", off, len, std::string(std::stoul(len), 'k')};
    }

    bool cancel(const std::string &text) {
        fetcher.send({"CANCEL_SHARE", text});
        auto ev = fetcher.wait_for("CANCELED", text);
        return ev && ev->size() == 2;
    }

    size_t fetch_events() {
        size_t n = 0;
        for (const auto &ev : fetcher.history())
            n += ev.word() == "PROGRESS" || ev.word() == "DONE" || ev.word() == "FAILED" || ev.word() == "TIME_OUT";
        return n;
    }
};

struct CancelCase {
    const char *name;
    std::vector<std::string> requesters;     //  main first
    std::string text;
    std::vector<std::string> still_listed;   //  ids in the next GET; empty: the fetch is gone
    std::vector<std::string> hear;           //  who gets PROGRESS for the next chunk, in order
};

TEST_F(Canceling, CancelRemovesExactlyTheFetchesAndRequestersItNames) {
    const CancelCase cases[] = {
        {"__ALL__ with a further requester", {"m", "d"}, "__ALL__", {}, {}},
        {"the main requester alone", {"m"}, "m", {}, {}},
        {"one further requester of two", {"m", "d1", "d2"}, "d1", {"m", "d2"}, {"d2", "m"}},
        {"the last further requester", {"m", "d1"}, "d1", {"m"}, {"m"}},
        {"an id that matches nothing", {"m", "d"}, "zz", {"m", "d"}, {"d", "m"}},
        {"ids compare whole and case-sensitive", {"m", "d"}, "M", {"m", "d"}, {"d", "m"}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        //  Ids of their own per case, so that no case sees another's events.
        std::string tag = "#" + std::to_string(n++);
        auto id = [&](const std::string &x) { return x + tag; };
        std::vector<std::string> req;
        for (const auto &r : c.requesters)
            req.push_back(id(r));
        std::string text = c.text == "__ALL__" ? c.text : id(c.text);
        int lost_before = fake.disconnected();

        auto get = open_fetch(req);
        ASSERT_TRUE(get);
        auto temps = eh::torvo_files(fetcher.tmp());
        ASSERT_EQ(temps.size(), 1u);
        size_t events_before = fetch_events();

        ASSERT_TRUE(cancel(text));
        if (c.still_listed.empty()) {
            EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000))
                << "the temporary file of a canceled fetch is removed";
            EXPECT_TRUE(fake.wait_disconnected(lost_before + 1)) << "a connection left without fetches is closed";
            //  A canceled fetch tells none of its requesters.
            eh::pump(300);
            EXPECT_EQ(fetch_events(), events_before);
            continue;
        }
        EXPECT_EQ(eh::torvo_files(fetcher.tmp()), temps);
        size_t seen = fetcher.history().size();
        fake.reply(get->identity, chunk("0", "40"));
        auto next = fake.next_request();
        ASSERT_TRUE(next);
        Frames want{"GET", kPath, kHash, "40", "40"};
        for (const auto &x : c.still_listed)
            want.push_back(id(x));
        EXPECT_EQ(next->frames, want);
        ASSERT_TRUE(fetcher.wait_for("PROGRESS", id("m")));
        std::vector<std::string> heard;
        for (size_t i = seen; i < fetcher.history().size(); i++)
            if (fetcher.history()[i].word() == "PROGRESS")
                heard.push_back(fetcher.history()[i].xid());
        std::vector<std::string> expect;
        for (const auto &x : c.hear)
            expect.push_back(id(x));
        EXPECT_EQ(heard, expect);
        EXPECT_EQ(fake.disconnected(), lost_before);
        ASSERT_TRUE(cancel("__ALL__"));
        ASSERT_TRUE(fake.wait_disconnected(lost_before + 1));
    }
}

//  CANCELED answers every CANCEL_SHARE that carries an id, whatever it
//  matched; without an id nothing is done and nothing answered.
TEST_F(Canceling, CanceledAnswersEveryCancelThatNamesSomething) {
    fetcher.send({"CANCEL_SHARE"});
    fetcher.send({"CANCEL_SHARE", "a", "b"});
    fetcher.send({"CANCEL_SHARE", ""});
    fetcher.send({"CANCEL_SHARE", "__ALL__"});
    fetcher.send({"CANCEL_SHARE", "__all__"});
    ASSERT_TRUE(fetcher.wait_for("CANCELED", "__all__"));
    eh::pump(200);
    std::vector<Frames> got;
    for (const auto &ev : fetcher.history())
        got.push_back(ev.frames);
    EXPECT_EQ(got, std::vector<Frames>({{"CANCELED", "a"}, {"CANCELED", ""}, {"CANCELED", "__ALL__"},
                                        {"CANCELED", "__all__"}}));
}

//  Canceling the main requester while further requesters remain keeps the
//  fetch running for them; canceling the last of them then removes it.
TEST_F(Canceling, MainRequesterCanceledWhileFurtherRequestersRemain) {
    auto get = open_fetch({"m", "d"});
    ASSERT_TRUE(get);
    auto temps = eh::torvo_files(fetcher.tmp());
    ASSERT_EQ(temps.size(), 1u);
    ASSERT_TRUE(cancel("m"));
    EXPECT_EQ(eh::torvo_files(fetcher.tmp()), temps);

    fake.reply(get->identity, chunk("0", "40"));
    auto next = fake.next_request();
    ASSERT_TRUE(next);
    //  Its requests still carry every id.
    EXPECT_EQ(next->frames, Frames({"GET", kPath, kHash, "40", "40", "m", "d"}));
    //  The further requester still hears of it; the canceled main
    //  requester hears nothing more.
    auto progress = fetcher.wait_for("PROGRESS", "d");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)[4], "40");
    eh::pump(200);
    EXPECT_EQ(fetcher.count("PROGRESS", "m"), 0u);

    ASSERT_TRUE(cancel("d"));
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    EXPECT_TRUE(fake.wait_disconnected(1));
    fake.reply(next->identity, chunk("40", "40"));
    eh::pump(300);
    EXPECT_EQ(fetcher.count("DONE") + fetcher.count("FAILED"), 0u);
    EXPECT_EQ(fetcher.count("PROGRESS", "m"), 0u);
}

//  The main requester canceled, the fetch completes for its further
//  requesters: the canceled one hears nothing, the first further requester
//  gets a copy and the last takes the temporary file itself, so that no
//  file without an owner is left behind; neither is open any more when its
//  DONE is heard.
TEST_F(Canceling, FetchCompletingAfterItsMainRequesterWasCanceled) {
    auto get = open_fetch({"m", "d1", "d"});
    ASSERT_TRUE(get);
    auto temps = eh::torvo_files(fetcher.tmp());
    ASSERT_EQ(temps.size(), 1u);
    ASSERT_TRUE(cancel("m"));
    std::string content;
    for (uint32_t off = 0; off < 100; off += 40) {
        std::string len = std::to_string(std::min<uint32_t>(40, 100 - off));
        Frames reply = chunk(std::to_string(off), len);
        content += reply.back();
        fake.reply(get->identity, reply);
        if (off + 40 < 100) {
            get = fake.next_request();
            ASSERT_TRUE(get);
        }
    }
    auto copy = fetcher.wait_for("DONE", "d1");
    auto done = fetcher.wait_for("DONE", "d");
    ASSERT_TRUE(copy && done);
    EXPECT_EQ(fds_under(fetcher.tmp()), 0u) << "the file taken over is still open";
    EXPECT_EQ(eh::read_file((*copy)[3]), content);
    EXPECT_EQ(eh::read_file((*done)[3]), content);
    EXPECT_EQ((*done)[3], fetcher.tmp() + "/" + temps[0]);
    EXPECT_EQ(fetcher.count("PROGRESS", "d"), 2u);
    eh::pump(300);
    EXPECT_EQ(fetcher.count("DONE", "m") + fetcher.count("PROGRESS", "m"), 0u);
    //  Only the two files handed over stay.
    EXPECT_EQ(eh::torvo_files(fetcher.tmp()).size(), 2u);
}

//  Any CANCEL_SHARE closes the connections that have no fetch, also one
//  whose poll item is still in the poll set: the engine must drop that
//  item in the same pass, or its next poll would be over a closed socket.
TEST_F(Canceling, CancelClosesConnectionsWithoutFetchesAndDropsTheirPollItem) {
    auto get = open_fetch({"f"});
    ASSERT_TRUE(get);
    fake.reply(get->identity, {"GET-FAIL", kPath, kHash, "100", "no"});
    ASSERT_TRUE(fetcher.wait_for("FAILED", "f"));
    eh::pump(200);
    EXPECT_EQ(fake.disconnected(), 0) << "a connection outlives its failed fetch";

    //  A second command right behind the cancel: its pass comes after the
    //  one that must have dropped the item.
    const std::string set_value = "Xfer Received command(SET_VALUE)";
    const size_t set_values = log.count(set_value);
    fetcher.send({"CANCEL_SHARE", "unrelated"});
    fetcher.send({"SET_VALUE", "TMP_PATH", fetcher.tmp()});
    ASSERT_TRUE(fetcher.wait_for("CANCELED", "unrelated"));
    std::string key = "peer-127.0.0.1:" + fake.port_text();
    EXPECT_TRUE(fake.wait_disconnected(1));
    EXPECT_TRUE(log.wait_for("Canceled all active fetches for peer " + key + ", rehashing connection"));
    EXPECT_TRUE(log.wait_for("no peer structure found, deleting poller"));
    //  The fixture's own SET_VALUE came before: this one is the next.
    ASSERT_TRUE(eh::wait_until([&] { return log.count(set_value) > set_values; }));
    std::string text = log.text();
    EXPECT_LT(text.find("no peer structure found, deleting poller"), text.rfind(set_value))
        << "the item is dropped in the pass of the cancel";

    //  Still alive and polling: a new fetch to the same endpoint gets a new
    //  connection and its request goes out.
    fetcher.send(cmd("g", "/remote/other").frames());
    ASSERT_TRUE(fetcher.wait_for("QUEUED", "g"));
    auto again = fake.next_request();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->frames[1], "/remote/other");
    EXPECT_EQ(log.count("Creating new connection to: tcp://127.0.0.1:" + fake.port_text()), 2u);
    fake.reply(again->identity, chunk("0", "40", "/remote/other"));
    EXPECT_TRUE(fetcher.wait_for("PROGRESS", "g"));
}

//  Two of three connections closed by one cancel: the poll set keeps the
//  third one's item, now in another place, and its fetch goes on.
TEST_F(Canceling, ConnectionsClosedTogetherLeaveTheOthersPolled) {
    FakeSharer second, third;
    FakeSharer *sharers[] = {&fake, &second, &third};
    std::vector<FakeSharer::Request> gets;
    for (int i = 0; i < 3; i++) {
        FileCmd c = fetch_from(*sharers[i], "f" + std::to_string(i), kPath, kHash);
        fetcher.send(c.frames());
        ASSERT_TRUE(fetcher.wait_for("QUEUED", c.xid));
        auto get = sharers[i]->next_request();
        ASSERT_TRUE(get);
        gets.push_back(*get);
    }
    //  The first two connections lose their fetches and stay, without any.
    for (int i = 0; i < 2; i++) {
        sharers[i]->reply(gets[i].identity, {"GET-FAIL", kPath, kHash, "100", "no"});
        ASSERT_TRUE(fetcher.wait_for("FAILED", "f" + std::to_string(i)));
    }
    ASSERT_TRUE(cancel("unrelated"));
    EXPECT_TRUE(fake.wait_disconnected(1));
    EXPECT_TRUE(second.wait_disconnected(1));
    EXPECT_TRUE(log.wait_for("no peer structure found, deleting poller"));
    EXPECT_EQ(log.count("no peer structure found, deleting poller"), 2u);

    third.reply(gets[2].identity, chunk("0", "40"));
    auto progress = fetcher.wait_for("PROGRESS", "f2");
    ASSERT_TRUE(progress);
    auto next = third.next_request();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->frames, Frames({"GET", kPath, kHash, "40", "40", "f2"}));
    EXPECT_EQ(third.disconnected(), 0);
}

//  A connection made by a FILE whose fetch was refused never had a poll
//  item; a cancel still closes it.
TEST_F(Canceling, CancelClosesAConnectionThatNeverHadAFetch) {
    FileCmd bad = cmd("bad");
    bad.size = "abc";
    fetcher.send(bad.frames());
    auto failed = fetcher.wait_for("FAILED", "bad");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)[3], "");
    //  The connection is made before the size is read.
    ASSERT_TRUE(eh::wait_until([&] { return fake.accepted() > 0; }));
    ASSERT_TRUE(cancel("x"));
    EXPECT_TRUE(fake.wait_disconnected(1));
    EXPECT_TRUE(log.contains("Canceled all active fetches for peer peer-127.0.0.1:" + fake.port_text()));
    fetcher.send(cmd("good").frames());
    ASSERT_TRUE(fetcher.wait_for("QUEUED", "good"));
    ASSERT_TRUE(fake.next_request());
}

//  "__ALL__" on an engine that both shares and fetches ends both.
TEST_F(Canceling, AllCancelsSharesAndFetchesOfOneEngine) {
    eh::TempDir files;
    std::string p = files.file("mine.bin");
    eh::make_random_file(p, 300, 4);
    fetcher.send(eh::share_cmd(p, "mine"));
    auto shared = fetcher.wait_for("SHARED", "mine");
    ASSERT_TRUE(shared);
    auto get = open_fetch({"theirs"});
    ASSERT_TRUE(get);
    ASSERT_TRUE(cancel("__ALL__"));
    EXPECT_TRUE(eh::wait_until([&] { return eh::torvo_files(fetcher.tmp()).empty(); }, 2000));
    eh::FakeFetcher dealer(fetcher.port());
    auto reply = dealer.request({"GET", p, (*shared)[6], "0", "10", "mine"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, Frames({"", "GET-FAIL", p, (*shared)[6], "300", "The share has been canceled"}));
}

}  // namespace
