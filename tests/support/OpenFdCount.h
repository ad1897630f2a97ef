#pragma once

#include <dirent.h>

// The number of descriptors this process has open, for leak checks.
inline int OpenFdCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}
