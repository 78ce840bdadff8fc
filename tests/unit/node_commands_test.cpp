// The command words the core handles itself: the settings, the pass-through
// to the engine and the stop; and the dispatch's exact matching of words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_private.h"
#include "support/log_capture.h"

namespace {

//  A node as the start-up leaves it, with a real engine pipe whose other
//  end the test reads.
struct CommandFixture : testing::Test {
    local_node_t node;
    core_state_t core;
    void *engine = NULL;

    void SetUp() override
    {
        memset(&node, 0, sizeof node);
        memset(&core, 0, sizeof core);
        node.use_udp_discovery = 1;
        node.use_node_expiry = 1;
        node.liveness_timeout = 15000;
        core.poll_items[0].events = ZMQ_POLLIN;
        core.ctx = zctx_new();
        ASSERT_NE(nullptr, core.ctx);
        engine = zsocket_new(core.ctx, ZMQ_PAIR);
        ASSERT_EQ(0, zsocket_bind(engine, "inproc://commands-test"));
        core.transfer_pipe = zsocket_new(core.ctx, ZMQ_PAIR);
        ASSERT_EQ(0, zsocket_connect(core.transfer_pipe, "inproc://commands-test"));
    }
    void TearDown() override { zctx_destroy(&core.ctx); }

    //  Runs one command made of the given frames.
    int run(const std::vector<std::string> &frames)
    {
        zmsg_t *msg = zmsg_new();
        for (const std::string &frame : frames)
            zmsg_addmem(msg, frame.data(), frame.size());
        int rc = core_handle_command(&node, &core, msg);
        zmsg_destroy(&msg);
        return rc;
    }

    //  The frames the engine received, or none after a short wait.
    std::vector<std::string> engine_received()
    {
        std::vector<std::string> frames;
        zmq_pollitem_t item = { engine, 0, ZMQ_POLLIN, 0 };
        if (zmq_poll(&item, 1, 200) != 1)
            return frames;
        zmsg_t *msg = zmsg_recv(engine);
        for (zframe_t *f = zmsg_first(msg); f; f = zmsg_next(msg))
            frames.emplace_back((const char *) zframe_data(f), zframe_size(f));
        zmsg_destroy(&msg);
        return frames;
    }
};

}  // namespace

TEST_F(CommandFixture, LivenessTimeoutReadsCIntegersInSigned32Bits)
{
    struct Case {
        const char *text;
        bool taken;
        int value;
    } cases[] = {
        { "15000", true, 15000 },
        { "0", true, 0 },
        { "-1", true, -1 },
        { "  +42", true, 42 },
        { "0x10", true, 16 },
        { "010", true, 8 },
        { "42abc", true, 42 },
        { "2147483647", true, 2147483647 },
        { "-2147483648", true, -2147483647 - 1 },
        { "-1294967296", true, -1294967296 },   //  3000000000 as the native sends it
        { "2147483648", false, 0 },
        { "-2147483649", false, 0 },
        { "99999999999999999999", false, 0 },
        { "abc", false, 0 },
        { "", false, 0 },
        { " ", false, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        node.liveness_timeout = 777;
        LogCapture log;
        EXPECT_EQ(0, run({ "SET_LIVENESS_TIMEOUT", c.text }));
        std::string logged = log.text();
        if (c.taken) {
            EXPECT_EQ(c.value, node.liveness_timeout);
            EXPECT_EQ(log_line('V', "Setting liveness timeout to " + std::to_string(c.value)), logged);
        }
        else {
            EXPECT_EQ(777, node.liveness_timeout);
            EXPECT_EQ("", logged);
        }
    }
}

TEST_F(CommandFixture, SwitchesFollowTheirLeadingDigits)
{
    struct Case {
        const char *text;
        int on;
    } cases[] = {
        { "1", 1 }, { "0", 0 }, { "2", 1 }, { "00", 0 }, { "10x", 1 },
        { "abc", 0 }, { "", 0 }, { "-1", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const char *state = c.on ? "on" : "off";

        node.use_udp_discovery = !c.on;
        core.poll_items[0].events = c.on ? 0 : ZMQ_POLLIN;
        LogCapture udp_log;
        EXPECT_EQ(0, run({ "USE_UDP_DISCOVERY", c.text }));
        EXPECT_EQ(log_line('V', std::string("Set udp discovery ") + state), udp_log.text());
        EXPECT_EQ(c.on, node.use_udp_discovery);
        //  While off, the heartbeat socket is not even polled.
        EXPECT_EQ(c.on ? ZMQ_POLLIN : 0, core.poll_items[0].events);

        node.use_node_expiry = !c.on;
        LogCapture expiry_log;
        EXPECT_EQ(0, run({ "USE_NODE_EXPIRY", c.text }));
        EXPECT_EQ(log_line('V', std::string("Set node expiry ") + state), expiry_log.text());
        EXPECT_EQ(c.on, node.use_node_expiry);
    }
}

TEST_F(CommandFixture, MissingArgumentLeavesEverySettingAlone)
{
    for (const char *word : { "SET_LIVENESS_TIMEOUT", "USE_UDP_DISCOVERY", "USE_NODE_EXPIRY" }) {
        SCOPED_TRACE(word);
        LogCapture log;
        EXPECT_EQ(0, run({ word }));
        EXPECT_EQ("", log.text());
        EXPECT_EQ(15000, node.liveness_timeout);
        EXPECT_EQ(1, node.use_udp_discovery);
        EXPECT_EQ(1, node.use_node_expiry);
        EXPECT_EQ(ZMQ_POLLIN, core.poll_items[0].events);
    }
}

TEST_F(CommandFixture, EngineCommandsPassThroughUnchanged)
{
    const std::string binary("a\0b", 3);
    EXPECT_EQ(0, run({ "IO_CMD", "SHARE_FILE", "/tmp/f", "id", "0", "t", "", "chat" }));
    EXPECT_EQ((std::vector<std::string>{ "SHARE_FILE", "/tmp/f", "id", "0", "t", "", "chat" }),
              engine_received());
    EXPECT_EQ(0, run({ "IO_CMD", "CANCEL_SHARE", binary }));
    EXPECT_EQ((std::vector<std::string>{ "CANCEL_SHARE", binary }), engine_received());
    //  Nothing after the word: nothing for the engine.
    EXPECT_EQ(0, run({ "IO_CMD" }));
    EXPECT_TRUE(engine_received().empty());
}

TEST_F(CommandFixture, WordsMatchWholeAndExact)
{
    EXPECT_EQ(1, run({ "HALT" }));
    for (const char *word : { "halt", "HALTX", "HAL", "", "IO_CMDX", "USE_NODE_EXPIRY " }) {
        SCOPED_TRACE(std::string("word \"") + word + "\"");
        LogCapture log;
        EXPECT_EQ(0, run({ word, "0" }));
        EXPECT_EQ("", log.text());
        EXPECT_EQ(1, node.use_node_expiry);
        EXPECT_TRUE(engine_received().empty());
    }
}
