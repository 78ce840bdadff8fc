// The descriptors of this process: how many are open, and a limit on them
// for the span of a scope.
#ifndef TORVO_TEST_DESCRIPTORS_H
#define TORVO_TEST_DESCRIPTORS_H

#include <dirent.h>
#include <sys/resource.h>

//  Descriptors open in this process (the one that reads them included).
inline int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        count++;
    if (dir)
        closedir(dir);
    return count;
}

//  RLIMIT_NOFILE's soft limit set to soft until the end of the scope; ok
//  is false when it could not be (above the hard limit).
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t soft)
    {
        ok = getrlimit(RLIMIT_NOFILE, &saved) == 0;
        struct rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ok = ok && (saved.rlim_max == RLIM_INFINITY || soft <= saved.rlim_max)
          && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        if (ok)
            setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorLimit(const DescriptorLimit &) = delete;
    DescriptorLimit &operator=(const DescriptorLimit &) = delete;
    struct rlimit saved;
    bool ok = false;
};

#endif
