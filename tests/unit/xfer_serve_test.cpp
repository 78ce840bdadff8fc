// Serving shares: SHARE_FILE and its answers, and a plain DEALER that
// speaks HEAD and GET to the engine's ROUTER the way another engine (or
// anything else on the network) may.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "support/engine_harness.h"
#include "support/heap_in_use.h"
extern "C" {
#include "xfer_private.h"
}

using eh::Engine;
using eh::Event;
using eh::FakeFetcher;
using eh::Frames;

namespace {

constexpr size_t kSize = 1000;

class Serving : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sharer.ok());
        path = files.file("served.bin");
        eh::make_random_file(path, kSize, 7);
        content = eh::read_file(path);
        hash = eh::hash_text(eh::crc_of(content));
        sharer.send(eh::share_cmd(path, "s1", "0", "t1", "n1", "c1"));
        auto shared = sharer.wait_for("SHARED", "s1");
        ASSERT_TRUE(shared);
        EXPECT_EQ(shared->frames, Frames({"SHARED", "n1", "c1", "t1", "s1", path, hash, "1000"}));
    }
    void TearDown() override {
        if (HasFailure())
            log.dump();
    }

    //  A new SENT_CHUNK or SENT_FILE, if one comes.
    std::optional<Event> sent_event(int timeout_ms = 2000) {
        return sharer.wait_for(
            [](const Event &ev) { return ev.word() == "SENT_CHUNK" || ev.word() == "SENT_FILE"; }, timeout_ms);
    }
    size_t sent_count() { return sharer.count("SENT_CHUNK") + sharer.count("SENT_FILE"); }

    Frames ok_reply(uint32_t off, uint32_t n) {
        return {"", "GET-OK", path, hash, "1000", std::to_string(off), std::to_string(n), content.substr(off, n)};
    }
    Frames fail_reply(const std::string &reason) { return {"", "GET-FAIL", path, hash, "1000", reason}; }

    eh::LogCapture log;         //  first, so that it sees the engine start
    Engine sharer;
    eh::TempDir files;
    std::string path, content, hash;
    FakeFetcher dealer{sharer.port()};
};

struct GetCase {
    const char *name;
    std::optional<std::string> off, len;    //  none: the frame is left out
    std::optional<uint32_t> expect_off;     //  none: refused
    uint32_t expect_n;
    const char *reason_or_event;            //  GET-FAIL reason, or the SENT word
};

TEST_F(Serving, GetOffsetsAndLengthsInEveryNotation) {
    const GetCase cases[] = {
        {"first chunk", "0", "100", 0, 100, "SENT_CHUNK"},
        {"rest of the file, shorter than asked", "900", "200", 900, 100, "SENT_FILE"},
        {"exactly up to the end", "900", "100", 900, 100, "SENT_FILE"},
        {"offset equal to the size", "1000", "10", 1000, 0, "SENT_FILE"},
        {"length 0 below the size", "10", "0", 10, 0, "SENT_CHUNK"},
        {"hexadecimal", "0x10", "0x10", 16, 16, "SENT_CHUNK"},
        {"octal", "010", "010", 8, 8, "SENT_CHUNK"},
        {"text after the digits", "12abc", "12abc", 12, 12, "SENT_CHUNK"},
        {"leading blanks and plus", "  +5", " 7", 5, 7, "SENT_CHUNK"},
        {"largest length that is not -1", "0", "4294967294", 0, 1000, "SENT_FILE"},
        {"offset above the size", "1001", "1", std::nullopt, 0, "Offset out of range"},
        {"offset -1", "-1", "1", std::nullopt, 0, "Offset out of range"},
        {"offset 2^31 as %ld text", "-2147483648", "1", std::nullopt, 0, "Offset out of range"},
        {"offset of 2^32", "4294967296", "1", std::nullopt, 0, "Offset out of range"},
        {"offset without digits", "abc", "1", std::nullopt, 0, "Offset out of range"},
        {"empty offset", "", "1", std::nullopt, 0, "Offset out of range"},
        {"offset frame missing", std::nullopt, std::nullopt, std::nullopt, 0, "Offset out of range"},
        {"length -1", "0", "-1", std::nullopt, 0, "Chunk size out of range"},
        {"length 4294967295", "0", "4294967295", std::nullopt, 0, "Chunk size out of range"},
        {"length of 2^32", "0", "4294967296", std::nullopt, 0, "Chunk size out of range"},
        {"length without digits", "0", "zz", std::nullopt, 0, "Chunk size out of range"},
        {"length frame missing", "0", std::nullopt, std::nullopt, 0, "Chunk size out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Frames req{"GET", path, hash};
        if (c.off)
            req.push_back(*c.off);
        if (c.len)
            req.push_back(*c.len);
        //  With both frames present the exchange id follows; without, the
        //  id would be read as the missing number.
        if (c.off && c.len)
            req.push_back("s1");
        size_t before = sent_count();
        auto reply = dealer.request(req);
        ASSERT_TRUE(reply);
        if (c.expect_off) {
            EXPECT_EQ(*reply, ok_reply(*c.expect_off, c.expect_n));
            auto ev = sent_event();
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->frames, Frames({c.reason_or_event, path, "1000", std::to_string(c.expect_n),
                                          std::to_string(*c.expect_off), hash, "t1", "c1", "n1", "s1"}));
        } else {
            EXPECT_EQ(*reply, fail_reply(c.reason_or_event));
            eh::pump(100);
            EXPECT_EQ(sent_count(), before);
        }
    }
    EXPECT_TRUE(log.contains("*** Handle get request: Offset out of range (" + path + ", " + hash + ") size(1000,"));
    EXPECT_TRUE(log.contains("*** Handle get request: Chunk size out of range (" + path + ", " + hash + ") size(1000,"));
}

struct Shape {
    const char *name;
    Frames request;
    std::optional<Frames> reply;    //  none: no reply at all
    const char *log;
};

TEST_F(Serving, RequestShapesAndUnknownPaths) {
    const std::string forged_log = "*** Handle get request: not being shared (" + path + ", CRC32:0)...";
    const Shape cases[] = {
        {"HEAD alone", {"HEAD"}, Frames{"", "HEAD-FAIL", "Invalid request"},
         "*** Received a request to send file: Invalid request("},
        {"HEAD without hash", {"HEAD", path}, Frames{"", "HEAD-FAIL", "Invalid request"}, nullptr},
        {"HEAD of an unknown path", {"HEAD", "/not/shared", hash}, Frames{"", "HEAD-FAIL", "Invalid hash or path provided"},
         "*** Peer requested a file that is not being shared: /not/shared ("},
        {"HEAD with another hash", {"HEAD", path, "CRC32:0"}, Frames{"", "HEAD-OK", path, hash, "1000"}, nullptr},
        {"HEAD with a size after the hash", {"HEAD", path, hash, "5"}, Frames{"", "HEAD-OK", path, hash, "1000"}, nullptr},
        {"GET alone", {"GET"}, Frames{"", "GET-FAIL", "Invalid request"}, "*** Handle get request: Invalid request("},
        {"GET without hash", {"GET", path}, Frames{"", "GET-FAIL", "Invalid request"}, nullptr},
        {"GET of an unknown path", {"GET", "/not/shared", hash, "0", "10", "s1"},
         Frames{"", "GET-FAIL", "The file is not being shared"}, "*** Handle get request: not being shared (/not/shared, "},
        {"GET of the path with a slash added", {"GET", path + "/", hash, "0", "10", "s1"},
         Frames{"", "GET-FAIL", "The file is not being shared"}, nullptr},
        {"GET with a hash the share never had", {"GET", path, "CRC32:0", "0", "10", "s1"},
         Frames{"", "GET-FAIL", "The file is not being shared"}, forged_log.c_str()},
        {"request behind an empty delimiter", {"", "GET", path, hash, "0", "10"}, ok_reply(0, 10), nullptr},
        {"word in lower case", {"get", path, hash, "0", "10"}, std::nullopt, nullptr},
        {"word with a trailing blank", {"GET ", path, hash, "0", "10"}, std::nullopt, nullptr},
        {"a reply word", {"HEAD-OK", path, hash}, std::nullopt, nullptr},
        {"empty word", {"", ""}, std::nullopt, nullptr},
        {"only an empty frame", {""}, std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        dealer.send(c.request);
        if (!c.reply) {
            //  The DEALER sees replies in order: if the odd request had been
            //  answered, its reply would come before the HEAD's.
            auto next = dealer.request({"HEAD", path, hash});
            ASSERT_TRUE(next);
            EXPECT_EQ(*next, Frames({"", "HEAD-OK", path, hash, "1000"}));
            continue;
        }
        auto reply = dealer.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, *c.reply);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
}

//  A second SHARE_FILE for the same path text adds a requester to the share
//  it finds; the listed exchange ids of a GET choose who hears of each chunk.
TEST_F(Serving, ExchangeIdsOfAGetChooseWhichRequestersHear) {
    //  Changed on disk before the second command: the share is mapped and
    //  hashed anew, and keeps its first requester.
    std::string changed = content;
    changed[0] = static_cast<char>(changed[0] ^ 0x55);
    eh::wait_past_mtime(path);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, changed.data(), 1, 0), 1);
    close(fd);
    hash = eh::hash_text(eh::crc_of(changed));
    sharer.send(eh::share_cmd(path, "s2", "5000", "t2", "n2", "c2"));
    auto second = sharer.wait_for("SHARED", "s2");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frames, Frames({"SHARED", "n2", "c2", "t2", "s2", path, hash, "1000"}));
    EXPECT_EQ(log.count("Sharing file (" + path + ")"), 2u);

    //  Another text for the same file is a share of its own, mapped now.
    std::string other = files.path() + "/./served.bin";
    sharer.send(eh::share_cmd(other, "s3"));
    auto third = sharer.wait_for("SHARED", "s3");
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)[5], other);
    EXPECT_EQ((*third)[6], hash);

    struct Listed {
        Frames ids;
        std::vector<std::string> hear;
    };
    const Listed cases[] = {
        {{}, {}},
        {{"zz"}, {}},
        {{"s3"}, {}},
        {{"s2"}, {"s2"}},
        {{"s2", "s1"}, {"s2", "s1"}},
        {{"s1", "s1"}, {"s1", "s1"}},
        {{"zz", "s1", "S2"}, {"s1"}},
    };
    for (const auto &c : cases) {
        std::string trace;
        for (const auto &id : c.ids)
            trace += id + " ";
        SCOPED_TRACE("ids: " + trace);
        Frames req{"GET", path, hash, "0", "10"};
        req.insert(req.end(), c.ids.begin(), c.ids.end());
        size_t before = sharer.history().size();
        auto reply = dealer.request(req);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 8u);
        EXPECT_EQ((*reply)[1], "GET-OK");
        EXPECT_EQ((*reply)[7], changed.substr(0, 10));
        eh::pump(100);
        std::vector<std::string> heard;
        for (size_t i = before; i < sharer.history().size(); i++) {
            const Event &ev = sharer.history()[i];
            ASSERT_EQ(ev.word(), "SENT_CHUNK");
            heard.push_back(ev.xid());
            if (ev.xid() == "s2") {
                EXPECT_EQ(ev.frames, Frames({"SENT_CHUNK", path, "1000", "10", "0", hash, "t2", "c2", "n2", "s2"}));
            }
        }
        EXPECT_EQ(heard, c.hear);
    }
}

//  Command words match whole frames: a near miss is ignored, and above all
//  a near miss of HALT does not stop the engine.
TEST_F(Serving, CommandWordsMatchWholeFrames) {
    std::string other = files.file("other.bin");
    eh::write_file(other, "other");
    const Frames words = {"share_file", "SHARE_FILE ", " SHARE_FILE", "SHARE_FIL", std::string("SHARE_FILE\0", 11),
                          "HALT ", "halt", std::string("HALT\0x", 6), "HALTED", ""};
    for (const auto &w : words)
        sharer.send({w, other, "near", "0"});
    sharer.send({"CANCEL_SHARE", "after"});
    ASSERT_TRUE(sharer.wait_for("CANCELED", "after")) << "the engine stopped on a near miss";
    EXPECT_EQ(sharer.count("SHARED", "near"), 0u);
    EXPECT_EQ(dealer.request({"HEAD", other, "h"}).value_or(Frames{}),
              Frames({"", "HEAD-FAIL", "Invalid hash or path provided"}));
    EXPECT_EQ(dealer.request({"HEAD", path, hash}).value_or(Frames{}), Frames({"", "HEAD-OK", path, hash, "1000"}));
}

struct ShareCase {
    const char *name;
    Frames cmd;                       //  after the word; "@" stands for the path
    std::string content;              //  of the file at the path; "<dir>" makes a directory, "<none>" nothing
    bool shared;
    std::string log;                  //  "@" stands for the path
    long long sparse = 0;             //  when not 0, the file is stretched to this size
};

TEST_F(Serving, ShareFileAnswersAndTimeoutDefaults) {
    const ShareCase cases[] = {
        {"time-out 0", {"@", "a", "0"}, "abc", true, "E/libtorvo(%): Sharing file (@) with timeout 180000 msec"},
        {"time-out -1", {"@", "a", "-1"}, "abc", true, "Sharing file (@) with timeout 180000 msec"},
        {"time-out without digits", {"@", "a", "abc"}, "abc", true, "Sharing file (@) with timeout 180000 msec"},
        {"empty time-out", {"@", "a", ""}, "abc", true, "Sharing file (@) with timeout 180000 msec"},
        {"time-out given", {"@", "a", "2500"}, "abc", true, "Sharing file (@) with timeout 2500 msec"},
        {"two frames", {"@", "a"}, "abc", false, ""},
        {"empty file", {"@", "a", "0"}, "", false, "*** File transfer new : Sharing file(@:a) size is zero..."},
        {"missing file", {"@", "a", "0"}, "<none>", false, "*** File transfer new : Sharing file(@:a) size is zero..."},
        {"directory", {"@", "a", "0"}, "<dir>", false,
         "*** File transfer new : Sharing file(@:a) prepare file share fail..."},
        //  Offered as their low 32 bits, they would complete at that length.
        {"4 GiB and 12345 bytes", {"@", "a", "0"}, "abc", false,
         "*** File transfer new : Sharing file(@:a) prepare file share fail...", (1LL << 32) + 12345},
        {"4 GiB", {"@", "a", "0"}, "abc", false,
         "*** File transfer new : Sharing file(@:a) prepare file share fail...", 1LL << 32},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = files.file("case" + std::to_string(n++));
        if (c.content == "<dir>")
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        else if (c.content != "<none>")
            eh::write_file(p, c.content);
        if (c.sparse) {
            ASSERT_EQ(truncate(p.c_str(), c.sparse), 0);
        }
        Frames cmd{"SHARE_FILE"};
        for (const auto &f : c.cmd)
            cmd.push_back(f == "@" ? p : f);
        sharer.send(cmd);
        auto subst = [&](std::string s) {
            for (size_t at; (at = s.find('@')) != std::string::npos;)
                s.replace(at, 1, p);
            return s;
        };
        if (c.shared) {
            auto ev = sharer.wait_for("SHARED", "a");
            ASSERT_TRUE(ev);
            //  Type, node and channel left out travel as empty texts.
            EXPECT_EQ(ev->frames, Frames({"SHARED", "", "", "", "a", p, eh::hash_text(eh::crc_of(c.content)),
                                          std::to_string(c.content.size())}));
        } else {
            //  Nothing answers a share that could not be made.
            auto head = dealer.request({"HEAD", p, "0"});
            ASSERT_TRUE(head);
            EXPECT_EQ((*head)[1], "HEAD-FAIL");
            EXPECT_EQ(sharer.count("SHARED", "a"), 0u);
        }
        std::string want = subst(c.log);
        size_t pid_at = want.find('%');
        if (pid_at != std::string::npos) {
            //  The priority letter and tag lead the line; the pid varies.
            std::string head = want.substr(0, pid_at), tail = want.substr(pid_at + 1);
            bool found = false;
            for (const auto &line : log.lines(tail))
                found |= line.rfind(head, 0) == 0;
            EXPECT_TRUE(found) << want << "\n" << log.text();
        } else if (!want.empty()) {
            EXPECT_TRUE(log.contains(want)) << want;
        }
        sharer.clear_history();
    }
}

//  Cancellation marks shares: GET is refused, HEAD still answered, and a new
//  SHARE_FILE for the path brings the share back, mapped anew when its file
//  has changed.
TEST_F(Serving, CanceledShareRefusesGetAndComesBackWhenSharedAgain) {
    std::string p2 = files.file("second.bin");
    eh::make_random_file(p2, 500, 9);
    std::string h2 = eh::hash_text(*eh::crc_of_file(p2));
    sharer.send(eh::share_cmd(path, "s1b"));
    sharer.send(eh::share_cmd(p2, "b"));
    sharer.send(eh::share_cmd(p2, "b"));
    ASSERT_TRUE(sharer.wait_for("SHARED", "s1b"));
    ASSERT_TRUE(sharer.wait_for("SHARED", "b"));
    ASSERT_TRUE(sharer.wait_for("SHARED", "b"));

    auto get = [&](const std::string &p, const std::string &id) {
        return dealer.request({"GET", p, p == path ? hash : h2, "0", "10", id}).value_or(Frames{});
    };
    const Frames canceled2{"", "GET-FAIL", p2, h2, "500", "The share has been canceled"};

    //  One of two requesters out: the share stays active for the other.
    sharer.send({"CANCEL_SHARE", "s1"});
    auto ev = sharer.wait_for("CANCELED");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->frames, Frames({"CANCELED", "s1"}));
    EXPECT_TRUE(log.contains("Received request to stop sharing file path=[" + path + "] exchange_id=[s1] properties=[2]"));
    EXPECT_EQ(get(path, "s1"), ok_reply(0, 10));
    eh::pump(100);
    EXPECT_EQ(sharer.count("SENT_CHUNK", "s1"), 0u);
    EXPECT_EQ(get(path, "s1b"), ok_reply(0, 10));
    EXPECT_TRUE(sharer.wait_for("SENT_CHUNK", "s1b"));

    //  Both requesters with one id go at once, and the share is canceled.
    sharer.send({"CANCEL_SHARE", "b"});
    ASSERT_TRUE(sharer.wait_for("CANCELED", "b"));
    EXPECT_TRUE(log.contains("path=[" + p2 + "] exchange_id=[b] properties=[2]"));
    EXPECT_TRUE(log.contains("path=[" + p2 + "] exchange_id=[b] properties=[1]"));
    EXPECT_EQ(get(p2, "b"), canceled2);
    EXPECT_TRUE(log.contains("*** Handle get request: has been canceled (" + p2 + ", " + h2 + ") size(500)"));
    EXPECT_EQ(dealer.request({"HEAD", p2, "h"}).value_or(Frames{}), Frames({"", "HEAD-OK", p2, h2, "500"}));

    //  Shared again before the tick, rewritten: active, new mapping, new
    //  requester only.
    eh::wait_past_mtime(p2);
    h2 = eh::hash_text(eh::make_random_file(p2, 600, 10));
    sharer.send(eh::share_cmd(p2, "b3"));
    auto again = sharer.wait_for("SHARED", "b3");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[6], h2);
    EXPECT_EQ((*again)[7], "600");
    Frames r = get(p2, "b");
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[1], "GET-OK");
    eh::pump(100);
    EXPECT_EQ(sharer.count("SENT_CHUNK", "b"), 0u);
    get(p2, "b3");
    EXPECT_TRUE(sharer.wait_for("SENT_CHUNK", "b3"));

    //  "__ALL__" cancels every share; CANCEL_SHARE without an id is ignored
    //  and extra frames after the id are not read.
    sharer.send({"CANCEL_SHARE"});
    sharer.send({"CANCEL_SHARE", "__ALL__", "extra"});
    ev = sharer.wait_for("CANCELED");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->frames, Frames({"CANCELED", "__ALL__"}));
    EXPECT_EQ(get(path, "s1b"), fail_reply("The share has been canceled"));
    EXPECT_EQ(get(p2, "b3"), Frames({"", "GET-FAIL", p2, h2, "600", "The share has been canceled"}));
    EXPECT_EQ(dealer.request({"HEAD", path, hash}).value_or(Frames{}), Frames({"", "HEAD-OK", path, hash, "1000"}));
    eh::pump(200);
    EXPECT_EQ(sharer.count("CANCELED"), 3u);
}

//  A file that shrinks under its mapping must not bring the process down:
//  the chunk past the new end is refused and the share canceled.
TEST_F(Serving, FileTruncatedBetweenTwoGetsIsRefusedWithoutACrash) {
    struct Cut {
        off_t new_size;
        uint32_t offset;
    };
    const Cut cases[] = {{0, 8192}, {5000, 16384}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("cut to " + std::to_string(c.new_size));
        std::string p = files.file("shrinking" + std::to_string(n));
        std::string id = "cut" + std::to_string(n++);
        eh::make_random_file(p, 65536, 11);
        std::string h = eh::hash_text(*eh::crc_of_file(p));
        sharer.send(eh::share_cmd(p, id));
        ASSERT_TRUE(sharer.wait_for("SHARED", id));
        auto first = dealer.request({"GET", p, h, "0", "4096", id});
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)[1], "GET-OK");

        ASSERT_EQ(truncate(p.c_str(), c.new_size), 0);
        auto cut = dealer.request({"GET", p, h, std::to_string(c.offset), "4096", id});
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, Frames({"", "GET-FAIL", p, h, "65536", "Unrecoverable error, mmap"}));
        EXPECT_TRUE(log.contains("Failed to read from mmaped file, unable to send file " + p +
                                 ". old_size=[65536] new_size=[" + std::to_string(c.new_size) + "]"))
            << log.text();
        auto after = dealer.request({"GET", p, h, "0", "10", id});
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, Frames({"", "GET-FAIL", p, h, "65536", "The share has been canceled"}));
    }
    //  Still serving the untouched share.
    EXPECT_EQ(dealer.request({"GET", path, hash, "0", "10"}).value_or(Frames{}), ok_reply(0, 10));
}

//  A chunk still on its way out when its file shrinks: libzmq's I/O thread
//  writes the reply to the connection in parts, as the peer reads, long
//  after the GET was answered. The reply carries the bytes as they were
//  read, cut to the longest chunk a GET-OK carries; the next GET finds the
//  file shrunk and fails the fetch; the sharer lives on.
TEST_F(Serving, ChunkOnItsWayWhenItsFileShrinksArrivesAsRead) {
    const size_t size = 64u << 20, bound = 4u << 20;
    std::string p = files.file("shrinks.bin");
    eh::make_random_file(p, size, 13);
    const std::string first = eh::read_file(p).substr(0, bound);
    const std::string h = eh::hash_text(*eh::crc_of_file(p));
    sharer.send(eh::share_cmd(p, "cut"));
    ASSERT_TRUE(sharer.wait_for("SHARED", "cut", 30000));

    //  A peer that reads nothing: a first reply fills its queue of one, so
    //  that the chunk waits in the sharer's libzmq behind a small receive
    //  buffer, far less than a chunk.
    FakeFetcher slow(sharer.port(), 1, 65536);
    slow.set_reading(false);
    slow.send({"GET", path, hash, "0", "10", "s1"});
    ASSERT_TRUE(sent_event());
    slow.send({"GET", p, h, "0", std::to_string(size), "cut"});
    auto served = sent_event();
    ASSERT_TRUE(served);
    eh::pump(100);
    ASSERT_EQ(truncate(p.c_str(), 0), 0);

    slow.set_reading(true);
    EXPECT_EQ(slow.next().value_or(Frames{}), ok_reply(0, 10));
    auto r = slow.next(30000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 8u);
    EXPECT_EQ(Frames(r->begin(), r->begin() + 7),
              Frames({"", "GET-OK", p, h, std::to_string(size), "0", std::to_string(bound)}));
    EXPECT_TRUE((*r)[7] == first) << "the chunk as it was read";
    EXPECT_EQ(served->frames, Frames({"SENT_CHUNK", p, std::to_string(size), std::to_string(bound), "0", h,
                                      "application/test", "chan", "", "cut"}));

    auto next = slow.request({"GET", p, h, std::to_string(bound), std::to_string(bound), "cut"});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, Frames({"", "GET-FAIL", p, h, std::to_string(size), "Unrecoverable error, mmap"}));
    EXPECT_EQ(dealer.request({"GET", path, hash, "0", "10"}).value_or(Frames{}), ok_reply(0, 10));
}

//  With chunk replies stuck behind a peer that does not read, the engine
//  still stops, and the copies that libzmq held go with it: none outlives
//  the halt.
TEST_F(Serving, HaltWithChunkCopiesHeldLetsEveryCopyGo) {
    std::string big = files.file("big.bin");
    const size_t size = 32u << 20;
    eh::make_random_file(big, size, 3);
    sharer.send(eh::share_cmd(big, "big"));
    auto shared = sharer.wait_for("SHARED", "big", 30000);
    ASSERT_TRUE(shared);
    FakeFetcher hold(sharer.port(), 1, 65536);
    hold.set_reading(false);
    for (int i = 0; i < 4; i++)
        hold.send({"GET", big, (*shared)[6], "0", std::to_string(size), "big"});
    ASSERT_TRUE(eh::wait_until([&] { return sharer.count("SENT_CHUNK", "big") == 4; }));
    //  The first reply may have gone whole into the peer's queue of one;
    //  the others wait in the sharer's libzmq.
    ASSERT_GE(xfer_chunk_copies_outstanding(), 3 * (size_t) XFER_SERVE_CHUNK_MAX);
    EXPECT_TRUE(sharer.halt());
    EXPECT_EQ(xfer_chunk_copies_outstanding(), 0u);
    //  The copies libzmq gave back at the stop are freed, not kept for
    //  reuse by an engine that has gone.
    EXPECT_EQ(xfer_chunk_spares_held(), 0);
}

//  Idle and canceled shares leave at a housekeeping tick. Chunk replies
//  still held by the messaging layer carry copies of their own: they hold
//  no share back, and still arrive whole after it has gone. A path whose
//  share has gone is mapped anew when shared again.
TEST_F(Serving, ShareExpiryOutrunsChunkRepliesStillHeld) {
    std::string big = files.file("held.bin");
    const size_t size = 32u << 20;
    eh::make_random_file(big, size, 5);
    std::string idle = files.file("idle.bin");
    eh::make_random_file(idle, 100, 6);
    std::string idle_hash = eh::hash_text(*eh::crc_of_file(idle));
    //  Canceled with "__ALL__": it keeps its two requesters until it goes.
    sharer.send(eh::share_cmd(path, "s1-again"));
    ASSERT_TRUE(sharer.wait_for("SHARED", "s1-again"));
    sharer.send({"CANCEL_SHARE", "__ALL__"});
    ASSERT_TRUE(sharer.wait_for("CANCELED", "__ALL__"));

    sharer.send(eh::share_cmd(big, "held", "1000"));
    sharer.send(eh::share_cmd(idle, "idle", "1000"));
    auto shared = sharer.wait_for("SHARED", "held", 30000);
    ASSERT_TRUE(shared);
    ASSERT_TRUE(sharer.wait_for("SHARED", "idle"));
    const std::string big_hash = (*shared)[6];

    //  A peer that asks for the file four times and reads nothing: the
    //  replies stay queued in the messaging layer.
    FakeFetcher hold(sharer.port(), 1, 65536);
    hold.set_reading(false);
    for (int i = 0; i < 4; i++)
        hold.send({"GET", big, big_hash, "0", std::to_string(size), "held"});
    ASSERT_TRUE(eh::wait_until([&] { return sharer.count("SENT_CHUNK", "held") == 4; }));

    ASSERT_TRUE(log.wait_for("Transfer expired: " + idle + " (" + idle_hash + "). Number of properties=[1]", eh::kTickWait));
    EXPECT_TRUE(log.contains("Transfer expired: " + path + " (" + hash + "). Number of properties=[2]"));
    EXPECT_TRUE(log.contains("Transfer expired: " + big + " (" + big_hash + "). Number of properties=[1]"));
    EXPECT_EQ(dealer.request({"GET", idle, idle_hash, "0", "10"}).value_or(Frames{}),
              Frames({"", "GET-FAIL", "The file is not being shared"}));
    EXPECT_EQ(dealer.request({"HEAD", big, big_hash}).value_or(Frames{}),
              Frames({"", "HEAD-FAIL", "Invalid hash or path provided"}));

    //  Let the replies go: each is the file's first 4 MiB, as it was read.
    const std::string first = eh::read_file(big).substr(0, 4u << 20);
    size_t got = 0;
    for (; got < 4; got++) {
        auto r = hold.next(30000);
        if (!r)
            break;
        ASSERT_EQ(r->size(), 8u);
        EXPECT_EQ((*r)[6], std::to_string(first.size()));
        EXPECT_TRUE((*r)[7] == first);
    }
    ASSERT_EQ(got, 4u);

    //  Gone for good: sharing the path again maps what is there now.
    eh::make_random_file(idle, 120, 8);
    sharer.send(eh::share_cmd(idle, "idle2"));
    auto again = sharer.wait_for("SHARED", "idle2");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[6], eh::hash_text(*eh::crc_of_file(idle)));
    EXPECT_EQ((*again)[7], "120");
}

//  A receiver that asks for more chunks than its allowance of copies held
//  at once (a few hundred fetches, or one that reads nothing) has the rest
//  of its GETs wait, up to a bound, while other receivers are served at
//  once; what waits is served once its earlier chunks have gone, and what
//  passes the bound is dropped with a line, never silently.
class ServingWaits : public Serving {
  protected:
    void SetUp() override {
        Serving::SetUp();
        p = files.file("many.bin");
        eh::make_random_file(p, 2 * chunk, 17);
        data = eh::read_file(p);
        h = eh::hash_text(eh::crc_of(data));
        sharer.send(eh::share_cmd(p, "many"));
        ASSERT_TRUE(sharer.wait_for("SHARED", "many"));
    }
    //  A GET of the chunk at offset i: each i its own request.
    Frames get(size_t i, const std::string &xid = "many") const {
        return {"GET", p, h, std::to_string(i), n, xid};
    }
    bool right(const Frames &reply, size_t i) const {
        return reply.size() == 8 && reply[5] == std::to_string(i) && reply[7] == data.substr(i, chunk);
    }
    //  A receiver that reads nothing, with the GETs of the chunks at 0 to
    //  asked - 1 sent.
    std::unique_ptr<FakeFetcher> stuck_with(size_t asked) const {
        auto stuck = std::make_unique<FakeFetcher>(sharer.port(), 1, 65536);
        stuck->set_reading(false);
        for (size_t i = 0; i < asked; i++)
            stuck->send(get(i));
        return stuck;
    }
    //  Of the replies that came, those that answer the GETs from offset 0
    //  on, in the order asked.
    size_t in_order(FakeFetcher &f) const {
        size_t right_ones = 0;
        for (size_t i = 0; f.pending() > 0; i++) {
            auto reply = f.next(0);
            right_ones += reply && right(*reply, i);
        }
        return right_ones;
    }
    size_t served() { return sharer.count("SENT_CHUNK", "many") + sharer.count("SENT_FILE", "many"); }

    const size_t chunk = 305600;
    const std::string n = std::to_string(chunk);
    const std::string dropped_text = "bytes of chunks not sent yet, request dropped (";
    std::string p, data, h;
};

TEST_F(ServingWaits, ReceiverThatStopsReadingStallsOnlyItself) {
    const size_t asked = 1300;
    auto stuck = stuck_with(asked);
    //  Served up to the allowance, then as many wait as may, then dropped.
    const std::string dropped = dropped_text + p;
    ASSERT_TRUE(eh::wait_until([&] { return served() + XFER_SERVE_WAITING_RECEIVER + log.count(dropped) == asked; },
                               30000))
        << served() << " served, " << log.count(dropped) << " dropped";
    EXPECT_GT(log.count(dropped), 0u);
    EXPECT_GE(xfer_chunk_copies_outstanding() + chunk, (size_t) XFER_SERVE_COPIES_MAX) << "the allowance is full";
    const size_t lost = log.count(dropped);

    auto r = dealer.request(get(7), 2000);
    ASSERT_TRUE(r) << "the second receiver was not answered";
    EXPECT_EQ(Frames(r->begin(), r->begin() + 7), Frames({"", "GET-OK", p, h, std::to_string(2 * chunk), "7", n}));
    EXPECT_TRUE(right(*r, 7)) << "the chunk's bytes";

    //  Reading again, the first receiver gets every GET that waited, in
    //  the order it asked.
    stuck->set_reading(true);
    const size_t answered = asked - lost;
    EXPECT_TRUE(eh::wait_until([&] { return stuck->pending() == answered; }, 60000))
        << stuck->pending() << " of " << answered;
    EXPECT_EQ(in_order(*stuck), answered);
    EXPECT_EQ(log.count(dropped), lost);

    //  A receiver that leaves with GETs waiting costs nothing after it.
    stuck = stuck_with(400);
    ASSERT_TRUE(eh::wait_until([&] { return xfer_chunk_copies_outstanding() + chunk > XFER_SERVE_COPIES_MAX; }));
    stuck.reset();      //  linger 0: the connection goes with its replies
    //  What waited is served to nobody once the replies have gone, then
    //  nothing is held and nothing more is served.
    size_t last = served();
    auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(eh::wait_until(
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (served() != last || xfer_chunk_copies_outstanding() != 0) {
                last = served();
                since = now;
            }
            return now - since > std::chrono::milliseconds(300);
        },
        30000))
        << xfer_chunk_copies_outstanding() << " bytes still held";
}

//  A GET asked again while it waits (the fetching side's time-out came
//  first) is answered once; one too large to keep is dropped with a line.
TEST_F(ServingWaits, GetAskedAgainWhileItWaitsIsAnsweredOnce) {
    const size_t asked = 300;
    auto stuck = stuck_with(asked);
    ASSERT_TRUE(eh::wait_until([&] { return xfer_chunk_copies_outstanding() + chunk > XFER_SERVE_COPIES_MAX; }));
    ASSERT_LT(served(), asked - 1) << "the last GETs wait";
    stuck->send(get(asked - 1));
    const std::string large(XFER_SERVE_WAITING_RECEIVER_HEAP, 'x');
    stuck->send(get(0, large));
    EXPECT_TRUE(log.wait_for(dropped_text + p));

    stuck->set_reading(true);
    EXPECT_TRUE(eh::wait_until([&] { return stuck->pending() == asked; }, 30000)) << stuck->pending();
    eh::pump(300);
    EXPECT_EQ(stuck->pending(), asked) << "one answer for the GET asked twice, none for the large one";
    EXPECT_EQ(log.count(dropped_text + p), 1u);
}

//  What waits is bounded by what it holds in the heap, frames included: a
//  receiver at its allowance that pads its GETs with empty frames (2 bytes
//  each on the wire, hundreds in the heap) has them refused with the line,
//  unkept, while a GET of a fetch with a hundred further requesters still
//  waits and is served.
TEST_F(ServingWaits, GetsPaddedWithEmptyFramesAreRefusedUnkept) {
    size_t asked = 300;
    auto stuck = stuck_with(asked);
    ASSERT_TRUE(eh::wait_until([&] { return xfer_chunk_copies_outstanding() + chunk > XFER_SERVE_COPIES_MAX; }));
    Frames many_ids = get(asked++);
    for (int i = 0; i < 100; i++)
        many_ids.push_back("requester-" + std::to_string(i));
    stuck->send(many_ids);

    const size_t heap_before = heap_in_use();
    const size_t padded = 10;
    for (size_t k = 0; k < padded; k++) {
        Frames req = get(asked + k);
        req.resize(req.size() + 50000);
        stuck->send(req);
    }
    const std::string dropped = dropped_text + p;
    EXPECT_TRUE(eh::wait_until([&] { return log.count(dropped) == padded; }, 60000)) << log.count(dropped);
    size_t gets = 0, heap = 0;
    xfer_waiting_held(&gets, &heap);
    EXPECT_LE(heap, (size_t) XFER_SERVE_WAITING_RECEIVER_HEAP);
    EXPECT_LT(heap_in_use(), heap_before + (16u << 20)) << "the heap grew by " << (heap_in_use() - heap_before);

    //  Another receiver's GET with a hundred ids is served at once, and the
    //  stuck one's, which waited, once it reads.
    many_ids[3] = "0";
    auto r = dealer.request(many_ids);
    ASSERT_TRUE(r);
    EXPECT_TRUE(right(*r, 0));
    stuck->set_reading(true);
    EXPECT_TRUE(eh::wait_until([&] { return stuck->pending() == asked; }, 60000)) << stuck->pending();
    EXPECT_EQ(in_order(*stuck), asked);
    EXPECT_EQ(log.count(dropped), padded);
}

//  GETs that wait cost nothing while nothing changes: the loop sleeps
//  until a request comes or a copy is released.
TEST_F(ServingWaits, LoopSleepsWhileGetsWait) {
    const size_t asked = 300;
    auto stuck = stuck_with(asked);
    size_t gets = 0, heap = 0;
    ASSERT_TRUE(eh::wait_until([&] {
        xfer_waiting_held(&gets, &heap);
        return gets > 0 && served() + gets == asked;
    })) << served() << " served, " << gets << " waiting";
    //  A window in which nothing arrived and nothing was freed: libzmq may
    //  still hand a reply to the kernel's buffers after the receiver
    //  stopped reading, and the GET that room serves turns the loop. The
    //  loop's own time-out may fall in the window, once.
    unsigned long turns = 0;
    bool quiet = false;
    for (int window = 0; window < 10 && !quiet; window++) {
        const size_t held = xfer_chunk_copies_outstanding(), waiting = gets;
        const unsigned long before = xfer_loop_turns();
        eh::pump(500);
        turns = xfer_loop_turns() - before;
        xfer_waiting_held(&gets, &heap);
        quiet = xfer_chunk_copies_outstanding() == held && gets == waiting;
    }
    ASSERT_TRUE(quiet) << "copies were freed in every window";
    EXPECT_LE(turns, 1u);
    EXPECT_TRUE(eh::wait_until([&] {
        xfer_waiting_held(&gets, &heap);
        return served() + gets == asked;
    })) << served() << " served, " << gets << " waiting";
    stuck->set_reading(true);
    EXPECT_TRUE(eh::wait_until([&] { return stuck->pending() == asked; }, 60000)) << stuck->pending();
}

//  A receiver that has left the network acknowledges nothing; the
//  connections the ROUTER accepts give up on unacknowledged data after
//  their time-out, and their replies with them, instead of after TCP's own
//  retries (some 15 minutes).
TEST_F(Serving, AcceptedConnectionsGiveUpOnUnacknowledgedData) {
    ASSERT_TRUE(dealer.request({"HEAD", path, hash}));
    std::vector<unsigned int> timeouts;
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    ASSERT_NE(dir, nullptr);
    for (struct dirent *e; (e = readdir(dir)) != nullptr;)
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    closedir(dir);
    for (int fd : fds) {
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != sharer.port() ||
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || listening)
            continue;
        unsigned int timeout = 0;
        len = sizeof timeout;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len), 0);
        timeouts.push_back(timeout);
    }
    EXPECT_EQ(timeouts, std::vector<unsigned int>{XFER_ROUTER_MAXRT_MS}) << "one accepted connection, its time-out";
}

//  Offsets and sizes of 2^31 and more, on a sparse file: "%ld" texts are
//  negative, the size in SHARED and in a long GET-FAIL is unsigned.
TEST(ServingBig, SizesFrom2GiBTravelAsSignedText) {
    Engine sharer;
    ASSERT_TRUE(sharer.ok());
    eh::TempDir files;
    std::string p = files.file("sparse.bin");
    const uint64_t size = (1ull << 31) + 100;
    std::string tail(100, '\0');
    for (size_t i = 0; i < tail.size(); i++)
        tail[i] = static_cast<char>(i * 7 + 1);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(1ull << 31)), 100);
    close(fd);

    sharer.send(eh::share_cmd(p, "s", "600000", "t", "n", "c"));
    auto shared = sharer.wait_for("SHARED", "s", 120000);
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)[7], "2147483748");
    const std::string h = (*shared)[6];
    const std::string ssize = "-2147483548";
    ASSERT_EQ(eh::signed32(size), ssize);

    FakeFetcher dealer(sharer.port());
    EXPECT_EQ(dealer.request({"HEAD", p, h}).value_or(Frames{}), Frames({"", "HEAD-OK", p, h, ssize}));

    struct Big {
        const char *name;
        std::string off, len;
        std::string expect_off, expect_n, data, word;
    };
    const Big cases[] = {
        {"offset 2^31 as %ld text", "-2147483648", "100", "-2147483648", "100", tail, "SENT_FILE"},
        {"offset 2^31 unsigned, length above 2^31", "2147483648", ssize, "-2147483648", "100", tail, "SENT_FILE"},
        {"a chunk at the start", "0", "16", "0", "16", std::string(16, '\0'), "SENT_CHUNK"},
        {"the last bytes", "-2147483558", "100", "-2147483558", "10", tail.substr(90), "SENT_FILE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = dealer.request({"GET", p, h, c.off, c.len, "s"});
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, Frames({"", "GET-OK", p, h, ssize, c.expect_off, c.expect_n, c.data}));
        auto ev = sharer.wait_for([](const Event &e) { return e.word().rfind("SENT_", 0) == 0; });
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->frames, Frames({c.word, p, ssize, c.expect_n, c.expect_off, h, "t", "c", "n", "s"}));
    }
    EXPECT_EQ(dealer.request({"GET", p, h, "-1", "1", "s"}).value_or(Frames{}),
              Frames({"", "GET-FAIL", p, h, "2147483748", "Offset out of range"}));
}

}  // namespace
