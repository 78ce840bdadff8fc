// The descriptors of this process: how many are open (on files under a
// folder), and a limit on them for the span of a scope.
#ifndef TORVO_TEST_DESCRIPTORS_H
#define TORVO_TEST_DESCRIPTORS_H

#include <dirent.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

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

//  Descriptors of this process open on a file under dir.
inline size_t fds_under(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0)
            n++;
    }
    return n;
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
