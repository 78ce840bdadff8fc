// The two parsers of outside input in the mesh: the heartbeat datagram
// (split, checks, the fields it gives and the restart test) and the split
// of a node message into a mesh_msg_t.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node_private.h"
#include "support/frames.h"
#include "support/log_capture.h"

namespace {

struct Refused {
    const char *datagram;
    const char *first_line;         //  logged before "Ignoring invalid heartbeat message"
};

TEST(HeartbeatParse, RefusedWithTheirLogLines)
{
    const Refused rows[] = {
        { "",                                   "1 Field is NULL" },
        { "02",                                 "1 Field is NULL" },
        { "02 AB12CD34EF56C000",                "2 Field is NULL" },
        { "02 AB12CD34EF56C000 5x000 100001",   "2 field not digit" },
        { "02 AB12CD34EF56C000 -5000 100001",   "2 field not digit" },
        { "02 AB12CD34EF56C000 50000",          "3 Field is NULL" },
        { "02 AB12CD34EF56C000 50000 10000a",   "3 field not digit" },
        { "02 AB12CD34EF56C000 50000 100001\n", "3 field not digit" },
        { "03 AB12CD34EF56C000 50000 100001 50001", "PROTOCOL ERROR" },
        { "2 AB12CD34EF56C000 50000 100001 50001",  "PROTOCOL ERROR" },
        { "020 AB12CD34EF56C000 50000 100001 50001", "PROTOCOL ERROR" },
        //  a leading blank makes field 0 empty and shifts the others
        { " AB12CD34EF56C000 50000 100001",     "PROTOCOL ERROR" },
        { " 02 AB12CD34EF56C000 50000 100001",  "2 field not digit" },
        //  the digit checks come before the version check
        { "03 AB12CD34EF56C000 5x000 100001",   "2 field not digit" },
    };
    for (const Refused &row : rows) {
        SCOPED_TRACE(std::string("datagram: [") + row.datagram + "]");
        discovery_t out;
        memset(&out, 0, sizeof out);
        int rc = 0;
        std::string log = logged_by([&] { rc = heartbeat_parse(row.datagram, strlen(row.datagram), &out, 15000); });
        EXPECT_EQ(rc, -1);
        size_t first = log.find(row.first_line);
        size_t second = log.find("Ignoring invalid heartbeat message");
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_NE(second, std::string::npos) << log;
        EXPECT_LT(first, second) << log;
    }
}

struct Accepted {
    std::string datagram;
    const char *name;
    int pub_port;
    const char *checksum;
    int pull_port;
};

TEST(HeartbeatParse, AcceptedFields)
{
    const Accepted rows[] = {
        { "02 AB12CD34EF56C000 49152 100001 49153", "AB12CD34EF56C000", 49152, "100001", 49153 },
        //  ports under 10000 travel zero-padded
        { "02 AB12CD34EF56C000 09000 200007 09001", "AB12CD34EF56C000", 9000, "200007", 9001 },
        //  four fields: no PULL port
        { "02 AB12CD34EF56C000 49152 100001", "AB12CD34EF56C000", 49152, "100001", 0 },
        //  a PULL field that is not all digits means none
        { "02 AB12CD34EF56C000 49152 100001 49153\n", "AB12CD34EF56C000", 49152, "100001", 0 },
        { "02 AB12CD34EF56C000 49152 100001 4x153", "AB12CD34EF56C000", 49152, "100001", 0 },
        //  six or more parts: the first five count
        { "02 AB12CD34EF56C000 49152 100001 49153 junk more", "AB12CD34EF56C000", 49152, "100001", 49153 },
        //  the name is cut to 16 characters, the version to 22
        { "02 AB12CD34EF56C000EXTRA 49152 100001 49153", "AB12CD34EF56C000", 49152, "100001", 49153 },
        { "02 N 1 12345678901234567890123456 2", "N", 1, "1234567890123456789012", 2 },
        //  two blanks make an empty field, which passes the digit check
        { "02 N  100001 49153", "N", 0, "100001", 49153 },
        { "02  49152 100001", "", 49152, "100001", 0 },
        //  a blank at the end is an empty last field
        { "02 N 49152 100001 ", "N", 49152, "100001", 0 },
        //  the text ends at the first NUL
        { std::string("02 N 49152 100001 49153\0 9", 27), "N", 49152, "100001", 49153 },
    };
    for (const Accepted &row : rows) {
        SCOPED_TRACE("datagram: [" + row.datagram + "]");
        discovery_t out;
        memset(&out, 0x55, sizeof out);
        ASSERT_EQ(heartbeat_parse(row.datagram.data(), row.datagram.size(), &out, 15000), 0);
        EXPECT_STREQ(out.name, row.name);
        EXPECT_EQ(out.pub_port, row.pub_port);
        EXPECT_STREQ(out.checksum, row.checksum);
        EXPECT_EQ(out.pull_port, row.pull_port);
        EXPECT_EQ(out.monitor, 1);
    }
}

TEST(HeartbeatParse, MonitorFollowsTheLivenessTimeout)
{
    const char *datagram = "02 N 49152 100001 49153";
    for (int timeout : { 15000, 1, 0, -1 }) {
        SCOPED_TRACE(timeout);
        discovery_t out;
        ASSERT_EQ(heartbeat_parse(datagram, strlen(datagram), &out, timeout), 0);
        EXPECT_EQ(out.monitor, timeout > 0 ? 1 : 0);
    }
}

//  Only 255 bytes of a datagram count; nothing past them is read, and a
//  field that runs over its buffer is cut, not copied whole.
TEST(HeartbeatParse, LongDatagramsAreCut)
{
    std::string datagram = "02 " + std::string(200, 'N') + " 49152 " + std::string(300, '7');
    discovery_t out;
    ASSERT_EQ(heartbeat_parse(datagram.data(), datagram.size(), &out, 15000), 0);
    EXPECT_EQ(std::string(out.name), std::string(16, 'N'));
    EXPECT_EQ(std::string(out.checksum), std::string(22, '7'));

    //  the 256th byte would make field 2 fail its digit check
    std::string cut = "02 N 4915" + std::string(246, '2') + "x 100001";
    ASSERT_EQ(cut.size() > 255, true);
    std::string log = logged_by([&] { EXPECT_EQ(heartbeat_parse(cut.data(), cut.size(), &out, 15000), -1); });
    EXPECT_NE(log.find("3 Field is NULL"), std::string::npos) << log;
}

TEST(HeartbeatParse, RestartTest)
{
    struct Row { const char *heartbeat, *stored; int restarted; };
    const Row rows[] = {
        { "200001", "100007", 1 },           //  second launch against the first
        { "100009", "100007", 0 },           //  same launch, changed channels
        { "200001", "-1", 0 },               //  no channel list accepted yet
        { "100000", "200001", 0 },           //  100000 or less never counts
        { "99999", "200001", 0 },
        { "300001", "200005 49153", 1 },     //  stored text with the PULL port
        { "200002", "200005 49153", 0 },
        //  2^32 + 100001: a 32-bit reading would wrap to the same launch
        { "4295067297", "100001", 1 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.heartbeat) + " vs " + row.stored);
        std::string log = logged_by([&] { EXPECT_EQ(heartbeat_is_restart(row.heartbeat, row.stored), row.restarted); });
        EXPECT_EQ(log.find("discovery.checksum : ") != std::string::npos, row.restarted == 1) << log;
    }
}

//  ------------------------------------------------------------------ node messages

TEST(MeshMsgSplit, ShortMessagesAreDropped)
{
    const Frames rows[] = {
        {},
        { "@AB12CD34EF56C000" },
        { "chat" },
        { "chat", "SENDER" },
        { "chat", "SENDER", "DATA" },
        { "@AB12CD34EF56C000", "chat", "SENDER", "DATA" },
    };
    for (const Frames &row : rows) {
        SCOPED_TRACE(row.size());
        mesh_msg_t *out = (mesh_msg_t *) 0x1;
        EXPECT_EQ(mesh_msg_split(message_of(row), &out), -1);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(MeshMsgSplit, Fields)
{
    const std::string zeros("a\0b\0", 4);
    struct Row {
        Frames in;
        const char *channel, *node, *type;
        int kind, internal;
        Frames payload;
    };
    const Row rows[] = {
        { { "chat", "S", "DATA", "text/plain", "x" }, "chat", "S", "text/plain", KIND_DATA, 0, { "x" } },
        { { "chat", "S", "DATA", "t" }, "chat", "S", "t", KIND_DATA, 0, {} },
        { { "@T", "chat", "S", "FILE", "t", "1", "2", "3", "4", "5", "6" }, "chat", "S", "t",
          KIND_FILE, 0, { "1", "2", "3", "4", "5", "6" } },
        { { "chat", "S", "data", "t" }, "chat", "S", "t", KIND_OTHER, 0, {} },
        { { "chat", "S", "DATAX", "t" }, "chat", "S", "t", KIND_OTHER, 0, {} },
        //  only the first "@" frame is a topic
        { { "@T", "@U", "S", "DATA", "t" }, "@U", "S", "t", KIND_DATA, 0, {} },
        //  a channel that begins with "@" is read as a topic
        { { "@chat", "S", "DATA", "t", "p" }, "S", "DATA", "p", KIND_OTHER, 0, {} },
        { { "", "S", "DATA", "t", "" }, "", "S", "t", KIND_DATA, 0, { "" } },
        { { "chat", "S", "DATA", "t", zeros, "", zeros }, "chat", "S", "t", KIND_DATA, 0,
          { zeros, "", zeros } },
        //  internal: the 26 characters, whatever follows them
        { { "Nimra", "S", "DATA", "application/nimra-internal    7", "BEACON" }, "Nimra", "S",
          "application/nimra-internal    7", KIND_DATA, 1, { "BEACON" } },
        { { "Nimra", "S", "DATA", "application/nimra-internal" }, "Nimra", "S",
          "application/nimra-internal", KIND_DATA, 1, {} },
        { { "chat", "S", "FILE", "application/nimra-internalxyz" }, "chat", "S",
          "application/nimra-internalxyz", KIND_FILE, 1, {} },
        { { "Nimra", "S", "DATA", "application/nimra-interna" }, "Nimra", "S",
          "application/nimra-interna", KIND_DATA, 0, {} },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in.front() + " / " + row.type);
        mesh_msg_t *out = nullptr;
        ASSERT_EQ(mesh_msg_split(message_of(row.in), &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out->channel, row.channel);
        EXPECT_STREQ(out->node, row.node);
        EXPECT_STREQ(out->type, row.type);
        EXPECT_EQ(out->kind, row.kind);
        EXPECT_EQ(out->internal, row.internal);
        EXPECT_EQ(frames_in(out->payload), row.payload);
        mesh_msg_destroy(&out);
        EXPECT_EQ(out, nullptr);
        mesh_msg_destroy(&out);     //  harmless twice
    }
}

}  // namespace
