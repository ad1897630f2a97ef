#pragma once
// Holds an archive for the length of a test and releases it at the end.

#include "collections/TArchiver.h"

struct OwnedArchive {
    explicit OwnedArchive(TArchiver* archive = TArchiver::Create())
        : a(archive)
    {
    }
    ~OwnedArchive()
    {
        if (a)
            a->Release();
    }
    OwnedArchive(const OwnedArchive&) = delete;
    OwnedArchive& operator=(const OwnedArchive&) = delete;
    TArchiver* operator->() const { return a; }
    TArchiver* a;
};
