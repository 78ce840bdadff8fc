// The general helpers: formatting allocator, file status, hash texts,
// stream copy, random ports, path names, hash tables, whole-message receive.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>
#include <zmq.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "torvo_util.h"
#include "torvo_util_private.h"

namespace {

//  Takes a heap string from the code under test.
std::string take(char *text)
{
    // A NULL result becomes the text "<null>", since a std::string cannot be built from NULL. The
    // comparison then fails with a readable value. The free() that follows accepts NULL as well.
    std::string s = text ? text : "<null>";
    free(text);
    return s;
}

}  // namespace

//  ---------------------------------------------------------------- msnprintf

TEST(Msnprintf, SizesGiveWholeTextOrPrefix)
{
    // The limit counts the terminating null, and 0 means no limit. The result is the length of the
    // whole text even when the output is cut, as with snprintf: "abcdef" with size 4 gives "abc"
    // but returns 6. Size 6 still loses the last letter, and 7 is the first limit that holds it
    // all.
    struct Case {
        const char *text;
        int size;
        int result;
        const char *content;
    } cases[] = {
        { "", 0, 0, "" },
        { "abcdef", 0, 6, "abcdef" },
        { "abcdef", 4, 6, "abc" },
        { "abcdef", 1, 6, "" },
        { "abcdef", 6, 6, "abcde" },
        { "abcdef", 7, 6, "abcdef" },
        { "abc", 100, 3, "abc" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" size " + std::to_string(c.size));
        char *out = NULL;
        EXPECT_EQ(c.result, msnprintf(&out, c.size, "%s", c.text));
        ASSERT_NE(nullptr, out);
        EXPECT_STREQ(c.content, out);
        free(out);
    }
}

TEST(Msnprintf, FormatsValuesAndReadsThemTwice)
{
    //  The values are read in both passes: a second pass over a consumed
    //  argument list would print garbage here.
    char *out = NULL;
    // The length is 6 for "fetch-", 4 for "/a/b", 1 for the dash, 8 for "CRC32:1F", 1 for the dash
    // and 3 for "-42", which makes 23 without the terminating null.
    EXPECT_EQ(23, msnprintf(&out, 0, "fetch-%s-%s-%ld", "/a/b", "CRC32:1F", -42L));
    EXPECT_STREQ("fetch-/a/b-CRC32:1F--42", out);
    free(out);
}

TEST(Msnprintf, FailureLeavesOutputUntouched)
{
    char sentinel = 0;
    // The pointer starts at a local variable, not at NULL, so that a failing call which stores
    // NULL or a buffer of its own is noticed. It must never be passed to free().
    char *out = &sentinel;
    //  A character the C locale cannot encode makes the format itself fail
    EXPECT_LT(msnprintf(&out, 0, "%ls", L"\u00e9"), 0);
    EXPECT_EQ(&sentinel, out);
    //  A negative limit names no buffer at all
    EXPECT_EQ(-1, msnprintf(&out, -5, "%s", "abc"));
    EXPECT_EQ(&sentinel, out);
}

//  ---------------------------------------------------------------- torvo_stat

namespace {

// A script for the stat call: call number n fails with errnos[n], and calls past the end of the
// list succeed. The calls counter shows how often the code under test tried.
struct FakeStat {
    std::vector<int> errnos;    //  errno of each failing call, in order
    int calls = 0;
};
// The replaced call is a plain function pointer without a context argument, so the fake finds its
// script through this global. StatSeam sets it before it installs the function.
FakeStat *g_fake;

int fake_stat(const char *path, struct stat *st)
{
    int n = g_fake->calls++;
    if (n < (int) g_fake->errnos.size()) {
        errno = g_fake->errnos[n];
        return -1;
    }
    // The struct is cleared first, so the size is the one field with a value. The test looks for
    // 1234 to see that the result of the successful call reached its caller.
    memset(st, 0, sizeof *st);
    st->st_size = 1234;
    return 0;
}

// Installs the fake for one scope. The destructor resets the call with NULL, which the later test
// on real files depends on. The FakeStat must outlive the calls made through it, so it is declared
// before the seam.
struct StatSeam {
    StatSeam(FakeStat *fake)
    {
        g_fake = fake;
        torvo_util_set_stat_call(fake_stat);
    }
    ~StatSeam() { torvo_util_set_stat_call(NULL); }
};

}  // namespace

TEST(TorvoStat, RetriesOnlyWhileBusy)
{
    // Some lists are longer than the number of calls expected, so that one try too many would
    // show. "Busy every time" holds four EBUSY but must stop after 3 calls, and "no permission"
    // holds two EACCES but must stop after 1.
    struct Case {
        const char *name;
        std::vector<int> errnos;
        int calls;
        int result;
        int logged_errno;       //  0: nothing logged
    } cases[] = {
        { "busy every time", { EBUSY, EBUSY, EBUSY, EBUSY }, 3, -1, EBUSY },
        { "busy twice, then free", { EBUSY, EBUSY }, 3, 0, 0 },
        { "busy once, then free", { EBUSY }, 2, 0, 0 },
        { "missing", { ENOENT }, 1, -1, ENOENT },
        { "busy, then missing", { EBUSY, ENOENT }, 2, -1, ENOENT },
        { "no permission", { EACCES, EACCES }, 1, -1, EACCES },
        { "fine", {}, 1, 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeStat fake;
        fake.errnos = c.errnos;
        StatSeam seam(&fake);
        struct stat st;
        LogCapture log;
        EXPECT_EQ(c.result, torvo_stat(&st, "/x/busy.bin"));
        // text() ends the capture and can be called once only, so the result is kept in a string
        // for either branch below.
        std::string text = log.text();
        EXPECT_EQ(c.calls, fake.calls);
        if (c.logged_errno) {
            std::string line = std::string("stat failed (/x/busy.bin): ") + strerror(c.logged_errno);
            EXPECT_EQ(log_line('E', line), text);
        } else {
            // A busy file that becomes free within the tries leaves no trace in the log. The
            // struct is looked at in this branch only, because after a failure nothing has filled
            // it.
            EXPECT_EQ("", text);
            EXPECT_EQ(1234, st.st_size);
        }
    }
}

TEST(TorvoStat, RealFilesAndSizes)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/util_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string empty = std::string(dir) + "/empty", small = std::string(dir) + "/small",
                big = std::string(dir) + "/big", missing = std::string(dir) + "/missing";
    FILE *f = fopen(empty.c_str(), "w");
    fclose(f);
    f = fopen(small.c_str(), "w");
    fputs("12345", f);
    fclose(f);
    //  Sparse: takes no space, but only the low 32 bits of its size count
    f = fopen(big.c_str(), "w");
    fclose(f);
    // The size is 2^32 + 10. Its low 32 bits are 10, which is what torvo_filesize must return for
    // this file below.
    ASSERT_EQ(0, truncate(big.c_str(), (1LL << 32) + 10));

    struct stat st;
    EXPECT_EQ(0, torvo_stat(&st, small.c_str()));
    EXPECT_EQ(5, st.st_size);
    EXPECT_EQ(5u, torvo_filesize(small.c_str()));
    EXPECT_EQ(0u, torvo_filesize(empty.c_str()));
    EXPECT_EQ(10u, torvo_filesize(big.c_str()));

    LogCapture log;
    // A missing file gives 0, the same as the empty file above. The return value alone does not
    // tell the two apart; the error line in the log does.
    EXPECT_EQ(0u, torvo_filesize(missing.c_str()));
    EXPECT_EQ(log_line('E', "stat failed (" + missing + "): " + strerror(ENOENT)), log.text());

    // The files go first, as rmdir removes only an empty directory.
    unlink(empty.c_str());
    unlink(small.c_str());
    unlink(big.c_str());
    rmdir(dir);
}

//  ---------------------------------------------------------------- hash texts

TEST(HashText, CrcTextIsUpperCaseWithoutLeadingZeros)
{
    // The data is a std::string with its own length, so that the row with a null byte in the
    // middle hashes 3 bytes and not 1.
    struct Case {
        std::string data;
        const char *text;
    } cases[] = {
        { "", "CRC32:0" },
        { "abc", "CRC32:352441C2" },
        { "123456789", "CRC32:CBF43926" },
        { "c", "CRC32:6B9DF6F" },         //  CRC 06B9DF6F
        { std::string("a\0b", 3), "CRC32:15E87871" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.text, take(torvo_create_hash(c.data.data(), c.data.size())));
    }
}

TEST(HashText, VerifyMatchesWholeTextInTheFormItsPrefixNames)
{
    // The DJB rows can be worked out by hand: the empty text gives hex 1505, which is 5381, and
    // each byte is added to 33 times the value so far. For the byte ff that is 177573 - 1 =
    // 177572, hex 2B5A4. Counted as 255 it would be 177828, hex 2B6A4, which must not match. The
    // digits are compared as text, so lower case or an added leading zero fails.
    struct Case {
        std::string data;
        const char *hash;
        int result;
    } cases[] = {
        { "abc", "DJB:B885C8B", 0 },
        { "\xff", "DJB:2B5A4", 0 },         //  the byte counts as -1
        { "\xff", "DJB:2B6A4", -1 },        //  ... not as 255
        { "", "DJB:1505", 0 },
        { std::string("a\0b", 3), "DJB:B884FE8", 0 },
        { "abc", "DJB:b885c8b", -1 },
        { "abc", "DJB:0B885C8B", -1 },
        { "abc", "djb:B885C8B", -1 },
        { "abc", "CRC32:352441C2", 0 },
        { "abc", "CRC32:352441c2", -1 },
        { "abc", "crc32:352441C2", -1 },
        { "abc", "CRC32:352441C2 ", -1 },
        { "abc", "CRC32:352441C", -1 },
        { "c", "CRC32:6B9DF6F", 0 },
        { "c", "CRC32:06B9DF6F", -1 },
        { std::string("a\0b", 3), "CRC32:15E87871", 0 },
        { "ab", "CRC32:352441C2", -1 },
        { "", "0", -1 },
        { "", "CRC32:0", 0 },
        { "abc", "", -1 },
        { "abc", "CRC32:", -1 },
        { "abc", "DJB:", -1 },
        { "abc", "MD5:900150983CD24FB0", -1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("hash \"") + c.hash + "\" over " + std::to_string(c.data.size()) + " bytes");
        EXPECT_EQ(c.result, torvo_verify_hash(c.data.data(), c.data.size(), c.hash));
    }
    // No hash at all counts as a mismatch, not as a crash or as nothing to check.
    EXPECT_EQ(-1, torvo_verify_hash("abc", 3, NULL));
}

//  ---------------------------------------------------------------- torvo_fcopy

namespace {

//  A stream that records every write it is given and accepts at most
//  budget bytes in all; past that it fails with ENOSPC.
struct Sink {
    // Holds the sizes offered, not the sizes accepted, so a block that was cut short still appears
    // here at its full size.
    std::vector<size_t> writes;
    std::string bytes;
    size_t budget = SIZE_MAX;
};

ssize_t sink_write(void *cookie, const char *buf, size_t size)
{
    Sink *sink = (Sink *) cookie;
    sink->writes.push_back(size);
    // The bytes held never exceed the budget, so the subtraction cannot wrap. With a budget of
    // 6000 and 4096 bytes held, a second block of 4096 is cut to 1904, and the short count makes
    // the stream report an error.
    size_t take = std::min(size, sink->budget - sink->bytes.size());
    sink->bytes.append(buf, take);
    if (take < size)
        errno = ENOSPC;
    return take;
}

FILE *open_sink(Sink *sink)
{
    // The members are read, write, seek and close. With no close function, fclose leaves the Sink
    // alone; it stays the caller's and must live until the stream is closed.
    cookie_io_functions_t io = { NULL, sink_write, NULL, NULL };
    FILE *out = fopencookie(sink, "w", io);
    //  Unbuffered, so each fwrite reaches the sink as one write
    setvbuf(out, NULL, _IONBF, 0);
    return out;
}

//  A stream of the bytes of text that fails with EIO once they are read.
struct Source {
    std::string text;
    size_t at = 0;
};

ssize_t source_read(void *cookie, char *buf, size_t size)
{
    Source *src = (Source *) cookie;
    // The error comes only after the last byte was delivered. Returning 0 here would mean a normal
    // end of file, which is the very case this stream must differ from.
    if (src->at == src->text.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, src->text.size() - src->at);
    memcpy(buf, src->text.data() + src->at, n);
    src->at += n;
    return n;
}

std::string pattern(size_t len)
{
    // i * 7 alone repeats every 256 bytes, so all blocks of 4096 would be equal and a repeated or
    // swapped block would go unnoticed. Adding i / 251 shifts the sequence from block to block.
    std::string s(len, '\0');
    for (size_t i = 0; i < len; i++)
        s[i] = (char) (i * 7 + i / 251);
    return s;
}

FILE *file_of(const std::string &content)
{
    // The position is left at the end of the content. A caller must seek or rewind before reading,
    // which C also requires between writing and reading on the same stream.
    FILE *f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    return f;
}

}  // namespace

TEST(Fcopy, CopiesFromCurrentPositionInBlocks)
{
    const std::string content = pattern(10000);
    // The copy works in blocks of 4096 from where the input stands: 10000 bytes are 4096 + 4096 +
    // 1808, and the 5000 left from offset 5000 are 4096 + 904. At the end of the file there must
    // be no write at all, not even an empty one.
    struct Case {
        long offset;
        std::vector<size_t> writes;
    } cases[] = {
        { 0, { 4096, 4096, 1808 } },
        { 5000, { 4096, 904 } },
        { 10000, {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("from offset " + std::to_string(c.offset));
        FILE *in = file_of(content);
        ASSERT_EQ(0, fseek(in, c.offset, SEEK_SET));
        Sink sink;
        FILE *out = open_sink(&sink);
        EXPECT_EQ(0, torvo_fcopy(in, out));
        EXPECT_EQ(c.writes, sink.writes);
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of unprintable
        // bytes.
        EXPECT_TRUE(sink.bytes == content.substr(c.offset));
        fclose(out);
        fclose(in);
    }
}

TEST(Fcopy, ShortWriteFailsAndKeepsWhatWasWritten)
{
    const std::string content = pattern(10000);
    FILE *in = file_of(content);
    rewind(in);
    Sink sink;
    sink.budget = 6000;
    FILE *out = open_sink(&sink);
    LogCapture log;
    EXPECT_EQ(-1, torvo_fcopy(in, out));
    EXPECT_EQ(log_line('E', std::string("fwrite failed: ") + strerror(ENOSPC)), log.text());
    EXPECT_TRUE(sink.bytes == content.substr(0, 6000));
    //  It stops at the failed block: the rest is not tried
    EXPECT_EQ((std::vector<size_t>{ 4096, 4096 }), sink.writes);
    fclose(out);
    fclose(in);
}

TEST(Fcopy, ReadErrorIsNotEndOfFile)
{
    Source src;
    src.text = pattern(5000);
    cookie_io_functions_t io = { source_read, NULL, NULL, NULL };
    FILE *in = fopencookie(&src, "r", io);
    Sink sink;
    FILE *out = open_sink(&sink);
    LogCapture log;
    EXPECT_EQ(-1, torvo_fcopy(in, out));
    EXPECT_EQ(log_line('E', std::string("fread failed: ") + strerror(EIO)), log.text());
    // The bytes read before the error are still written out, so the return value is the only sign
    // to the caller that the copy may be incomplete.
    EXPECT_TRUE(sink.bytes == src.text);
    fclose(out);
    fclose(in);
}

//  ---------------------------------------------------------------- ports

//  Draws lie below 2^31, which a 32-bit long cannot hold: counts of draws
//  up to 2^31 go in 64 bits.
const int64_t kDraws = INT64_C(1) << 31;
const long kLastDraw = 2147483647L;

TEST(RandomPort, FormulaAtTheEdges)
{
    // The draw is scaled to 0..16383 and added to 49152. Half the range, 2^30, gives 8191.5, cut
    // to 8191, hence 57343. A port takes about 2^31 / 16383 = 131080 draws, so 131072 still
    // belongs to the first port and 131080 starts the second.
    struct Case {
        long r;
        int port;
    } cases[] = {
        { 0, 49152 },
        { 131072, 49152 },
        { 131080, 49153 },
        { 1L << 30, 57343 },
        { kLastDraw - 64, 65534 },
        { kLastDraw - 63, 65535 },      //  rounds to 2^31 in single precision
        { kLastDraw, 65535 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r));
        EXPECT_EQ(c.port, torvo_port_of_draw(c.r));
    }
}

TEST(RandomPort, EveryPortHasItsShareOfDraws)
{
    //  The mapping only ever rises with r, so the first draw of each port,
    //  found by bisection, gives how many draws lead to it.
    auto first_draw_of = [](int port) {
        // Bisection keeps this rule: every draw below lo gives a smaller port, and every draw from
        // hi on gives port or more. hi starts one past the last draw, so a port that no draw
        // reaches returns 2^31.
        int64_t lo = 0, hi = kDraws;
        while (lo < hi) {
            int64_t mid = lo + (hi - lo) / 2;
            if (torvo_port_of_draw((long) mid) >= port)
                hi = mid;
            else
                lo = mid + 1;
        }
        return lo;
    };
    int64_t prev = first_draw_of(49152);
    EXPECT_EQ(0, prev);
    int64_t fewest = kDraws, most = 0;
    // The loop runs one past the last port, because a port's share is known only when the first
    // draw of the next one is found. For 65536 that is 2^31, which closes the share of 65535: the
    // last 64 draws, from 2^31 - 64 on, are those that round up to 2^31. They are kept out of the
    // fewest and the most.
    for (int port = 49153; port <= 65536; port++) {
        int64_t first = first_draw_of(port);
        int64_t share = first - prev;
        if (port == 65536)
            EXPECT_EQ(64, share) << "draws that give 65535";
        else {
            fewest = std::min(fewest, share);
            most = std::max(most, share);
        }
        prev = first;
    }
    // The search for 65536 ended past the last draw, so no draw leads above 65535 and the shares
    // add up to all 2^31 draws.
    EXPECT_EQ(kDraws, prev);
    //  About 2^31 / 16383 each; where the product crosses a power of two
    //  the rounding step doubles and a few draws go to the next port
    //  (57343 gets the fewest).
    EXPECT_EQ(131040, fewest);
    EXPECT_EQ(131040, first_draw_of(57344) - first_draw_of(57343));
    EXPECT_EQ(131201, most);
}

TEST(RandomPort, DrawsStayInRange)
{
    torvo_srand48(20261231);
    std::set<int> seen;
    for (int i = 0; i < 200000; i++) {
        int port = torvo_random_port();
        ASSERT_GE(port, 49152);
        ASSERT_LE(port, 65535);
        // There are 16384 ports and about 12 draws for each, apart from 65535, which only 64 of
        // the 2^31 draws reach. The limit below therefore leaves room for a few ports that never
        // come up.
        seen.insert(port);
    }
    //  A fixed seed: the draws spread over nearly every port
    EXPECT_GT(seen.size(), 16000u);
}

TEST(RandomPort, DrawsOfTwoThreadsNeverInterleave)
{
    //  Serialised draws from one seed give the same numbers as one thread
    //  drawing them all, only shared out; torn draws repeat or lose some.
    const int per_thread = 200000;
    torvo_srand48(77);
    // Which thread gets which number changes from run to run, so the draws are compared without
    // their order. A multiset keeps duplicates, so a number handed out twice is not hidden.
    std::multiset<long> alone;
    for (int i = 0; i < 2 * per_thread; i++)
        alone.insert(torvo_lrand48());

    // The same seed again, so that the two threads share out exactly the sequence drawn above. Any
    // other draw in the process between here and the joins would upset the comparison.
    torvo_srand48(77);
    std::vector<long> a, b;
    // With the space set aside beforehand the threads do not stop to reallocate, and their draws
    // follow each other closely. Each thread fills a vector of its own, so these need no lock.
    a.reserve(per_thread);
    b.reserve(per_thread);
    auto draw = [&](std::vector<long> *into) {
        for (int i = 0; i < per_thread; i++)
            into->push_back(torvo_lrand48());
    };
    std::thread one(draw, &a), two(draw, &b);
    one.join();
    two.join();
    std::multiset<long> shared(a.begin(), a.end());
    shared.insert(b.begin(), b.end());
    EXPECT_TRUE(alone == shared);
}

//  ---------------------------------------------------------------- basename

TEST(Basename, LastComponentAndTheCasesWithNone)
{
    // Slashes at the end are ignored. A single slash before the only component stays in the name
    // ("/photo.jpg"), while two are dropped ("//photo.jpg" gives "photo.jpg"). A path that begins
    // with a dot and names no directory gives none, yet the same name after "a/" is returned.
    struct Case {
        const char *path;
        const char *name;       //  NULL: none
    } cases[] = {
        { "/sdcard/DCIM/photo.jpg", "photo.jpg" },
        { "photo.jpg", "photo.jpg" },
        { "/sdcard/DCIM/", "DCIM" },
        { "/sdcard/DCIM//", "DCIM" },
        { "//photo.jpg", "photo.jpg" },
        { "/photo.jpg", "/photo.jpg" },
        { "/photo.jpg/", "/photo.jpg" },
        { "/.hidden", "/.hidden" },
        { "a/.hidden", ".hidden" },
        { "a/..", ".." },
        { "a/b", "b" },
        { ".hidden", NULL },
        { ".", NULL },
        { "..", NULL },
        { "./", NULL },
        { "", NULL },
        { "/", NULL },
        { "///", NULL },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        // A writable copy with its terminating null, since the function takes a plain char
        // pointer. Comparing the whole buffer afterwards would show a trailing slash that was cut
        // off in place.
        std::vector<char> buf(c.path, c.path + strlen(c.path) + 1);
        const std::vector<char> before = buf;
        char *name = torvo_basename(buf.data());
        if (c.name)
            EXPECT_EQ(c.name, take(name));
        else
            EXPECT_EQ(nullptr, name);
        EXPECT_EQ(before, buf) << "the path passed in was changed";
    }
    EXPECT_EQ(nullptr, torvo_basename(NULL));
}

//  ---------------------------------------------------------------- hash tables

namespace {

// A free function receives only the item, so the count is a global. It releases nothing, which
// lets the tests store addresses of static variables; each test sets it to 0 before the step it
// measures.
int g_freed;
void count_free(void *item) { g_freed++; }

}  // namespace

TEST(ZhashClear, EmptiesTheTableRunningEachFreeFunction)
{
    zhash_t *table = zhash_new();
    EXPECT_EQ(0, torvo_zhash_clear(table));
    EXPECT_EQ(0u, zhash_size(table));

    static char items[5];
    const char *keys[] = { "a", "b", "c", "d", "e" };
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(0, zhash_insert(table, keys[i], &items[i]));
        // The third key, "c", gets no free function: clearing must remove it too, but only 4 of
        // the 5 items are counted as freed.
        if (i != 2)
            zhash_freefn(table, keys[i], count_free);
    }
    g_freed = 0;
    EXPECT_EQ(0, torvo_zhash_clear(table));
    EXPECT_EQ(0u, zhash_size(table));
    EXPECT_EQ(4, g_freed);
    for (const char *key : keys)
        EXPECT_EQ(nullptr, zhash_lookup(table, key));
    //  The table itself stays usable
    EXPECT_EQ(0, zhash_insert(table, "a", &items[0]));
    EXPECT_EQ(1u, zhash_size(table));
    zhash_destroy(&table);
    // "a" was inserted again without a free function. Had the one from its earlier entry survived
    // the clearing, the count would now be 5.
    EXPECT_EQ(4, g_freed);
}

TEST(ZhashAppend, AddsMissingKeysSharingItems)
{
    // Both tables hold "b" with different items, so comparing the addresses shows which one won:
    // the entry already in the destination stays.
    static const char dest_a[] = "dest-a", dest_b[] = "dest-b";
    char *src_b = strdup("src-b"), *src_c = strdup("src-c");
    zhash_t *dest = zhash_new(), *src = zhash_new();
    zhash_insert(dest, "a", (void *) dest_a);
    zhash_insert(dest, "b", (void *) dest_b);
    zhash_insert(src, "b", src_b);
    zhash_insert(src, "c", src_c);

    EXPECT_EQ(0, torvo_zhash_append(dest, src));
    EXPECT_EQ(3u, zhash_size(dest));
    EXPECT_EQ(dest_a, zhash_lookup(dest, "a"));
    EXPECT_EQ(dest_b, zhash_lookup(dest, "b"));
    EXPECT_EQ(src_c, zhash_lookup(dest, "c"));
    EXPECT_EQ(2u, zhash_size(src));
    EXPECT_EQ(src_b, zhash_lookup(src, "b"));
    EXPECT_EQ(src_c, zhash_lookup(src, "c"));

    //  The keys were copied: the source can go, and so can the key text
    zhash_destroy(&src);
    // No free function was set on the source, so destroying it leaves its items alive. The
    // destination still points at them, and the test frees them itself at the end.
    EXPECT_EQ(3u, zhash_size(dest));
    EXPECT_EQ(src_c, zhash_lookup(dest, "c"));
    // A hash table gives its keys in no fixed order, so they are sorted before the comparison.
    zlist_t *keys = zhash_keys(dest);
    zlist_sort(keys, NULL);
    std::vector<std::string> names;
    for (char *key = (char *) zlist_first(keys); key; key = (char *) zlist_next(keys))
        names.push_back(key);
    zlist_destroy(&keys);
    EXPECT_EQ((std::vector<std::string>{ "a", "b", "c" }), names);
    zhash_destroy(&dest);
    free(src_b);
    free(src_c);
}

TEST(ZhashAppend, NewEntriesCarryNoFreeFunction)
{
    static char item;
    zhash_t *dest = zhash_new(), *src = zhash_new();
    zhash_insert(src, "x", &item);
    zhash_freefn(src, "x", count_free);
    EXPECT_EQ(0, torvo_zhash_append(dest, src));
    g_freed = 0;
    // The destination goes first, with the count at 0. The item must be counted once only, when
    // the source that holds the free function is destroyed.
    zhash_destroy(&dest);
    EXPECT_EQ(0, g_freed) << "the copy freed an item that only the source owns";
    zhash_destroy(&src);
    EXPECT_EQ(1, g_freed);
}

//  ---------------------------------------------------------------- recv_nowait

namespace {

typedef std::vector<std::string> Message;

Message frames_of(zmsg_t *msg)
{
    // Each frame is copied with its size, so empty frames and null bytes are kept. The message
    // still belongs to the caller, who destroys it.
    Message frames;
    for (zframe_t *f = zmsg_first(msg); f; f = zmsg_next(msg))
        frames.emplace_back((const char *) zframe_data(f), zframe_size(f));
    return frames;
}

}  // namespace

TEST(RecvNowait, TakesOneWholeMessageAtATime)
{
    // The empty case goes straight to the check that nothing is returned. The empty frame in the
    // middle must not be taken for the end of a message, and with two messages queued the first
    // call must not run on into the second.
    std::vector<std::vector<Message>> cases = {
        {},
        { { "one" } },
        { { "a", "", "c" } },
        { { "a", "", "c" }, { "d", "e" } },
    };
    void *zctx = zmq_ctx_new();
    ASSERT_NE(nullptr, zctx);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(std::to_string(cases[i].size()) + " messages queued, case " + std::to_string(i));
        char endpoint[64];
        // A name for each case, because zmq_close finishes in the background and the previous name
        // could still be bound.
        snprintf(endpoint, sizeof endpoint, "inproc://util-test-recv-%zu", i);
        void *writer = zmq_socket(zctx, ZMQ_PAIR), *reader = zmq_socket(zctx, ZMQ_PAIR);
        ASSERT_EQ(0, zmq_bind(reader, endpoint));
        ASSERT_EQ(0, zmq_connect(writer, endpoint));
        // Everything is sent before the first receive, so that in the last case the second message
        // is already on its way while the first is taken.
        for (const Message &m : cases[i])
            for (size_t f = 0; f < m.size(); f++)
                ASSERT_EQ((int) m[f].size(), zmq_send(writer, m[f].data(), m[f].size(),
                                                      f + 1 < m.size() ? ZMQ_SNDMORE : 0));
        for (const Message &m : cases[i]) {
            // The receive does not wait, so the poll does, for 5 seconds at most. libzmq delivers
            // a multi-part message whole: once its first frame can be read, the others can too.
            zmq_pollitem_t item = { reader, 0, ZMQ_POLLIN, 0 };
            ASSERT_EQ(1, zmq_poll(&item, 1, 5000));
            zmsg_t *msg = torvo_recv_nowait(reader);
            ASSERT_NE(nullptr, msg);
            EXPECT_EQ(m, frames_of(msg));
            zmsg_destroy(&msg);
        }
        // With the queue drained the call must come back at once with NULL instead of blocking.
        EXPECT_EQ(nullptr, torvo_recv_nowait(reader));
        int linger = 0;
        zmq_setsockopt(writer, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(writer);
        zmq_close(reader);
    }
    // This blocks until every socket of the context is closed, so both sockets are closed in each
    // round, the writer with no linger time.
    zmq_ctx_term(zctx);
}
