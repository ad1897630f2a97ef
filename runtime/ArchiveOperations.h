#pragma once
// The few archive operations the base object's archiving hooks need. The keyed archiver
// lives in a higher layer (collections/), so it installs these itself, before main, in every
// program that links it; in a program without the archiver the hooks make no archive.

#include "platform/pascal/PascalString.h"

class TArchiver;

struct ArchiveOperations {
    TArchiver* (*Create)();
    void (*AppendArchive)(TArchiver* target, TArchiver* archive);
    void (*SetStringValue)(TArchiver* archive, const Str255& key, const Str255& value);
    void (*Release)(TArchiver* archive);
};

// Installs the operations (a table with static storage duration); null removes them.
void SetArchiveOperations(const ArchiveOperations* operations);
const ArchiveOperations* GetArchiveOperations();
