// The text repair of the JNI layer: texts from the network must reach
// NewStringUTF as modified UTF-8, which some JVMs check and abort on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "node_private.h"

TEST(ModifiedUtf8, RepairKeepsGoodTextAndReplacesTheRest)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char *why;
        std::string in;
        std::string out;
    } cases[] = {
        { "ascii", "chat-1 @x", "chat-1 @x" },
        { "two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC" },
        { "encoded NUL of modified UTF-8", "a\xC0\x80" "b", "a\xC0\x80" "b" },
        { "surrogate pair as Java writes it", "\xED\xA0\xBD\xED\xB8\x80", "\xED\xA0\xBD\xED\xB8\x80" },
        //  U+1F600 in standard UTF-8 becomes its surrogate pair.
        { "four-byte sequence", "x\xF0\x9F\x98\x80y", "x\xED\xA0\xBD\xED\xB8\x80y" },
        { "lone continuation byte", "a\x80" "b", "a" + replacement + "b" },
        { "cut two-byte sequence at the end", "a\xC3", "a" + replacement },
        { "cut three-byte sequence", "\xE2\x82" "z", replacement + replacement + "z" },
        { "five-byte lead", "\xF8\x88\x80\x80\x80", replacement + replacement + replacement
                                                   + replacement + replacement },
        { "four bytes beyond U+10FFFF", "\xF4\x90\x80\x80", replacement },
        { "byte 0xFF", "\xFF", replacement },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        char *out = jni_modified_utf8_new(c.in.c_str());
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(c.out, std::string(out));
        free(out);
    }
}

TEST(JniLayer, NodeWithoutJavaSkipsEverything)
{
    local_node_t node;
    memset(&node, 0, sizeof node);
    node.onCoreListening = (jmethodID) &node;   //  Never dereferenced without env
    EXPECT_EQ(nullptr, jni_string_new(&node, "text"));
    jni_call_void(&node, node.onCoreListening);
    jni_ref_delete(&node, NULL);
    EXPECT_EQ(nullptr, jni_string_new(NULL, "text"));
}
