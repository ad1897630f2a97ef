#include "collections/TArchiver.h"

#include "base/StringUtilities.h"
#include "base/ToolboxAll.h"
#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFRef.h"
#include "platform/files/UniqueFd.h"
#include "platform/files/WriteAll.h"
#include "platform/image/Png.h"
#include "platform/plist/CFPropertyList.h"
#include "runtime/ArchiveOperations.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const Str255 kObjectsKey("system.objects");

// A key and its suffix, cut to 255 bytes.
Str255 Suffixed(const Str255& key, std::string_view suffix)
{
    std::string joined(key.view());
    joined += suffix;
    return Str255(joined);
}

bool IsKind(CFTypeRef value, CFTypeID type)
{
    return value && CFGetTypeID(value) == type;
}

} // namespace

std::uint64_t LargestArchive()
{
    // Load holds the whole file, then its tree: a file larger than twice the machine's memory
    // and swap could never be loaded, and reading one (a sparse file, say) would only take
    // long before it failed. What Save writes of an archive held in memory stays below that:
    // data, the largest part of a file, grows by a third in base64.
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    struct sysinfo machine;
    if (::sysinfo(&machine) != 0)
        return kMost;
    const std::uint64_t units = std::uint64_t(machine.totalram) + machine.totalswap;
    const std::uint64_t unit = std::max<std::uint64_t>(machine.mem_unit, 1);
    return units > kMost / unit / 2 ? kMost : units * unit * 2;
}

int ReadArchiveBytes(int fd, ArchiveBytes& out)
try {
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return errno;
    const std::uint64_t largest = LargestArchive();
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > largest)
        return EFBIG;
    // Room past the reported size shows a file that grew while it was read (or, for a pipe,
    // is the first piece of what comes).
    std::size_t capacity = (S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0) + 65536;
    out.data.reset(new char[capacity]);
    out.size = 0;
    for (;;) {
        if (out.size == capacity) {
            if (capacity > largest)
                return EFBIG;
            std::unique_ptr<char[]> larger(new char[capacity * 2]);
            std::memcpy(larger.get(), out.data.get(), out.size);
            out.data = std::move(larger);
            capacity *= 2;
        }
        ssize_t n = ::read(fd, out.data.get() + out.size, capacity - out.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        out.size += static_cast<std::size_t>(n);
    }
} catch (const std::bad_alloc&) {
    out.data.reset();
    out.size = 0;
    return ENOMEM;
}

int ReadArchiveFile(const std::string& path, ArchiveBytes& out)
{
    // Non-blocking, so that a FIFO put where the file was cannot hang the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0)
        return errno;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return EINVAL;
    return ReadArchiveBytes(fd.get(), out);
}

namespace {

using Producer = ArchiveProducer;

// Gives the temporary file what makes the file it replaces the same file to its users:
// owner and group, permission bits (after the owner, which clears set-id bits), and every
// extended attribute (access control lists among them). False when any of it cannot be
// carried over.
bool TakeOverIdentity(int from, const struct stat& original, int to)
{
    struct stat made;
    if (::fstat(to, &made) != 0)
        return false;
    if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid)
        && ::fchown(to, original.st_uid, original.st_gid) != 0)
        return false;
    if (::fchmod(to, original.st_mode & 07777) != 0)
        return false;
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0)
        return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0)
        return false;
    names.resize(static_cast<std::size_t>(size));
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        ssize_t length = ::fgetxattr(from, name, nullptr, 0);
        if (length < 0)
            return false;
        value.resize(static_cast<std::size_t>(length));
        length = ::fgetxattr(from, name, value.data(), value.size());
        if (length < 0 || ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(length), 0) != 0)
            return false;
    }
    return true;
}

// The temporary file a write has made and not yet renamed into place or removed, for a
// signal handler (ArchiveTemporaryInProgress). Set and cleared only with every signal held,
// together with the call that makes, renames or removes the file.
char s_temporary[PATH_MAX];
volatile std::sig_atomic_t s_temporaryMade = 0;

// Holds back every signal for the life of the scope.
class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &m_before);
    }
    ~SignalsHeld()
    {
        const int saved = errno;
        ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
        errno = saved;
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t m_before;
};

// A new file of a name of its own in folder, with the creation mode given (the umask and a
// default ACL apply as to any new file), its name in temporary and in s_temporary.
UniqueFd MakeTemporary(const std::string& folder, mode_t mode, std::string& temporary)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
            for (std::size_t k = 0; k < sizeof random; ++k)
                random[k] = static_cast<unsigned char>(std::rand());
        // A short name, so that an archive name near the length limit still fits.
        temporary = folder + "/.kiln-save-";
        for (unsigned char r : random)
            temporary += kLetters[r % (sizeof kLetters - 1)];
        SignalsHeld held;
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
        if (fd.get() >= 0) {
            if (temporary.size() < sizeof s_temporary) {
                std::memcpy(s_temporary, temporary.c_str(), temporary.size() + 1);
                s_temporaryMade = 1;
            }
            return fd;
        }
        if (errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return UniqueFd();
}

void RemoveTemporary(const std::string& temporary)
{
    SignalsHeld held;
    ::unlink(temporary.c_str());
    s_temporaryMade = 0;
}

// Puts the finished temporary at path: over the file there, or, for a new file, only where
// none has appeared meanwhile. 0 or the errno; the temporary is gone either way.
int PlaceTemporary(const std::string& temporary, const std::string& path, bool replace)
{
    SignalsHeld held;
    int error = 0;
    if (replace ? ::rename(temporary.c_str(), path.c_str()) != 0
                : ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        // A file system without the flag: a link refuses an existing name just as well.
        if (!replace && (error == EINVAL || error == ENOSYS) && ::link(temporary.c_str(), path.c_str()) == 0)
            error = 0;
        ::unlink(temporary.c_str());
    }
    s_temporaryMade = 0;
    return error;
}

// The crash-safe way: a temporary file beside the target, written, synced and renamed to
// it. For an existing file (original given) the temporary is first made the same file in
// all but its contents; fellBack is set (and nothing touched) when the folder may not take
// a new file or the old file's identity cannot be carried over. Otherwise returns 0, -1
// when produce gave nothing, or the errno of the failing step, the old file left whole and
// no new one made.
int WriteThroughTemporary(
    const std::string& path, int target, const struct stat* original, const Producer& produce, bool& fellBack)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    const std::string folder = parent.empty() ? std::string(".") : parent;
    std::string temporary;
    UniqueFd fd = MakeTemporary(folder, original ? 0600 : 0666, temporary);
    if (fd.get() < 0) {
        // Only a refusal to let the saver make files there is worth writing in place for. A
        // full disk, a spent quota or a lack of descriptors would most likely fail the
        // in-place write too, after its truncation had already thrown the old contents away.
        if (!original || (errno != EACCES && errno != EPERM))
            return errno;
        fellBack = true;
        return 0;
    }
    if (original && !TakeOverIdentity(target, *original, fd.get())) {
        RemoveTemporary(temporary);
        fellBack = true;
        return 0;
    }
    int error = 0;
    try {
        off_t written = 0;
        const bool produced = produce([&](std::string_view piece) {
            if (!WriteAll(fd.get(), piece)) {
                error = errno;
                return false;
            }
            // Starts writing each piece out while the next is made, so the closing fsync has
            // little left to wait for. Only a hint: its failure changes nothing.
            ::sync_file_range(fd.get(), written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
            written += static_cast<off_t>(piece.size());
            return true;
        });
        if (!produced && !error)
            error = -1;
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    if (!error && ::fsync(fd.get()) != 0)
        error = errno;
    if (int closed = fd.close(); !error)
        error = closed;
    if (error) {
        RemoveTemporary(temporary);
        return error;
    }
    if (int placed = PlaceTemporary(temporary, path, original != nullptr))
        return placed;
    // Until the folder itself is on disk, a power loss can bring the old file back (or take
    // the new one away) after the write has reported success. The new contents are already
    // in place, so a folder that cannot be synced (some file systems refuse) is not reported
    // as a failed write.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0)
        ::fsync(directory.get());
    return 0;
}

// Replaces the contents of the open file itself. The whole text is made first, so a value
// that cannot be written leaves the file as it was.
int WriteInPlace(int target, const Producer& produce)
{
    std::string text;
    if (!produce([&](std::string_view piece) {
            text.append(piece);
            return true;
        }))
        return -1;
    if (::ftruncate(target, 0) != 0 || ::lseek(target, 0, SEEK_SET) != 0)
        return errno;
    if (!WriteAll(target, text))
        return errno;
    if (::fsync(target) != 0)
        return errno;
    return 0;
}

// A new archive over a stored dictionary that carries the parent's context; nil for a
// value that is no dictionary.
TArchiver* CopyNested(TArchiver* parent, CFTypeRef value)
{
    if (!IsKind(value, CFDictionaryGetTypeID()))
        return nullptr;
    TArchiver* copy = TArchiver::CreateWithDictionary(static_cast<CFDictionaryRef>(value));
    copy->SetContext(parent->GetContext());
    return copy;
}

void Warn(const char* line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::int32_t SaveToFile(TArchiver* archiver)
{
    CFMutableDictionaryRef archiveDict = archiver->archiveDict;
    auto path = files::FSCopyPath(archiver->fileRef);
    if (!path) {
        Warn("Warning: TArchiver.Save failed to find property list.");
        return -1;
    }
    if (!archiveDict)
        return -1;
    return WriteArchiveFile(
        *path, [archiveDict](const plist::XMLSink& sink) { return plist::writeXML(archiveDict, sink); });
}

std::int32_t LoadFromFile(TArchiver* archiver)
{
    auto path = files::FSCopyPath(archiver->fileRef);
    if (!path)
        return -1;
    ArchiveBytes bytes;
    if (ReadArchiveFile(*path, bytes) != 0)
        return -1;
    plist::ReadOptions options;
    options.mutability = kCFPropertyListMutableContainers;
    options.releaseReadPages = true;
    return archiver->LoadBytes({ bytes.data.get(), bytes.size }, options, nullptr);
}

} // namespace

// Writes what produce makes to the file named (through any symbolic links) and keeps the
// file: its inode where it must (a file with other names, a folder the saver may not add a
// file to, an identity that cannot be carried over), and otherwise its owner, group,
// permissions and extended attributes on the file that replaces it. A file the saver may
// not write is refused as a write would be. Returns 0, -1 when produce gave nothing, or the
// errno of the failing step.
int WriteArchiveFile(const std::string& named, const ArchiveProducer& produce)
{
    // The temporary is renamed over the file itself, not over a symbolic link that leads to
    // it: that would put a plain file where the link was and leave the linked file stale.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(named.c_str(), nullptr), &std::free);
    if (!resolved)
        return errno;
    const std::string path(resolved.get());
    // Non-blocking, so that a FIFO put where the file was cannot hang the open.
    UniqueFd target(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (target.get() < 0)
        return errno;
    struct stat original;
    if (::fstat(target.get(), &original) != 0)
        return errno;
    if (!S_ISREG(original.st_mode))
        return EINVAL;
    if (original.st_nlink == 1) {
        bool fellBack = false;
        const int result = WriteThroughTemporary(path, target.get(), &original, produce, fellBack);
        if (!fellBack)
            return result;
    }
    try {
        const int result = WriteInPlace(target.get(), produce);
        if (int closed = target.close(); !result)
            return closed;
        return result;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int CreateArchiveFile(const std::string& path, const ArchiveProducer& produce)
{
    bool fellBack = false;
    return WriteThroughTemporary(path, -1, nullptr, produce, fellBack);
}

const char* ArchiveTemporaryInProgress()
{
    return s_temporaryMade ? s_temporary : nullptr;
}

CFStringRef FSCopyPath(const FSRef& file)
{
    auto path = files::FSCopyPath(file);
    return path ? CFStringCreateWithUTF8(*path) : nullptr;
}

FSRef FSGetPathRef(CFStringRef path)
{
    if (!IsKind(path, CFStringGetTypeID()))
        return {};
    auto text = CFStringCopyUTF8(path);
    return text ? files::FSGetPathRef(*text) : FSRef {};
}

TArchiver::TArchiver()
    : archiveDict(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks))
{
}

TArchiver::TArchiver(CFDictionaryRef source)
    : archiveDict(source ? CFDictionaryCreateMutableCopy(nullptr, 0, source)
                         : CFDictionaryCreateMutable(
                             nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks))
{
}

TArchiver::~TArchiver() = default;

TArchiver* TArchiver::Create()
{
    return new TArchiver();
}

std::int32_t TArchiver::LoadBytes(
    std::string_view bytes, const plist::ReadOptions& options, plist::Diagnostic* error)
{
    if (archiveDict)
        CFRelease(archiveDict);
    archiveDict = nullptr;
    CFTypeRef root = plist::parse(bytes, options, error);
    if (!root)
        return -1;
    if (CFGetTypeID(root) != CFDictionaryGetTypeID()) {
        CFRelease(root);
        if (error) {
            *error = {};
            error->reason = "root is not a dictionary";
        }
        return -1;
    }
    archiveDict = static_cast<CFMutableDictionaryRef>(const_cast<void*>(root));
    return 0;
}

TArchiver* TArchiver::CreateWithDictionary(CFDictionaryRef source)
{
    return new TArchiver(source);
}

void TArchiver::Release()
{
    if (archiveDict)
        CFRelease(archiveDict);
    archiveDict = nullptr;
    delete this;
}

void TArchiverUnitInitialize()
{
    static constexpr ArchiveOperations kOperations {
        .Create = [] { return TArchiver::Create(); },
        .AppendArchive = [](TArchiver* target, TArchiver* archive) { target->AppendArchive(archive); },
        .SetStringValue = [](TArchiver* archive, const Str255& key,
                              const Str255& value) { archive->SetStringValue(key, value); },
        .Release = [](TArchiver* archive) { archive->Release(); },
    };
    SetArchiveOperations(&kOperations);
}

// The hooks are installed before main in every program that links the archiver, whether or
// not it runs the module start-up: the library's link option names this symbol as undefined
// (collections/CMakeLists.txt), so the linker takes this file in even when nothing else in
// the program uses it, and with it the initialiser below. The runtime's table is constant-
// initialised, so the order of initialisers cannot matter.
extern "C" const char kiln_archiver_hooks = 1;

namespace {

[[maybe_unused]] const bool s_hooksInstalled = (TArchiverUnitInitialize(), true);

} // namespace

void TArchiver::SetContext(void* value)
{
    context = value;
}

void* TArchiver::GetContext()
{
    return context;
}

std::int32_t TArchiver::Save()
{
    try {
        return SaveToFile(this);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

std::int32_t TArchiver::Load()
{
    try {
        return LoadFromFile(this);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void TArchiver::AppendArchive(TArchiver* archive)
{
    CFTypeRef appended = archive ? archive->CFType() : nullptr;
    if (!appended)
        return;
    CFTypeRef existing = GetValue(kObjectsKey);
    CFRef<CFMutableArrayRef> list;
    if (!existing) {
        list.reset(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    } else if (!IsKind(existing, CFArrayGetTypeID())) {
        Warn("Warning: TArchiver.AppendArchive found system.objects holding no list.");
        return;
    } else if (CFArrayIsMutable(static_cast<CFArrayRef>(existing))) {
        list = CFRef<CFMutableArrayRef>::retain(static_cast<CFMutableArrayRef>(const_cast<void*>(existing)));
    } else {
        list.reset(CFArrayCreateMutableCopy(nullptr, 0, static_cast<CFArrayRef>(existing)));
    }
    CFArrayAppendValue(list.get(), appended);
    SetValue(kObjectsKey, list.get());
}

TArchiver* TArchiver::CopyArchive(std::int32_t index)
{
    if (index < 0 || index > Limit())
        return nullptr;
    auto list = static_cast<CFArrayRef>(GetValue(kObjectsKey));
    return CopyNested(this, CFArrayGetValueAtIndex(list, index));
}

TArchiver* TArchiver::CopyArchive(const Str255& key)
{
    return CopyNested(this, GetValue(key));
}

CFTypeRef TArchiver::CFType()
{
    return archiveDict;
}

std::int32_t TArchiver::Limit()
{
    CFTypeRef list = GetValue(kObjectsKey);
    if (!IsKind(list, CFArrayGetTypeID()))
        return -1;
    return static_cast<std::int32_t>(CFArrayGetCount(static_cast<CFArrayRef>(list))) - 1;
}

std::int32_t TArchiver::Count()
{
    return archiveDict ? static_cast<std::int32_t>(CFDictionaryGetCount(archiveDict)) : -1;
}

void TArchiver::Show()
{
    if (archiveDict)
        CFShow(archiveDict);
    else
        std::fputs("(null)\n", stderr);
}

void TArchiver::SetBooleanValue(const Str255& key, Boolean value)
{
    SetValue(key, value ? kCFBooleanTrue : kCFBooleanFalse);
}

void TArchiver::SetStringValue(const Str255& key, const Str255& value)
{
    SetValue(key, CFStr(value));
}

void TArchiver::SetIntegerValue(const Str255& key, std::int32_t value)
{
    CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value));
    SetValue(key, number.get());
}

void TArchiver::SetFloatValue(const Str255& key, float value)
{
    CFRef<CFNumberRef> number(CFNumberCreate(nullptr, kCFNumberFloat32Type, &value));
    SetValue(key, number.get());
}

void TArchiver::SetDataValue(const Str255& key, std::uint32_t length, const void* bytes)
{
    if (!bytes && length > 0)
        return;
    CFRef<CFDataRef> data(CFDataCreate(nullptr, static_cast<const UInt8*>(bytes), length));
    SetValue(key, data.get());
}

void TArchiver::SetValue(const Str255& key, CFTypeRef value)
{
    if (!value)
        return;
    if (!archiveDict) {
        Warn("Warning: TArchiver.SetValue found no dictionary; the value is not stored.");
        return;
    }
    CFDictionarySetValue(archiveDict, CFStr(key), value);
}

void TArchiver::SetArchive(const Str255& key, TArchiver* archive)
{
    SetValue(key, archive ? archive->CFType() : nullptr);
}

Boolean TArchiver::GetBooleanValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    return value && value != kCFBooleanFalse;
}

Str255 TArchiver::GetStringValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!IsKind(value, CFStringGetTypeID()))
        return Str255();
    return CFStringToPascal(static_cast<CFStringRef>(value));
}

std::int32_t TArchiver::GetIntegerValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!value)
        return -1;
    std::int32_t result = 0;
    if (!IsKind(value, CFNumberGetTypeID())
        || !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &result))
        return 0;
    return result;
}

float TArchiver::GetFloatValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!value)
        return -1.0f;
    if (!IsKind(value, CFNumberGetTypeID()))
        return 0.0f;
    // Narrowing a double to the nearest float is the expected reading of a real, not a
    // failure (the short text of a float reads back as a double near it); only a value
    // beyond the float range fails.
    double d = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &d);
    const float f = static_cast<float>(d);
    if (std::isinf(f) && std::isfinite(d))
        return 0.0f;
    return f;
}

Boolean TArchiver::GetDataValue(const Str255& key, void* dest)
{
    CFTypeRef value = GetValue(key);
    if (!IsKind(value, CFDataGetTypeID()))
        return false;
    auto data = static_cast<CFDataRef>(value);
    const CFIndex length = CFDataGetLength(data);
    if (length > 0) {
        if (!dest)
            return false;
        std::memcpy(dest, CFDataGetBytePtr(data), static_cast<std::size_t>(length));
    }
    return true;
}

CFTypeRef TArchiver::GetValue(const Str255& key)
{
    if (!archiveDict)
        return nullptr;
    return CFDictionaryGetValue(archiveDict, CFStr(key));
}

CFTypeRef TArchiver::CopyValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    return value ? CFRetain(value) : nullptr;
}

CFStringRef TArchiver::CopyStringValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!IsKind(value, CFStringGetTypeID()))
        return nullptr;
    return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(value));
}

CFMutableStringRef TArchiver::CopyMutableStringValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!IsKind(value, CFStringGetTypeID()))
        return nullptr;
    return CFStringCreateMutableCopy(nullptr, 0, static_cast<CFStringRef>(value));
}

Boolean TArchiver::ContainsKey(const Str255& key)
{
    return archiveDict && CFDictionaryContainsKey(archiveDict, CFStr(key));
}

void TArchiver::SetImageValue(const Str255& key, CGImageRef image)
{
    if (!image)
        return;
    auto png = encode_png(*image);
    if (!png)
        return;
    CFRef<CFDataRef> data(CFDataCreate(nullptr, png->data(), static_cast<CFIndex>(png->size())));
    SetValue(key, data.get());
}

CGImageRef TArchiver::CopyImageValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    if (!IsKind(value, CFDataGetTypeID()))
        return nullptr;
    auto data = static_cast<CFDataRef>(value);
    return decode_png({ CFDataGetBytePtr(data), static_cast<std::size_t>(CFDataGetLength(data)) });
}

void TArchiver::SetRectValue(const Str255& key, const CGRect& rect)
{
    SetPointValue(Suffixed(key, ".origin"), rect.origin);
    SetSizeValue(Suffixed(key, ".size"), rect.size);
}

void TArchiver::SetPointValue(const Str255& key, const CGPoint& point)
{
    SetFloatValue(Suffixed(key, ".x"), point.x);
    SetFloatValue(Suffixed(key, ".y"), point.y);
}

void TArchiver::SetSizeValue(const Str255& key, const CGSize& size)
{
    SetFloatValue(Suffixed(key, ".width"), size.width);
    SetFloatValue(Suffixed(key, ".height"), size.height);
}

void TArchiver::SetColorValue(const Str255& key, const ATSURGBAlphaColor& color)
{
    SetFloatValue(Suffixed(key, ".red"), color.red);
    SetFloatValue(Suffixed(key, ".green"), color.green);
    SetFloatValue(Suffixed(key, ".blue"), color.blue);
    SetFloatValue(Suffixed(key, ".alpha"), color.alpha);
}

CGRect TArchiver::GetRectValue(const Str255& key)
{
    return { GetPointValue(Suffixed(key, ".origin")), GetSizeValue(Suffixed(key, ".size")) };
}

CGPoint TArchiver::GetPointValue(const Str255& key)
{
    return { GetFloatValue(Suffixed(key, ".x")), GetFloatValue(Suffixed(key, ".y")) };
}

CGSize TArchiver::GetSizeValue(const Str255& key)
{
    return { GetFloatValue(Suffixed(key, ".width")), GetFloatValue(Suffixed(key, ".height")) };
}

ATSURGBAlphaColor TArchiver::GetColorValue(const Str255& key)
{
    return { GetFloatValue(Suffixed(key, ".red")), GetFloatValue(Suffixed(key, ".green")),
        GetFloatValue(Suffixed(key, ".blue")), GetFloatValue(Suffixed(key, ".alpha")) };
}

void TArchiver::SetFileRefValue(const Str255& key, const FSRef& file)
{
    CFRef<CFStringRef> path(FSCopyPath(file));
    SetValue(key, path.get());
}

FSRef TArchiver::GetFileRefValue(const Str255& key)
{
    CFTypeRef value = GetValue(key);
    return IsKind(value, CFStringGetTypeID()) ? FSGetPathRef(static_cast<CFStringRef>(value)) : FSRef {};
}
