// The heap a test holds, read from the allocator (not RSS, which keeps
// pages the allocator has freed): what it allocated and has not released.
#ifndef TORVO_TEST_HEAP_IN_USE_H
#define TORVO_TEST_HEAP_IN_USE_H

#include <malloc.h>
#include <stddef.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVO_HEAP_OF_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TORVO_HEAP_OF_ASAN 1
#endif
#ifdef TORVO_HEAP_OF_ASAN
#include <sanitizer/allocator_interface.h>
#endif

//  Bytes the process has allocated and not released, every thread's.
inline size_t heap_in_use()
{
#ifdef TORVO_HEAP_OF_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

#endif
