// The name prefix a MAC address gives, and the MAC step of the interface
// choice.
#include <gtest/gtest.h>

#include <ctype.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "node_private.h"

namespace {

std::string prefix_of(const unsigned char mac[6])
{
    char prefix[16];
    memset(prefix, 'z', sizeof prefix);
    makeNodeName((unsigned char *) mac, prefix);
    EXPECT_EQ(0, prefix[12]);
    EXPECT_EQ('z', prefix[13]) << "wrote past the prefix";
    return std::string(prefix);
}

}  // namespace

//  Every byte value at every position changes the prefix in its own way,
//  so distinct MACs give distinct names.
TEST(NodeName, DistinctMacsGiveDistinctPrefixes)
{
    for (int position = 0; position < 6; position++) {
        SCOPED_TRACE("byte " + std::to_string(position));
        std::set<std::string> seen;
        for (int value = 0; value < 256; value++) {
            unsigned char mac[6] = { 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f };
            mac[position] = (unsigned char) value;
            std::string prefix = prefix_of(mac);
            ASSERT_EQ(12u, prefix.size());
            seen.insert(prefix);
        }
        EXPECT_EQ(256u, seen.size());
    }
}

//  The name travels as a blank-separated heartbeat field and inside the
//  "@" topic, which SUB matches by prefix: no blank, no '@', nothing
//  unprintable, and no hexadecimal digit, so that the four port digits of
//  a name without prefix never begin a full name.
TEST(NodeName, PrefixCharactersAreSafeEverywhereTheNameGoes)
{
    for (int value = 0; value < 256; value++) {
        unsigned char mac[6] = { (unsigned char) value, (unsigned char) value, 0, 0, 0, 0 };
        for (char c : prefix_of(mac)) {
            SCOPED_TRACE("byte " + std::to_string(value) + " gives '" + std::string(1, c) + "'");
            EXPECT_TRUE(isgraph((unsigned char) c));
            EXPECT_NE('@', c);
            EXPECT_FALSE(isxdigit((unsigned char) c));
        }
    }
}

TEST(NodeName, MacStepGivesTextAndPrefix)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    char mac[18];
    char prefix[13];
    ASSERT_EQ(1, get_mac(mac, &ifr, fd, prefix));
    EXPECT_STREQ("00:00:00:00:00:00", mac);
    const unsigned char zeros[6] = { 0 };
    EXPECT_EQ(prefix_of(zeros), prefix);

    //  An interface that is not there: -1, and nothing written.
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "nosuchif0");
    memset(mac, 'm', sizeof mac);
    memset(prefix, 'p', sizeof prefix);
    EXPECT_EQ(-1, get_mac(mac, &ifr, fd, prefix));
    EXPECT_EQ('m', mac[0]);
    EXPECT_EQ('p', prefix[0]);
    close(fd);
}
