// Captures what the library logs: the log layer writes whole lines straight
// to descriptor 2, which GoogleTest's capture redirects.
#ifndef TORVO_TEST_LOG_CAPTURE_H
#define TORVO_TEST_LOG_CAPTURE_H

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

//  Everything logged from construction until text(), at every priority.
//  A capture that a failed ASSERT left open ends with its scope, and what
//  it caught goes to standard output, so the failure can be read.
struct LogCapture {
    LogCapture()
    {
        setenv("TORVO_LOG_LEVEL", "V", 1);
        testing::internal::CaptureStderr();
    }
    ~LogCapture()
    {
        if (open)
            printf("log while the test failed:\n%s", text().c_str());
    }
    std::string text()
    {
        open = false;
        return testing::internal::GetCapturedStderr();
    }
    bool open = true;
};

//  What f logs, at every priority.
template <typename F>
std::string logged_by(F f)
{
    LogCapture capture;
    f();
    return capture.text();
}

//  One line as this process logs it with the tag "libtorvo".
inline std::string log_line(char prio, const std::string &text)
{
    char head[64];
    snprintf(head, sizeof head, "%c/libtorvo(%5d): ", prio, (int) getpid());
    return head + text + "\n";
}

#endif
