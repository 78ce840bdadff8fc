// The command pipe the start-up builds between the native methods and the
// core loop.
#include <gtest/gtest.h>

#include <string>

#include "node_private.h"

TEST(CommandPipe, PublishedWholeAndCarriesCommandsInOrder)
{
    core_state_t core;
    memset(&core, 0, sizeof core);
    core.ctx = zctx_new();
    ASSERT_NE(nullptr, core.ctx);
    core_command_pipe_new(&core);
    pthread_mutex_lock(&pipe_svc_lock);
    void *svc = pipe_svc;
    pthread_mutex_unlock(&pipe_svc_lock);
    ASSERT_NE(nullptr, svc);
    ASSERT_NE(nullptr, core.pipe_work);

    //  The Java side never waits for the core: no limit on its end.
    int hwm = -1;
    size_t size = sizeof hwm;
    zmq_getsockopt(svc, ZMQ_SNDHWM, &hwm, &size);
    EXPECT_EQ(0, hwm);
    for (int index = 0; index < 3000; index++) {
        zstr_sendm(svc, "JOIN");
        zstr_send(svc, std::to_string(index).c_str());
    }
    for (int index = 0; index < 3000; index++) {
        zmsg_t *msg = zmsg_recv(core.pipe_work);
        ASSERT_NE(nullptr, msg);
        ASSERT_EQ(2u, zmsg_size(msg));
        char *word = zmsg_popstr(msg);
        char *arg = zmsg_popstr(msg);
        EXPECT_STREQ("JOIN", word);
        EXPECT_EQ(std::to_string(index), arg);
        free(word);
        free(arg);
        zmsg_destroy(&msg);
    }
    pthread_mutex_lock(&pipe_svc_lock);
    pipe_svc = NULL;
    pthread_mutex_unlock(&pipe_svc_lock);
    zctx_destroy(&core.ctx);
}

TEST(CommandPipeDeathTest, WithoutContextTheProcessEndsAsAFailure)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    core_state_t core;
    memset(&core, 0, sizeof core);
    EXPECT_EXIT(core_command_pipe_new(&core), testing::ExitedWithCode(1),
                "F/libtorvo\\([ 0-9]+\\): Failed to create pipe_svc");
}
