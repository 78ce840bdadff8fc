// A fetching engine and a fake sharer that answers only when the test
// says so, for the cases that must hold a fetch open at a chosen step.
#ifndef TORVO_TEST_FAKE_SHARER_FIXTURE_H
#define TORVO_TEST_FAKE_SHARER_FIXTURE_H

#include <gtest/gtest.h>

#include "support/engine_harness.h"

//  A FILE for a 100-byte file of a fake sharer, asked for in chunks of 40
//  bytes, with a request time-out that no test waits for.
inline eh::FileCmd fetch_from(const eh::FakeSharer &fake, const std::string &xid, const std::string &path,
                              const std::string &hash, const std::string &timeout = "600000",
                              const std::string &retries = "2") {
    eh::FileCmd c;
    c.xid = xid;
    c.path = path;
    c.hash = hash;
    c.size = "100";
    c.port = fake.port_text();
    c.timeout = timeout;
    c.retries = retries;
    c.chunk = "40";
    return c;
}

class FakeSharerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fetcher.ok());
        ASSERT_GT(fake.port(), 0);
    }
    void TearDown() override {
        if (HasFailure())
            log.dump();
    }

    eh::FileCmd fetch_cmd(const std::string &xid, const std::string &path, const std::string &hash,
                          const std::string &timeout = "600000", const std::string &retries = "2") {
        return fetch_from(fake, xid, path, hash, timeout, retries);
    }

    //  The main requester's FILE, its QUEUED and its first GET; then the
    //  further requesters join while that GET is in flight.
    std::optional<eh::FakeSharer::Request> open_fetch(const std::vector<eh::FileCmd> &cmds) {
        fetcher.send(cmds.at(0).frames());
        if (!fetcher.wait_for("QUEUED", cmds[0].xid))
            return std::nullopt;
        auto get = fake.next_request();
        for (size_t i = 1; i < cmds.size(); i++) {
            fetcher.send(cmds[i].frames());
            if (!fetcher.wait_for("QUEUED", cmds[i].xid))
                return std::nullopt;
        }
        return get;
    }

    eh::LogCapture log;         //  first, so that it sees the engine start
    eh::Engine fetcher;
    eh::FakeSharer fake;
};

#endif
