// The lock contract of the native methods: a native sends on pipe_svc only
// while it holds pipe_svc_lock, from its test of pipe_svc to its last frame.
// Natives without String arguments run here without a JVM; send_data runs
// on a fake JVM that has only the calls it makes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "node_private.h"
#include "support/frames.h"
#include "support/log_capture.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_kelbrin_torvo_MeshMessaging_terminate(JNIEnv *, jobject);
JNIEXPORT void JNICALL Java_com_kelbrin_torvo_MeshMessaging_use_1node_1expiry(JNIEnv *, jobject,
                                                                              jboolean);
JNIEXPORT jint JNICALL Java_com_kelbrin_torvo_MeshMessaging_send_1data(JNIEnv *, jobject, jstring,
                                                                       jstring, jstring,
                                                                       jobjectArray);

//  Under AddressSanitizer an allocation that cannot be made comes back as
//  NULL, as it does from the C library, instead of ending the test.
__attribute__((used)) const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}
}

namespace {

//  Silences the log for the length of a test (terminate logs every call).
struct QuietLog {
    std::string saved;
    bool had;
    QuietLog()
    {
        const char *level = getenv("TORVO_LOG_LEVEL");
        had = level != NULL;
        if (had)
            saved = level;
        setenv("TORVO_LOG_LEVEL", "S", 1);
    }
    ~QuietLog()
    {
        if (had)
            setenv("TORVO_LOG_LEVEL", saved.c_str(), 1);
        else
            unsetenv("TORVO_LOG_LEVEL");
    }
};

}  // namespace

//  A publisher that shows pipe_svc only while it holds the lock, and empties
//  it again before it lets go: a native that keeps to the contract therefore
//  always finds no node. One that tests pipe_svc under the lock but reads it
//  again after letting go sends on the pipe, unlocked; so does one that
//  never locks. Either shows as a result of 0, as a message on pipe_work,
//  or as the abort of the C library's check on the lock it let go of.
TEST(NativesLock, NeverSendWithoutHoldingTheLock)
{
    QuietLog quiet;
    zctx_t *ctx = zctx_new();
    ASSERT_NE(nullptr, ctx);
    void *svc = zsocket_new(ctx, ZMQ_PAIR);
    zsocket_set_hwm(svc, 0);
    ASSERT_EQ(0, zsocket_bind(svc, "inproc://natives-lock-test"));
    void *work = zsocket_new(ctx, ZMQ_PAIR);
    ASSERT_EQ(0, zsocket_connect(work, "inproc://natives-lock-test"));

    std::atomic<bool> done(false);
    std::thread publisher([&] {
        while (!done.load()) {
            //  Spins for the lock so that it takes it the moment a native
            //  lets go, which is when a second read of pipe_svc would come.
            while (pthread_mutex_trylock(&pipe_svc_lock) != 0)
                if (done.load())
                    return;
            __atomic_store_n(&pipe_svc, svc, __ATOMIC_SEQ_CST);
            for (volatile int spin = 0; spin < 200; spin++)
                ;
            __atomic_store_n(&pipe_svc, (void *) NULL, __ATOMIC_SEQ_CST);
            pthread_mutex_unlock(&pipe_svc_lock);
        }
    });

    int sent = 0;
    for (int call = 0; call < 200000; call++) {
        if (Java_com_kelbrin_torvo_MeshMessaging_terminate(NULL, NULL) != -1)
            sent++;
        Java_com_kelbrin_torvo_MeshMessaging_use_1node_1expiry(NULL, NULL, JNI_TRUE);
    }
    done.store(true);
    publisher.join();

    EXPECT_EQ(0, sent);
    int queued = 0;
    while (zmsg_t *msg = torvo_recv_nowait(work)) {
        queued++;
        zmsg_destroy(&msg);
    }
    EXPECT_EQ(0, queued);
    zctx_destroy(&ctx);
}

//  ------------------------------------------------------------------ send_data
namespace {

//  What a jobject of the fake JVM points at: a string with its text, an
//  array of elements, or a byte array that reports a length and reads as
//  that many copies of one byte (it holds no bytes of its own, so it can
//  claim more than any allocation can give).
struct FakeObject {
    std::string text;
    std::vector<FakeObject *> items;
    jsize length = 0;
    char fill = 0;
};

FakeObject *fake(jobject object)
{
    return reinterpret_cast<FakeObject *>(object);
}

const char *JNICALL fake_get_string_utf_chars(JNIEnv *, jstring string, jboolean *copy)
{
    if (copy)
        *copy = JNI_FALSE;
    return fake(string)->text.c_str();
}

void JNICALL fake_release_string_utf_chars(JNIEnv *, jstring, const char *)
{
}

jsize JNICALL fake_get_array_length(JNIEnv *, jarray array)
{
    FakeObject *self = fake(array);
    return self->items.empty() ? self->length : (jsize) self->items.size();
}

jobject JNICALL fake_get_object_array_element(JNIEnv *, jobjectArray array, jsize index)
{
    return reinterpret_cast<jobject>(fake(array)->items.at(index));
}

void JNICALL fake_get_byte_array_region(JNIEnv *, jbyteArray array, jsize start, jsize length,
                                        jbyte *buffer)
{
    memset(buffer, fake(array)->fill, length);
}

void JNICALL fake_delete_local_ref(JNIEnv *, jobject)
{
}

//  The calls send_data makes and nothing else; any other call crashes.
struct FakeJvm {
    JNINativeInterface_ table;
    JNIEnv env;
    FakeJvm()
    {
        memset(&table, 0, sizeof table);
        table.GetStringUTFChars = fake_get_string_utf_chars;
        table.ReleaseStringUTFChars = fake_release_string_utf_chars;
        table.GetArrayLength = fake_get_array_length;
        table.GetObjectArrayElement = fake_get_object_array_element;
        table.GetByteArrayRegion = fake_get_byte_array_region;
        table.DeleteLocalRef = fake_delete_local_ref;
        env.functions = &table;
    }
};

jstring jstr(FakeObject &object)
{
    return reinterpret_cast<jstring>(&object);
}

//  A running node's command pipe, as far as the natives see it: pipe_svc
//  published, and its other end to read what they send.
struct CommandPipe {
    zctx_t *ctx = zctx_new();
    void *svc = NULL;
    void *work = NULL;
    CommandPipe()
    {
        svc = zsocket_new(ctx, ZMQ_PAIR);
        zsocket_set_hwm(svc, 0);
        zsocket_bind(svc, "inproc://natives-send-data-test");
        work = zsocket_new(ctx, ZMQ_PAIR);
        zsocket_connect(work, "inproc://natives-send-data-test");
        pthread_mutex_lock(&pipe_svc_lock);
        pipe_svc = svc;
        pthread_mutex_unlock(&pipe_svc_lock);
    }
    ~CommandPipe()
    {
        pthread_mutex_lock(&pipe_svc_lock);
        pipe_svc = NULL;
        pthread_mutex_unlock(&pipe_svc_lock);
        zctx_destroy(&ctx);
    }
    //  The messages queued so far, each as its frames.
    std::vector<Frames> queued()
    {
        std::vector<Frames> out;
        while (zmsg_t *msg = torvo_recv_nowait(work)) {
            out.push_back(frames_in(msg));
            zmsg_destroy(&msg);
        }
        return out;
    }
};

//  Caps the address space of the process a little above what it uses, so
//  that no allocation of about 2 GiB can succeed while the guard lives.
struct AddressSpaceCap {
    struct rlimit saved;
    bool capped = false;
    AddressSpaceCap()
    {
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm && fscanf(statm, "%ld", &pages) == 1 && getrlimit(RLIMIT_AS, &saved) == 0) {
            struct rlimit cap = saved;
            cap.rlim_cur = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE) + ((rlim_t) 256 << 20);
            capped = cap.rlim_cur < saved.rlim_cur && setrlimit(RLIMIT_AS, &cap) == 0;
        }
        if (statm)
            fclose(statm);
    }
    ~AddressSpaceCap()
    {
        if (capped)
            setrlimit(RLIMIT_AS, &saved);
    }
};

}  // namespace

//  A payload frame that cannot be allocated fails the call, and nothing of
//  its message reaches the core: neither a message with a frame missing or
//  emptied, nor the frames before the failed one, which would run into the
//  next message on the pipe.
TEST(NativesSendData, PayloadThatCannotBeAllocatedSendsNothing)
{
    FakeJvm jvm;
    CommandPipe pipe;
    FakeObject node, channel, type;
    node.text = "B0B0C000";
    channel.text = "chat";
    type.text = "text/plain";
    FakeObject head, huge, tail;
    head.length = 3;
    head.fill = 'a';
    huge.length = 0x7fffffff;
    tail.length = 2;
    tail.fill = 'z';
    FakeObject payload;
    payload.items = { &head, &huge, &tail };

    int rc;
    std::string log;
    {
        AddressSpaceCap cap;
        ASSERT_TRUE(cap.capped) << "the address space could not be capped";
        LogCapture capture;
        rc = Java_com_kelbrin_torvo_MeshMessaging_send_1data(&jvm.env, NULL, jstr(node),
                                                             jstr(channel), jstr(type),
                                                             reinterpret_cast<jobjectArray>(&payload));
        log = capture.text();
    }
    EXPECT_EQ(-1, rc);
    EXPECT_NE(std::string::npos,
              log.find(log_line('E', "Failed to allocate a frame of 2147483647 bytes to send: "
                                     "the message is dropped")))
        << log;
    EXPECT_EQ(std::vector<Frames>(), pipe.queued());

    //  The next message goes out whole, and alone.
    payload.items = { &head, &tail };
    EXPECT_EQ(0, Java_com_kelbrin_torvo_MeshMessaging_send_1data(&jvm.env, NULL, jstr(node),
                                                                 jstr(channel), jstr(type),
                                                                 reinterpret_cast<jobjectArray>(&payload)));
    std::vector<Frames> want = {
        { "DIRECT", "B0B0C000", "chat", "DATA", "text/plain", "aaa", "zz" },
    };
    EXPECT_EQ(want, pipe.queued());
}
