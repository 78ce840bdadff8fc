// The lock contract of the native methods: a native sends on pipe_svc only
// while it holds pipe_svc_lock, from its test of pipe_svc to its last frame.
// Natives without String arguments run here without a JVM.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node_private.h"

extern "C" {
JNIEXPORT jint JNICALL Java_com_kelbrin_torvo_MeshMessaging_terminate(JNIEnv *, jobject);
JNIEXPORT void JNICALL Java_com_kelbrin_torvo_MeshMessaging_use_1node_1expiry(JNIEnv *, jobject,
                                                                              jboolean);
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
