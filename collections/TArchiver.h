#pragma once
// TArchiver: a keyed archive (one dictionary of named values) saved to and loaded from an
// XML property-list file. Not a TObject: no retain count; Release destroys it at once.
//
// Decisions where the archive's behaviour was open:
// - Load parses with mutable containers, so the loaded archive (and any list or dictionary
//   inside it) accepts writes like a new one.
// - After a Load that failed, the archive holds no dictionary: writes are refused with a
//   warning line and Save writes nothing, so the file that failed to parse is kept.
// - A file whose root is not a dictionary fails to load like one that does not parse.
// - fileRef is the path of an existing regular file. Save replaces its contents and keeps
//   the file itself: where it can, through a temporary file in the same folder that is given
//   the old file's owner, group, permission bits and extended attributes, synced and renamed
//   over it, so a failed Save leaves the old file whole; where it cannot (a file with more
//   than one name, a folder the saver may not add a file to, attributes that cannot be
//   carried over) by writing the file in place. A temporary file that cannot be made for
//   another reason (a full disk, no descriptor left) fails the Save with the file untouched.
//   A file the saver may not write is refused with EACCES. A failed write returns the POSIX
//   error number (positive), 0 is success, -1 is used for an unresolvable reference or an
//   archive that cannot be written as a property list.
// - Load reads both property-list forms, XML and binary; Save writes XML.
// - Load reads every file Save writes. It refuses only a file larger than twice the
//   machine's memory and swap (LargestArchive), which it could never hold; a file that does
//   not fit in the memory there is fails the Load, the archive kept as it was.

#include "collections/ArchiverGeometry.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFString.h"
#include "platform/files/FileRef.h"
#include "platform/image/Image.h"
#include "platform/pascal/PascalString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace plist {
struct ReadOptions;
struct Diagnostic;
} // namespace plist

class TArchiver {
public:
    // A new, empty archive (CF-type key and value callbacks) owned by the caller.
    static TArchiver* Create();
    // An archive over a shallow mutable copy of source (nested values are shared).
    static TArchiver* CreateWithDictionary(CFDictionaryRef source);

    TArchiver(const TArchiver&) = delete;
    TArchiver& operator=(const TArchiver&) = delete;

    virtual void SetContext(void* value);
    virtual void* GetContext();
    virtual std::int32_t Save();
    virtual std::int32_t Load();
    virtual void AppendArchive(TArchiver* archive);
    virtual TArchiver* CopyArchive(std::int32_t index);
    virtual TArchiver* CopyArchive(const Str255& key);
    virtual CFTypeRef CFType();
    virtual std::int32_t Limit();
    virtual std::int32_t Count();
    virtual void Show();
    virtual void SetBooleanValue(const Str255& key, Boolean value);
    virtual void SetStringValue(const Str255& key, const Str255& value);
    virtual void SetIntegerValue(const Str255& key, std::int32_t value);
    virtual void SetFloatValue(const Str255& key, float value);
    virtual void SetDataValue(const Str255& key, std::uint32_t length, const void* bytes);
    virtual void SetValue(const Str255& key, CFTypeRef value);
    virtual void SetArchive(const Str255& key, TArchiver* archive);
    virtual Boolean GetBooleanValue(const Str255& key);
    virtual Str255 GetStringValue(const Str255& key);
    virtual std::int32_t GetIntegerValue(const Str255& key);
    virtual float GetFloatValue(const Str255& key);
    virtual Boolean GetDataValue(const Str255& key, void* dest);
    virtual CFTypeRef GetValue(const Str255& key);
    virtual CFTypeRef CopyValue(const Str255& key);
    virtual CFStringRef CopyStringValue(const Str255& key);
    virtual CFMutableStringRef CopyMutableStringValue(const Str255& key);
    virtual Boolean ContainsKey(const Str255& key);
    virtual void SetImageValue(const Str255& key, CGImageRef image);
    virtual CGImageRef CopyImageValue(const Str255& key);
    virtual void SetRectValue(const Str255& key, const CGRect& rect);
    virtual void SetPointValue(const Str255& key, const CGPoint& point);
    virtual void SetSizeValue(const Str255& key, const CGSize& size);
    virtual void SetColorValue(const Str255& key, const ATSURGBAlphaColor& color);
    virtual CGRect GetRectValue(const Str255& key);
    virtual CGPoint GetPointValue(const Str255& key);
    virtual CGSize GetSizeValue(const Str255& key);
    virtual ATSURGBAlphaColor GetColorValue(const Str255& key);
    virtual void SetFileRefValue(const Str255& key, const FSRef& file);
    virtual FSRef GetFileRefValue(const Str255& key);
    virtual void Release();

    // Load's parse of bytes already read (from standard input, say), with the reader's
    // options and its reason on failure; the same rules and results as Load.
    std::int32_t LoadBytes(
        std::string_view bytes, const plist::ReadOptions& options, plist::Diagnostic* error);

    CFMutableDictionaryRef archiveDict = nullptr;
    void* context = nullptr;
    FSRef fileRef;

protected:
    // An empty archive; subclasses construct through this and are released like the base.
    TArchiver();
    explicit TArchiver(CFDictionaryRef source);
    virtual ~TArchiver();
};

// Installs the archive operations that the base object's archiving hooks use. Done before
// main in every program that links the archiver; part of the collections' start-up too,
// and safe to call again.
void TArchiverUnitInitialize();

// The POSIX path of the referenced file, owned by the caller; null when it does not resolve.
CFStringRef FSCopyPath(const FSRef& file);
// The reference of the regular file at path; the empty reference for null or no such file.
FSRef FSGetPathRef(CFStringRef path);

// Load's and Save's file steps, for tools that read standard input or write another form.
// A buffer that is not cleared first.
struct ArchiveBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};
// The largest file Load reads, in bytes: twice the machine's memory and swap.
std::uint64_t LargestArchive();
// All of fd, or of the regular file at path: 0, or the errno (EFBIG past LargestArchive,
// ENOMEM when it does not fit in memory, EINVAL for what is not a regular file).
int ReadArchiveBytes(int fd, ArchiveBytes& out);
int ReadArchiveFile(const std::string& path, ArchiveBytes& out);
// Makes a file's contents and hands them to sink in pieces; false when it has nothing to give
// (or the sink refused a piece).
using ArchiveProducer = std::function<bool(const std::function<bool(std::string_view)>& sink)>;
// Replaces the contents of the existing file at path as Save does (keeping the file itself,
// and a symbolic link at path leading to it): 0, -1 when produce gave nothing, or the errno
// of the failing step.
int WriteArchiveFile(const std::string& path, const ArchiveProducer& produce);
// Makes the file at path, which does not exist, with what produce makes: written to a
// temporary file beside it and renamed into place only when whole, so that no file appears
// at path before then (nor after a failure); one that appears there meanwhile is kept (EEXIST).
// The new file gets the mode a newly created file gets (0666 less the umask). 0, -1 when
// produce gave nothing, or the errno of the failing step.
int CreateArchiveFile(const std::string& path, const ArchiveProducer& produce);
// The temporary file that a write in progress (Save, WriteArchiveFile, CreateArchiveFile)
// has made and not yet renamed into place, or null. Safe to call from a signal handler, so
// that a program ended by a signal can remove it first: the name is set and cleared with
// signals held, together with the calls that make, rename and remove the file.
const char* ArchiveTemporaryInProgress();
