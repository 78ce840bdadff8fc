// Data messages to Java: one recvData call per message, one byte array per
// payload frame. Frames are copied once and freed right after.
#include "node_private.h"

#include <limits.h>

#define DELIVERY_FRAME_REFS 16      //  Array + one byte array, or array + 3 strings

//  Moves the payload frames into the array; on failure the frames not yet
//  taken stay in the payload for the caller to release.
static int s_fill_frames(JNIEnv *env, jobjectArray array, zmsg_t *payload, jsize count)
{
    for (jsize i = 0; i < count; i++) {
        zframe_t *frame = zmsg_pop(payload);
        size_t size = frame ? zframe_size(frame) : 0;
        jbyteArray bytes = size <= INT_MAX ? env->NewByteArray((jsize) size) : NULL;
        if (!bytes) {
            LOGF("Failed to allocate memory for received frame");
            zframe_destroy(&frame);
            return -1;
        }
        if (size)
            env->SetByteArrayRegion(bytes, 0, (jsize) size, (const jbyte *) zframe_data(frame));
        env->SetObjectArrayElement(array, i, bytes);
        zframe_destroy(&frame);
        env->DeleteLocalRef(bytes);
    }
    return 0;
}

void node_deliver_data(local_node_t *node, mesh_msg_t *msg)
{
    JNIEnv *env = node->env;
    if (!env)
        return;
    if (env->PushLocalFrame(DELIVERY_FRAME_REFS) != 0) {
        LOGF("Failed to push local frame for %d references", DELIVERY_FRAME_REFS);
        env->ExceptionClear();
        return;
    }
    jsize count = (jsize) zmsg_size(msg->payload);
    jobjectArray array = env->NewObjectArray(count, node->byte_array_class, NULL);
    if (array && s_fill_frames(env, array, msg->payload, count) == 0) {
        jstring channel = jni_string_new(node, msg->channel);
        jstring sender = jni_string_new(node, msg->node);
        jstring type = jni_string_new(node, msg->type);
        LOGV("Received data from node=[%s] on channel=[%s] with type=[%s]",
             msg->node, msg->channel, msg->type);
        if (channel && sender && type)
            jni_call_void(node, node->recvData, sender, channel, type, array);
        jni_ref_delete(node, channel);
        jni_ref_delete(node, sender);
        jni_ref_delete(node, type);
    }
    if (env->ExceptionCheck())
        env->ExceptionClear();      //  a failed allocation leaves one pending
    env->PopLocalFrame(NULL);
}
