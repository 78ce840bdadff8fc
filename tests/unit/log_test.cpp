// The host log layer: logcat-style lines on standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "android_log.h"

namespace {

// Sends standard error into a pipe drained by a thread of its own, so
// writers never find it full unless the test wants them to.
class StderrCapture {
  public:
    // A pipe_size of 0 leaves the pipe at its default capacity; any other value is passed to the
    // kernel as the requested size.
    explicit StderrCapture(int pipe_size = 0)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        if (pipe_size)
            fcntl(fds[1], F_SETPIPE_SZ, pipe_size);
        // The reader thread uses read_fd_, so it has to be set before the thread starts.
        read_fd_ = fds[0];
        // Pushes out text stdio may still hold, so that it goes to the old standard error and not
        // into the capture.
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // Leaves descriptor 2 as the only write end. With a second one open, the reader would
        // never see end of file and finish() would hang in join().
        close(fds[1]);
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = read(read_fd_, buf, sizeof buf)) > 0)
                text_.append(buf, n);
        });
    }
    // Everything written since the capture began; ends the capture.
    std::string finish()
    {
        // saved_ doubles as the "still capturing" flag, so a second call, such as the
        // destructor's, skips the teardown and just returns the text.
        if (saved_ >= 0) {
            // Restoring descriptor 2 closes the last write end. The reader drains what is left,
            // gets 0 from read() and exits; only after the join may this thread touch text_.
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            reader_.join();
            close(read_fd_);
        }
        return text_;
    }
    // Covers a test that leaves early: destroying a std::thread that is still joinable would
    // terminate the program.
    ~StderrCapture() { finish(); }

  private:
    int saved_ = -1;
    int read_fd_ = -1;
    std::thread reader_;
    std::string text_;
};

// The threshold is read on every call; each test states the one it needs.
class LogTest : public ::testing::Test {
  protected:
    // A level inherited from the shell would otherwise drop lines the tests expect.
    void SetUp() override { unsetenv("TORVO_LOG_LEVEL"); }
    void TearDown() override { unsetenv("TORVO_LOG_LEVEL"); }
};

// Builds the expected line header. The pid is right-aligned to five columns, so pid 42 with 'I'
// and "libtorvo" gives "I/libtorvo(   42): ".
std::string head(char letter, const std::string &tag)
{
    char pid[16];
    snprintf(pid, sizeof pid, "%5d", (int) getpid());
    return std::string(1, letter) + "/" + tag + "(" + pid + "): ";
}

TEST_F(LogTest, LineFormatPerPriority)
{
    struct Case {
        int prio;
        char letter;
    } cases[] = {
        {ANDROID_LOG_VERBOSE, 'V'}, {ANDROID_LOG_DEBUG, 'D'}, {ANDROID_LOG_INFO, 'I'},
        {ANDROID_LOG_WARN, 'W'},    {ANDROID_LOG_ERROR, 'E'}, {ANDROID_LOG_FATAL, 'F'},
        {ANDROID_LOG_DEFAULT, 'D'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.letter);
        StderrCapture capture;
        int printed = __android_log_print(c.prio, "libtorvo", "peer %s on %d", "A1B2", 9006);
        int written = __android_log_write(c.prio, "libtorvo-receiver", "plain text");
        std::string first = head(c.letter, "libtorvo") + "peer A1B2 on 9006\n";
        std::string second = head(c.letter, "libtorvo-receiver") + "plain text\n";
        EXPECT_EQ(capture.finish(), first + second);
        // The return value counts the whole line, header and newline included: with a five-digit
        // pid, 19 + 17 + 1 = 37 bytes here.
        EXPECT_EQ(printed, (int) first.size());
        EXPECT_EQ(written, (int) second.size());
    }
}

TEST_F(LogTest, ShorthandsUseTheLibraryTag)
{
    StderrCapture capture;
    LOGV("verbose %d", 1);
    LOGE("error %s", "two");
    // A fatal message is only logged; the test has to survive this call to reach the comparison.
    LOGF("fatal");
    EXPECT_EQ(capture.finish(), head('V', "libtorvo") + "verbose 1\n" + head('E', "libtorvo")
                                    + "error two\n" + head('F', "libtorvo") + "fatal\n");
}

TEST_F(LogTest, MissingTagOrTextStillMakesALine)
{
    StderrCapture capture;
    __android_log_write(ANDROID_LOG_INFO, nullptr, "no tag");
    __android_log_write(ANDROID_LOG_INFO, "libtorvo", nullptr);
    EXPECT_EQ(capture.finish(), head('I', "") + "no tag\n" + head('I', "libtorvo") + "(null)\n");
}

// A tag longer than any fixed header buffer keeps the whole line shape.
TEST_F(LogTest, LongTagKeepsTheLineWhole)
{
    std::string tag(300, 't');
    StderrCapture capture;
    __android_log_write(ANDROID_LOG_WARN, tag.c_str(), "text");
    EXPECT_EQ(capture.finish(), head('W', tag) + "text\n");
}

TEST_F(LogTest, ThresholdFromTheEnvironment)
{
    // A letter of either case or a digit names the lowest priority shown: "4" starts at info, and
    // "8" lies above fatal, so nothing passes. "WARN" acts like "W", while an empty or unknown
    // value such as "x" filters nothing.
    struct Case {
        const char *level;      // nullptr: unset
        const char *shown;      // letters that get through, of V D I W E F
    } cases[] = {
        {nullptr, "VDIWEF"}, {"", "VDIWEF"}, {"V", "VDIWEF"}, {"D", "DIWEF"},
        {"i", "IWEF"},       {"W", "WEF"},   {"E", "EF"},     {"F", "F"},
        {"S", ""},           {"2", "VDIWEF"}, {"4", "IWEF"},  {"6", "EF"},
        {"7", "F"},          {"8", ""},       {"WARN", "WEF"}, {"x", "VDIWEF"},
    };
    const int prios[] = {ANDROID_LOG_VERBOSE, ANDROID_LOG_DEBUG, ANDROID_LOG_INFO,
                         ANDROID_LOG_WARN,    ANDROID_LOG_ERROR, ANDROID_LOG_FATAL};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level ? std::string("TORVO_LOG_LEVEL=") + c.level : "unset");
        if (c.level)
            setenv("TORVO_LOG_LEVEL", c.level, 1);
        else
            unsetenv("TORVO_LOG_LEVEL");
        StderrCapture capture;
        for (int prio : prios) {
            // Filtered calls must return a positive value too, so callers can't mistake a hidden
            // line for a failed write.
            EXPECT_GT(__android_log_print(prio, "libtorvo", "%s", "x"), 0);
            EXPECT_GT(__android_log_write(prio, "libtorvo", "y"), 0);
        }
        std::string text = capture.finish();
        std::string shown;
        // Collects the first character of each line, which is its priority letter.
        for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1)
            shown += text[at];
        std::string expected;
        // Each priority is logged once by print and once by write, so "WEF" becomes "WWEEFF".
        for (const char *l = c.shown; *l; l++)
            expected += std::string(2, *l);
        EXPECT_EQ(shown, expected);
    }
}

// Lines around and far beyond the 1024-byte buffers come out whole.
TEST_F(LogTest, LongLinesComeOutWhole)
{
    std::string prefix = head('V', "libtorvo");
    // The computed length makes header and text together exactly 1024 bytes; 1023 to 1025 put the
    // text alone around that limit.
    for (size_t len : {size_t(1000), size_t(1023), size_t(1024), size_t(1025), 1024 - prefix.size(), size_t(5000), size_t(100000)}) {
        SCOPED_TRACE(len);
        std::string text(len, 'a');
        // A changing capital every 97 bytes makes a dropped or repeated chunk visible, which a run
        // of plain 'a' would hide.
        for (size_t i = 0; i < len; i += 97)
            text[i] = 'A' + (i / 97) % 26;
        StderrCapture capture;
        __android_log_print(ANDROID_LOG_VERBOSE, "libtorvo", "%s", text.c_str());
        __android_log_write(ANDROID_LOG_VERBOSE, "libtorvo", text.c_str());
        std::string line = prefix + text + "\n";
        // Compared as a bool because EXPECT_EQ would print both long strings on failure.
        EXPECT_TRUE(capture.finish() == line + line) << "a line was cut or altered";
    }
}

// Lines longer than a pipe's atomic write, from several threads at once, into
// a small pipe: each line must still arrive in one piece.
TEST_F(LogTest, ThreadsNeverInterleaveWithinALine)
{
    const int threads = 4, lines = 200;
    const size_t len = 6000;
    // A line of over 6000 bytes can't fit into 4096 at once, so a writer blocks partway through
    // and gives the others a chance to cut in.
    StderrCapture capture(4096);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; t++)
        writers.emplace_back([t] {
            std::string text(len, (char) ('a' + t));
            // Alternating the two calls makes them compete with each other as well as with
            // themselves.
            for (int i = 0; i < lines; i++)
                if (i % 2)
                    __android_log_print(ANDROID_LOG_INFO, "libtorvo", "%s", text.c_str());
                else
                    __android_log_write(ANDROID_LOG_INFO, "libtorvo", text.c_str());
        });
    // Writers must be done before finish() restores standard error, or their remaining lines would
    // miss the capture.
    for (auto &w : writers)
        w.join();
    std::string out = capture.finish();

    std::string prefix = head('I', "libtorvo");
    int count[threads] = {};
    size_t at = 0;
    int bad = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // Stopping here also protects the loop: npos + 1 wraps to 0 and would start the scan over.
        ASSERT_NE(end, std::string::npos) << "output ends inside a line";
        std::string line = out.substr(at, end - at);
        // A line of the wrong length gets 0, which fails the range check below and counts as bad.
        char fill = line.size() == prefix.size() + len ? line.back() : 0;
        if (fill >= 'a' && fill < 'a' + threads && line == prefix + std::string(len, fill))
            count[fill - 'a']++;
        else
            bad++;
        at = end + 1;
    }
    EXPECT_EQ(bad, 0) << "lines mixed with each other";
    // Catches lost lines, which leave bad at 0: every thread must account for all 200 of its own.
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(count[t], lines) << "thread " << t;
}

}  // namespace
