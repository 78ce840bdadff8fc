// The read-only mapping of a shared file: preparation, release, the
// kernel advice and the count of the mapping's holders.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/descriptors.h"
#include "support/log_capture.h"
#include "torvo_util.h"

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

//  A private folder for the files of one test, removed with them.
class MmapTest : public testing::Test {
  protected:
    void SetUp() override
    {
        strcpy(dir_, "/tmp/mmap_test.XXXXXX");
        ASSERT_NE(nullptr, mkdtemp(dir_));
    }
    void TearDown() override
    {
        std::string cmd = std::string("rm -rf ") + dir_;
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    std::string make_file(const char *name, const std::string &content)
    {
        std::string path = std::string(dir_) + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        return path;
    }
    char dir_[64];
};

}  // namespace

TEST_F(MmapTest, EmptyFileHasNoMappingButAnOpenDescriptor)
{
    std::string path = make_file("empty", "");
    torvo_mmap_t *map = torvo_prepare_file_share(path.c_str());
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0u, map->size);
    EXPECT_EQ(nullptr, map->data);
    EXPECT_STREQ("0", map->hash);
    EXPECT_EQ(path, map->path);
    EXPECT_EQ(0, torvo_mmap_refs(map));
    int fd = map->fd;
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(fd_open(fd));
    torvo_mmap_destroy(&map);
    EXPECT_EQ(nullptr, map);
    EXPECT_FALSE(fd_open(fd));
}

TEST_F(MmapTest, MapsAndHashesTheWholeFile)
{
    struct Case {
        std::string content;
        const char *hash;
    } cases[] = {
        { "abc", "CRC32:352441C2" },
        { "c", "CRC32:6B9DF6F" },
        { std::string(100000, 'x'), "CRC32:FE071171" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hash);
        std::string path = make_file("file", c.content);
        torvo_mmap_t *map = torvo_prepare_file_share(path.c_str());
        ASSERT_NE(nullptr, map);
        EXPECT_EQ(c.content.size(), map->size);
        ASSERT_NE(nullptr, map->data);
        EXPECT_EQ(0, memcmp(c.content.data(), map->data, c.content.size()));
        EXPECT_STREQ(c.hash, map->hash);
        EXPECT_EQ(path, map->path);
        EXPECT_NE(path.c_str(), map->path) << "the path must be a copy";
        EXPECT_EQ(0, torvo_mmap_refs(map));
        EXPECT_TRUE(fd_open(map->fd));
        int fd = map->fd;
        const char *data = map->data;
        torvo_mmap_destroy(&map);
        EXPECT_FALSE(fd_open(fd));
        //  Unmapped: the kernel no longer knows the page
        unsigned char vec;
        EXPECT_EQ(-1, mincore((void *) data, 1, &vec));
        EXPECT_EQ(ENOMEM, errno);
    }
}

TEST_F(MmapTest, FileOfFourGiBOrMoreIsRefusedBeforeItIsMapped)
{
    //  Sparse, so they cost no disk space. Their low 32 bits would make a
    //  small mapping that even a 32-bit process gets: only the size tells.
    for (long long size : { 1LL << 32, (1LL << 32) + 10 }) {
        SCOPED_TRACE(size);
        std::string path = make_file("big", "0123456789");
        ASSERT_EQ(0, truncate(path.c_str(), size));
        int before = open_descriptors();
        LogCapture log;
        EXPECT_EQ(nullptr, torvo_prepare_file_share(path.c_str()));
        EXPECT_EQ("", log.text());
        EXPECT_EQ(before, open_descriptors());
    }
}

TEST_F(MmapTest, MissingFileLogsOnceAndLeavesNothing)
{
    std::string path = std::string(dir_) + "/missing";
    int before = open_descriptors();
    LogCapture log;
    EXPECT_EQ(nullptr, torvo_prepare_file_share(path.c_str()));
    EXPECT_EQ(log_line('E', "stat failed (" + path + "): " + strerror(ENOENT)), log.text());
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(MmapTest, DirectoryIsRefusedWithItsDescriptorClosed)
{
    //  An entry inside gives the folder a size on every file system, so
    //  the preparation gets as far as the mapping
    std::string sub = std::string(dir_) + "/sub";
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    make_file("sub/entry", "x");
    struct stat st;
    ASSERT_EQ(0, stat(sub.c_str(), &st));
    ASSERT_GT(st.st_size, 0);

    int before = open_descriptors();
    LogCapture log;
    EXPECT_EQ(nullptr, torvo_prepare_file_share(sub.c_str()));
    EXPECT_EQ("", log.text());
    EXPECT_EQ(before, open_descriptors());
}

TEST_F(MmapTest, UnreadableFileIsRefusedWithoutLog)
{
    std::string path = make_file("secret", "abc");
    ASSERT_EQ(0, chmod(path.c_str(), 0));
    ASSERT_EQ(0, chmod(dir_, 0755));

    //  Root reads anything; the check runs in a child as nobody
    int pipe_fds[2];
    ASSERT_EQ(0, pipe(pipe_fds));
    pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        setenv("TORVO_LOG_LEVEL", "V", 1);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(77);
        int before = open_descriptors();
        torvo_mmap_t *map = torvo_prepare_file_share(path.c_str());
        _exit(map != NULL ? 1 : open_descriptors() != before ? 2 : 0);
    }
    close(pipe_fds[1]);
    std::string child_log;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        child_log.append(buf, n);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot drop to uid 65534 to lose read permission";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: a record was made, 2: a descriptor was left open";
    EXPECT_EQ("", child_log);
}

TEST(Mmap, FreshRecordIsReleasedWithoutClosingDescriptorZero)
{
    bool stdin_open = fd_open(0);
    int before = open_descriptors();
    torvo_mmap_t *map = torvo_mmap_new();
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(0, map->fd);
    EXPECT_EQ(nullptr, map->data);
    EXPECT_EQ(nullptr, map->path);
    EXPECT_EQ(nullptr, map->hash);
    EXPECT_EQ(0, torvo_mmap_refs(map));
    torvo_mmap_destroy(&map);
    EXPECT_EQ(nullptr, map);
    torvo_mmap_destroy(&map);
    EXPECT_EQ(stdin_open, fd_open(0));
    EXPECT_EQ(before, open_descriptors());
}

TEST(Mmap, AdviceFailureIsLoggedAndIgnored)
{
    long page = sysconf(_SC_PAGESIZE);
    void *area = mmap(NULL, 2 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, area);
    {
        LogCapture log;
        torvo_madvise_seq(area, 0, 2 * page);
        EXPECT_EQ("", log.text());
    }
    {
        //  Advice must start on a page: both calls fail, each logs
        LogCapture log;
        torvo_madvise_seq(area, 1, page);
        std::string line = log_line('V', std::string("madvise failed: ") + strerror(EINVAL));
        EXPECT_EQ(line + line, log.text());
    }
    munmap(area, 2 * page);
}

TEST(Mmap, CountSurvivesTwoThreadsAtOnce)
{
    torvo_mmap_t *map = torvo_mmap_new();
    ASSERT_NE(nullptr, map);
    const int rounds = 1000000;
    auto together = [&](void (*first)(torvo_mmap_t *), void (*second)(torvo_mmap_t *)) {
        auto repeat = [&](void (*change)(torvo_mmap_t *)) {
            for (int i = 0; i < rounds; i++)
                change(map);
        };
        std::thread one(repeat, first), two(repeat, second);
        one.join();
        two.join();
    };
    //  One thread adds holders while the other releases them
    together(torvo_mmap_ref, torvo_mmap_unref);
    EXPECT_EQ(0, torvo_mmap_refs(map));
    together(torvo_mmap_ref, torvo_mmap_ref);
    EXPECT_EQ(2 * rounds, torvo_mmap_refs(map));
    together(torvo_mmap_unref, torvo_mmap_unref);
    EXPECT_EQ(0, torvo_mmap_refs(map));
    torvo_mmap_destroy(&map);
}
