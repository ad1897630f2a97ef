/*
 * Implements the life of a framework object: creation, counting, delayed release and the final
 * delete, plus the name-keyed tables and archive hooks each object carries. Release leads to
 * Deallocate when the count falls to zero or below, and Deallocate refuses while the object still
 * waits in an auto-release table. Those tables belong to one thread each and are emptied by a
 * timer, by DumpAutoreleaseTable or at the end of a thread other than the main one. Method and
 * property tables hang off the object, and properties can be stored once Initialize has run.
 */
#include "runtime/TObject.h"

#include "base/StringUtilities.h"
#include "platform/loop/EventLoopTimer.h"
#include "runtime/ArchiveOperations.h"
#include "runtime/TObjectTesting.h"
#include "runtime/TypedValues.h"

#include <glib.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// The release callback is null here and in the two records below, so removing an entry or freeing
// the table never touches the object's retain count. Code that empties such a table must call
// Release itself where it owns a reference.
const CFArrayCallBacks kAutoreleaseArrayCallBacks = { 0, RetainCallback, nullptr, nullptr, nullptr };
const CFArrayCallBacks kCacheArrayCallBacks = { 0, RetainCallback, nullptr, nullptr, nullptr };
const CFDictionaryValueCallBacks defaultvalueCallbacks = { 0, RetainCallback, nullptr, nullptr, nullptr };

CFMutableDictionaryRef s_registeredClasses = nullptr;
ObserverRemovalHook s_observerRemovalHook = nullptr;
std::optional<bool> s_memoryNotesOverride;

bool memoryNotesEnabled()
{
    // An override wins even when it is false; without one the build setting decides.
    return s_memoryNotesOverride.value_or(ShowMemoryNotes);
}

const void* methodValue(TMethod method)
{
    // The table holds untyped pointers, so the function pointer is stored as one and FindMethod
    // casts it back before it is called.
    return reinterpret_cast<const void*>(method);
}

} // namespace

bool TClass::InheritsFrom(const TClass* other) const
{
    // The walk starts at this class, so a class inherits from itself. It ends at the root, whose
    // parent is null, so a null argument gives false.
    for (const TClass* c = this; c; c = c->m_parent) {
        if (c == other)
            return true;
    }
    return false;
}

TObjectClass TObject::ClassType() const
{
    return Class();
}

const TClassOf<TObject>* TObject::Class()
{
    // Built on the first call. A subclass's Class() calls its parent's first, so the parent
    // pointers are ready whatever order classes are first used in.
    static const TClassOf<TObject> s_class("TObject", nullptr, &TClass::Make<TObject>);
    return &s_class;
}

void WriteLine(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

const void* RetainCallback(CFAllocatorRef, const void* value)
{
    return value;
}

void RegisterClass(TObjectClass cls)
{
    if (!cls)
        return;
    if (!s_registeredClasses)
        s_registeredClasses
            = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &defaultvalueCallbacks);
    CFDictionaryAddValue(s_registeredClasses, CFStr(cls->ClassName()), cls);
}

CFDictionaryRef RegisteredClasses()
{
    return s_registeredClasses;
}

void SetObserverRemovalHook(ObserverRemovalHook hook)
{
    s_observerRemovalHook = hook;
}

void SetMemoryNotesOverride(bool enabled)
{
    s_memoryNotesOverride = enabled;
}

void ClearMemoryNotesOverride()
{
    s_memoryNotesOverride.reset();
}

// --- Creation and the retain protocol -----------------------------------------------------

void TObject::Create()
{
    Initialize();
}

void TObject::Initialize()
{
    // The count is set, not raised: running this on an object with count 3 leaves it at 1, whoever
    // held the other references.
    RetainCount = 1;
    Initialized = true;
    // Initialize may run again on a live object; the old table would otherwise leak.
    ReleaseCFObject(Properties);
    Properties = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

void TObject::RequestInitialization()
{
    if (!Initialized)
        Initialize();
}

TObject* TObject::Retain()
{
    // Zero passes, because an instance fresh from NewInstance has that count before its
    // constructor runs.
    assert(RetainCount >= 0 && "Retain of a deallocated object");
    assert(RetainCount < INT32_MAX && "retain count overflow");
    ++RetainCount;
    return this;
}

void TObject::Release()
{
    assert(RetainCount > INT32_MIN && "retain count underflow");
    --RetainCount;
    // Written before Deallocate, since the class name can no longer be asked for once the object
    // is gone.
    if (ShowNotes())
        WriteLine("* release " + ClassName().str() + " #" + std::to_string(RetainCount));
    // Below zero counts too: an object whose Deallocate was refused at 0 comes back here from the
    // table at -1. Nothing may use the object after this call.
    if (RetainCount <= 0)
        Deallocate();
}

std::int16_t TObject::GetRetainCount()
{
    // Only the low 16 bits survive, read as signed: 65537 reports 1 and 32768 reports -32768. Use
    // the RetainCount field for the full value.
    return static_cast<std::int16_t>(static_cast<std::uint32_t>(RetainCount) & 0xffffU);
}

// The auto-release table of one thread, with the timer that empties it on that thread's
// current loop. Each thread has its own: a task that autoreleases must not have its
// objects released by the main thread while it still uses them.
struct AutoreleasePool {
    CFMutableArrayRef m_table = nullptr;
    EventLoopTimerRef m_timer = nullptr;
    GMainContext* m_timerContext = nullptr; // held while the timer is armed
    bool m_dumping = false;

    void dump()
    {
        // A Release below may reach the dump again; the outer pass already covers every
        // entry, and a second pass from the start would release them twice.
        if (!m_table || m_dumping)
            return;
        m_dumping = true;
        // The count is read at every step: an Autorelease made by a Deallocate that this
        // dump triggers is released in the same pass instead of being dropped.
        for (CFIndex i = 0; i < CFArrayGetCount(m_table); ++i) {
            auto* object = static_cast<TObject*>(const_cast<void*>(CFArrayGetValueAtIndex(m_table, i)));
            releaseEntry(object);
        }
        // Entries stay in place during the pass, so indexes remain valid while the array grows.
        // With A and B in the table, if A's Deallocate autoreleases C, the count becomes 3 and the
        // loop reaches C at index 2 before everything is cleared here.
        CFArrayRemoveAllValues(m_table);
        m_dumping = false;
    }

    void disarm()
    {
        if (!m_timer)
            return;
        // The timer goes first and the context reference after it, so the context outlives the
        // timer attached to it.
        RemoveEventLoopTimer(m_timer);
        m_timer = nullptr;
        g_main_context_unref(m_timerContext);
        m_timerContext = nullptr;
    }

    // Another thread's objects are released when it ends. The main thread's table is
    // left alone at exit, when what the objects' Deallocate needs may be gone already.
    ~AutoreleasePool()
    {
        if (IsMainThread())
            return;
        dump();
        // The timer's user data is this pool, so it must not stay armed once the pool is gone.
        // Autorelease arms nothing during a dump, so disarming afterwards leaves no new timer
        // behind.
        disarm();
        ReleaseCFObject(m_table);
    }

    static void releaseEntry(TObject* object)
    {
        // An object autoreleased twice keeps its flag until its last entry, so the release
        // of the first entry cannot free it under the second.
        --object->m_autoreleaseEntries;
        object->InAutoreleaseTable = object->m_autoreleaseEntries > 0;
        // The flag must be up to date before this call, because Deallocate refuses while it is
        // set. With two entries and count 2, the first release leaves count 1 and the flag set;
        // the second clears the flag, reaches 0 and frees the object.
        object->Release();
    }
};

namespace {

AutoreleasePool& currentPool()
{
    // Made on a thread's first use and destroyed when that thread ends, which runs the pool's
    // destructor.
    thread_local AutoreleasePool t_pool;
    return t_pool;
}

void AutoreleaseTimerCallback(EventLoopTimerRef, void* userData)
{
    auto* pool = static_cast<AutoreleasePool*>(userData);
    pool->dump();
    // Disarmed only after the dump, so the next Autorelease finds no timer and arms a new one.
    pool->disarm();
}

} // namespace

TObject* TObject::Autorelease()
{
    AutoreleasePool& pool = currentPool();
    if (!pool.m_table)
        pool.m_table = CFArrayCreateMutable(nullptr, 0, &kAutoreleaseArrayCallBacks);
    // No Retain is made: the entry takes over the caller's reference, and the dump gives it up
    // with one Release per entry.
    CFArrayAppendValue(pool.m_table, this);
    // While the table is being emptied, the running pass takes this entry too.
    if (!pool.m_timer && !pool.m_dumping) {
        EventLoopRef loop = GetCurrentEventLoop();
        // Zero delay and zero interval make the timer fire once, on the loop's next pass. If
        // installing it fails, the entry stays in the table until a later dump.
        if (InstallEventLoopTimer(loop, 0.0, 0.0, AutoreleaseTimerCallback, &pool, &pool.m_timer) == noErr)
            pool.m_timerContext = g_main_context_ref(EventLoopContext(loop));
    }
    ++m_autoreleaseEntries;
    InAutoreleaseTable = true;
    return this;
}

void DumpAutoreleaseTable()
{
    currentPool().dump();
}

CFIndex AutoreleaseTableCount()
{
    AutoreleasePool& pool = currentPool();
    // During a dump this still includes entries already released, because the table is cleared at
    // the end of the pass.
    return pool.m_table ? CFArrayGetCount(pool.m_table) : 0;
}

bool AutoreleaseTimerArmed()
{
    return currentPool().m_timer != nullptr;
}

void TObject::CacheObject(TObject* object)
{
    // An object caching itself would release itself from inside its own Deallocate.
    if (!object || object == this)
        return;
    if (!CachedObjects)
        CachedObjects = CFArrayCreateMutable(nullptr, 0, &kCacheArrayCallBacks);
    // The cache takes over a reference of the caller's without a Retain. Deallocate releases once
    // per entry, so an object cached twice needs two references.
    CFArrayAppendValue(CachedObjects, object);
}

void TObject::Deallocate()
{
    // This is only a warning; deallocation goes on.
    if (RetainCount > 0)
        WriteLine("Warning: Trying to deallocate an object with positive retain count");
    // Checked before anything is freed here. Example: an object with count 1 is autoreleased and
    // then released by hand; the count is 0 and the call is refused. The table's own Release
    // clears the flag, takes the count to -1 and runs the whole chain again.
    if (InAutoreleaseTable) {
        WriteLine("Warning: Attempted to manually release an object in the auto-release table!");
        return;
    }
    if (CachedObjects) {
        // The list is detached first, so a Release in the loop that leads back here cannot release
        // the same entries again.
        CFMutableArrayRef cached = CachedObjects;
        CachedObjects = nullptr;
        for (CFIndex i = 0; i < CFArrayGetCount(cached); ++i)
            static_cast<TObject*>(const_cast<void*>(CFArrayGetValueAtIndex(cached, i)))->Release();
        CFRelease(cached);
    }
    ReleaseCFObject(MethodTable);
    // The hook receives an object whose subclass parts have usually been cleared already, but
    // which is still allocated, so it may use the pointer as a key for its removal.
    if (IsObserver && s_observerRemovalHook)
        s_observerRemovalHook(this);
    ReleaseCFObject(Properties);
    if (ShowNotes())
        WriteLine("* deallocate " + ClassName().str());
    // The virtual destructor lets this free the full subclass instance made by TClass::Make. It
    // must remain the last statement.
    delete this;
}

bool TObject::ShowNotes()
{
    if (!memoryNotesEnabled())
        return false;
    std::string_view name = ClassType()->Name();
    for (std::string_view ignored : IgnoreClasses) {
        // Names are compared exactly, so a subclass of an ignored class still gets its notes.
        if (name == ignored)
            return false;
    }
    return true;
}

// --- Methods by name ----------------------------------------------------------------------

void TObject::RegisterMethod(const Str255& name, TMethod method)
{
    if (!MethodTable)
        MethodTable
            = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &defaultvalueCallbacks);
    // Registering a name again replaces its method. A null method is stored but looks the same as
    // a missing one to FindMethod.
    CFDictionarySetValue(MethodTable, CFStr(name), methodValue(method));
}

TMethod TObject::FindMethod(const Str255& name)
{
    if (!MethodTable)
        return nullptr;
    return reinterpret_cast<TMethod>(CFDictionaryGetValue(MethodTable, CFStr(name)));
}

void TObject::InvokeMethod(const Str255& name)
{
    // Goes through the virtual two-argument form, so a subclass that overrides that one also sees
    // calls without an argument.
    InvokeMethod(name, nullptr);
}

void TObject::InvokeMethod(const Str255& name, void* argument)
{
    if (TMethod method = FindMethod(name))
        method(this, argument);
    else
        WriteLine("Warning: the method " + name.str() + " could not be found in " + ClassName().str() + ".");
}

void TObject::InvokeMethod(TMethod method, void* argument)
{
    // Unlike a call by name, a null method is skipped without a warning.
    if (method)
        method(this, argument);
}

// --- Properties ---------------------------------------------------------------------------

namespace {

// Properties live in the table Initialize makes; an object that was only allocated has none
// and refuses writes aloud rather than dropping them silently.
bool canStoreProperty(TObject* object, const Str255& name)
{
    if (object->Properties)
        return true;
    WriteLine("Warning: the property " + name.str() + " cannot be set on an uninitialized "
        + object->ClassName().str() + ".");
    return false;
}

CFTypeRef propertyValue(TObject* object, const Str255& name)
{
    // A missing table and a missing name both give null, so the getters need no check of their
    // own.
    return object->Properties ? CFDictionaryGetValue(object->Properties, CFStr(name)) : nullptr;
}

} // namespace

void TObject::SetIntegerProperty(const Str255& name, std::int32_t value)
{
    // Checked before the value is created, so a refused write leaves nothing to release.
    if (!canStoreProperty(this, name))
        return;
    CFNumberRef number = TypedCreateInteger(value);
    CFDictionarySetValue(Properties, CFStr(name), number);
    // The dictionary's value callbacks retain the number, so the reference from its creation is
    // given up here. Without this each write would leak one.
    CFRelease(number);
}

void TObject::SetStringProperty(const Str255& name, const Str255& value)
{
    if (canStoreProperty(this, name))
        CFDictionarySetValue(Properties, CFStr(name), CFStr(value));
}

void TObject::SetBooleanProperty(const Str255& name, bool value)
{
    if (canStoreProperty(this, name))
        CFDictionarySetValue(Properties, CFStr(name), TypedBooleanValue(value));
}

void TObject::SetDataProperty(const Str255& name, std::uint32_t size, const void* data)
{
    if (!canStoreProperty(this, name))
        return;
    CFDataRef bytes = TypedCreateData(size, data);
    CFDictionarySetValue(Properties, CFStr(name), bytes);
    CFRelease(bytes);
}

bool TObject::GetBooleanProperty(const Str255& name)
{
    return TypedBooleanOf(propertyValue(this, name));
}

Str255 TObject::GetStringProperty(const Str255& name)
{
    return TypedStringOf(propertyValue(this, name));
}

std::int32_t TObject::GetIntegerProperty(const Str255& name)
{
    return TypedIntegerOf(propertyValue(this, name));
}

bool TObject::GetDataProperty(const Str255& name, void* buffer)
{
    // No size is passed along, so the caller must know how many bytes were stored under the name.
    return TypedDataOf(propertyValue(this, name), buffer);
}

void* TObject::GetInstanceVariable(const Str255&)
{
    return nullptr;
}

void TObject::InitializeParameter(std::int16_t, ParameterType) { }

// --- Copying and description --------------------------------------------------------------

TObject* TObject::Copy()
{
    return CopyOfClass(ClassType());
}

TObject* TObject::CopyOfClass(TObjectClass cls)
{
    // The steps depend on their order: Allocate gives a raw instance, a subclass's
    // CopyInstanceVariables fills it, and Initialize then sets the count to 1 and makes an empty
    // property table. Properties of the source are therefore not carried over.
    TObject* copy = Allocate(cls);
    copy->CopyInstanceVariables(this);
    copy->Initialize();
    return copy;
}

void TObject::CopyInstanceVariables(TObject*) { }

void TObject::Show()
{
    WriteLine(ClassName().view());
}

CFStringRef TObject::CopyDescription()
{
    Str255 name = ClassName();
    // The caller owns the returned string and must release it.
    return CFStringCreateWithPascalString(nullptr, name.bytes, kCFStringEncodingMacRoman);
}

bool TObject::Equal(const void*)
{
    // The base treats nothing as equal, not even the object itself; a subclass that can be
    // compared overrides this.
    return false;
}

// --- Archiving ----------------------------------------------------------------------------

bool TObject::DidInitializeFromArchive()
{
    return InitializedFromArchive;
}

namespace {

std::atomic<const ArchiveOperations*> s_archiveOperations { nullptr };

} // namespace

void SetArchiveOperations(const ArchiveOperations* operations)
{
    // The release store pairs with the acquire load in GetArchiveOperations, so a thread that sees
    // the pointer also sees the table's contents.
    s_archiveOperations.store(operations, std::memory_order_release);
}

const ArchiveOperations* GetArchiveOperations()
{
    return s_archiveOperations.load(std::memory_order_acquire);
}

void TObject::ArchiveObject(TArchiver* target)
{
    const ArchiveOperations* archives = GetArchiveOperations();
    if (!target || !archives)
        return;
    TArchiver* archive = archives->Create();
    // Virtual, so a subclass's data goes into a separate archive first and reaches the target as
    // one unit.
    EncodeData(archive);
    archives->AppendArchive(target, archive);
    archives->Release(archive);
}

void TObject::UnarchiveObject(TArchiver* archiver)
{
    DecodeData(archiver);
}

TArchiver* TObject::CopyArchive()
{
    const ArchiveOperations* archives = GetArchiveOperations();
    if (!archives)
        return nullptr;
    TArchiver* archive = archives->Create();
    EncodeData(archive);
    // The caller owns this archive and gives it back through the Release operation; ReleaseObject
    // only reports an archiver.
    return archive;
}

void TObject::EncodeData(TArchiver* archiver)
{
    const ArchiveOperations* archives = GetArchiveOperations();
    // An override that does not call this one leaves the class name out of the archive.
    if (archiver && archives)
        archives->SetStringValue(archiver, "system.class", ClassName());
}

void TObject::DecodeData(TArchiver*) { }

// As a non-template this is chosen over the ReleaseObject template, which would need the full
// definition of TArchiver to call its ClassName.
void ReleaseObject(TArchiver*& variable)
{
    if (variable)
        WriteLine("TArchiver is not a member of TObject!");
}
