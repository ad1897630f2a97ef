#pragma once
// TObject: the framework's reference-counted base class.
//
// Objects are created with a retain count of one and belong to their creator. Nobody frees
// one directly: owners Release it, and the Release that leaves the count at zero or below
// runs the virtual Deallocate chain. Autorelease hands the caller's reference to the
// calling thread's auto-release table, which a one-shot timer on that thread's current
// event loop empties on its next pass (and, on a thread other than the main one, the
// thread's end at the latest).
//
// Declaring a subclass:
//
//     class TCounter : public TObject {
//         KILN_CLASS(TCounter, TObject)
//     public:
//         CFMutableArrayRef Items = nullptr;          // fields start zero
//         TObject* Helper = nullptr;
//
//         void Create() override                      // the virtual constructor's body
//         {
//             Items = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
//             Inherited::Create();                    // initialises: count 1, properties
//         }
//         void Deallocate() override
//         {
//             ReleaseCFObject(Items);                 // free and clear what we own...
//             ReleaseObject(Helper);
//             Inherited::Deallocate();                // ...and hand over last, as the final statement
//         }
//     };
//
//     TCounter* c = TCounter::Class()->Create();      // or TObject::Create(someClassReference)
//     c->Release();
//
// A constructor with arguments is a pair: a member that works on `this` (so a subclass's
// constructor can run it on itself) and a static that allocates, taking the class to make
// (give cls no default there, or a call with the other arguments alone is ambiguous):
//
//     void Launch(const Str255& line);                                // works on this
//     static TCounter* Launch(const Str255& line, const TClassOf<TCounter>* cls)
//     {
//         TCounter* self = static_cast<TCounter*>(cls->NewInstance());
//         self->Launch(line);
//         return self;
//     }
//     // A subclass's constructor runs it on itself: Inherited::Launch(line);
//
// Deallocate may be refused: when the object still has an entry in the auto-release table
// the base prints a warning and frees nothing, and the whole chain runs again when the
// table releases the object. So every override must clear what it frees (ReleaseObject,
// ReleaseCFObject, or nulling the field) and must not touch the object after calling
// Inherited::Deallocate().

#include "platform/cf/CFArray.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFString.h"
#include "platform/pascal/PascalString.h"
#include "runtime/TClass.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

class TArchiver;

using TObjectClass = const TClassOf<TObject>*;

// A registered method: called with the object as receiver and one pointer argument (nil
// when InvokeMethod(name) or a nil argument is used). Any result is ignored.
using TMethod = void (*)(TObject* self, void* argument);

// The second argument of InitializeParameter. Nothing reads it.
struct ParameterType {
    std::int32_t kind = 0;
    void* value = nullptr;
};

// Build settings.
inline constexpr bool ShowMemoryNotes = false;
inline constexpr std::array<std::string_view, 1> IgnoreClasses = { "TDictionary" };

class TObject {
public:
    // The root's slot: the class reference of this instance.
    virtual TObjectClass ClassType() const;

    static const TClassOf<TObject>* Class();
    Str255 ClassName() const { return ClassType()->ClassName(); }

    // Non-virtual constructor: a zero-filled instance of cls with retain count 1, not
    // initialised.
    static TObject* Allocate(TObjectClass cls) { return cls->Allocate(); }
    // Virtual constructor on a class reference: a new instance of cls, initialised by its
    // own Create.
    static TObject* Create(TObjectClass cls) { return cls->Create(); }

    // Virtual operations, in slot order.
    virtual void Create();
    virtual TObject* Copy();
    virtual TObject* CopyOfClass(TObjectClass cls);
    virtual void InvokeMethod(const Str255& name);
    virtual void InvokeMethod(const Str255& name, void* argument);
    virtual void InvokeMethod(TMethod method, void* argument);
    virtual void RegisterMethod(const Str255& name, TMethod method);
    virtual TMethod FindMethod(const Str255& name);
    virtual void ArchiveObject(TArchiver* target);
    virtual void UnarchiveObject(TArchiver* archiver);
    virtual TArchiver* CopyArchive();
    virtual bool DidInitializeFromArchive();
    virtual TObject* Retain();
    virtual TObject* Autorelease();
    virtual void Release();
    virtual void Initialize();
    virtual std::int16_t GetRetainCount();
    virtual void RequestInitialization();
    virtual void CacheObject(TObject* object);
    virtual void* GetInstanceVariable(const Str255& name);
    virtual void SetIntegerProperty(const Str255& name, std::int32_t value);
    virtual void SetStringProperty(const Str255& name, const Str255& value);
    virtual void SetBooleanProperty(const Str255& name, bool value);
    virtual void SetDataProperty(const Str255& name, std::uint32_t size, const void* data);
    virtual bool GetBooleanProperty(const Str255& name);
    virtual Str255 GetStringProperty(const Str255& name);
    virtual std::int32_t GetIntegerProperty(const Str255& name);
    virtual bool GetDataProperty(const Str255& name, void* buffer);
    virtual void Show();
    virtual CFStringRef CopyDescription();
    virtual bool Equal(const void* other);
    virtual void Deallocate();
    virtual void CopyInstanceVariables(TObject* source);
    virtual void InitializeParameter(std::int16_t index, ParameterType parameter);
    virtual void EncodeData(TArchiver* archiver);
    virtual void DecodeData(TArchiver* archiver);
    virtual bool ShowNotes();

    // Fields. Read them freely; only the framework writes them.
    bool IsObserver = false;
    CFMutableDictionaryRef MethodTable = nullptr;
    CFMutableDictionaryRef Properties = nullptr;
    CFMutableArrayRef CachedObjects = nullptr;
    bool InAutoreleaseTable = false;
    std::int32_t RetainCount = 0;
    bool Initialized = false;
    bool InitializedFromArchive = false;

protected:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    // Only Deallocate frees an object.
    virtual ~TObject() = default;

    template <class T> friend TObject* TClass::Make();

private:
    friend struct AutoreleasePool;
    // Entries this object has in the auto-release table; InAutoreleaseTable mirrors
    // whether it is above zero.
    std::int32_t m_autoreleaseEntries = 0;
};

// The identity retain callback of the records that hold plain pointers.
const void* RetainCallback(CFAllocatorRef allocator, const void* value);

// Adds the class to the process-wide registry under its name; a name already present keeps
// its first class.
void RegisterClass(TObjectClass cls);
// The registry: class names (interned strings) to class references; nil before the first
// RegisterClass.
CFDictionaryRef RegisteredClasses();

// Releases everything in the calling thread's auto-release table now.
void DumpAutoreleaseTable();

// Number of entries waiting in the calling thread's auto-release table, and whether its
// timer is armed.
CFIndex AutoreleaseTableCount();
bool AutoreleaseTimerArmed();

// Removes every notification registration of an object whose IsObserver is set. No
// notification center is installed by default, so the step does nothing until a
// notification layer installs one.
using ObserverRemovalHook = void (*)(TObject* observer);
void SetObserverRemovalHook(ObserverRemovalHook hook);

// One line on standard output, flushed so it keeps its place among other output.
void WriteLine(std::string_view text);

// Releases the framework object held in the variable and clears it. A variable holding an
// object of another family (one that is not a TObject, such as a TArchiver) is reported
// and left as it is.
template <class T> void ReleaseObject(T*& variable)
{
    if (!variable)
        return;
    if constexpr (std::is_base_of_v<TObject, T>) {
        // Cleared before the release, so a Deallocate that reaches this variable sees nil.
        TObject* object = variable;
        variable = nullptr;
        object->Release();
    } else {
        Str255 name(variable->ClassName());
        WriteLine(name.str() + " is not a member of TObject!");
    }
}

// A TArchiver is not a framework object: it has its own Release, and is only reported here.
void ReleaseObject(TArchiver*& variable);

// Releases the CF value held in the variable, if any, and clears it.
template <class T> void ReleaseCFObject(T& variable)
{
    if (variable) {
        CFTypeRef value = variable;
        variable = nullptr;
        CFRelease(value);
    }
}
