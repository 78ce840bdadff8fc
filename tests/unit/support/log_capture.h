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
struct LogCapture {
    LogCapture()
    {
        setenv("TORVO_LOG_LEVEL", "V", 1);
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

//  One line as this process logs it with the tag "libtorvo".
inline std::string log_line(char prio, const std::string &text)
{
    char head[64];
    snprintf(head, sizeof head, "%c/libtorvo(%5d): ", prio, (int) getpid());
    return head + text + "\n";
}

#endif
