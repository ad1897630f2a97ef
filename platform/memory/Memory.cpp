#include "platform/memory/Memory.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

namespace {

// The registry maps each live block to its size. A side table rather than a header in
// front of the block: a header cannot tell a block from a pointer that merely happens
// to sit behind bytes that look like one.
struct Registry {
    std::mutex m_mutex;
    std::unordered_map<const void*, std::uint32_t> m_blocks;
};

Registry& registry()
{
    static Registry* s_registry = new Registry; // never destroyed: blocks may outlive static teardown
    return *s_registry;
}

Ptr allocate(std::uint32_t size, bool clear)
{
    // malloc(0) may return nullptr; every block gets at least one byte so it has an address.
    void* p = clear ? std::calloc(size ? size : 1, 1) : std::malloc(size ? size : 1);
    if (!p)
        return nullptr;
    auto& r = registry();
    try {
        std::lock_guard lock(r.m_mutex);
        r.m_blocks.emplace(p, size);
    } catch (const std::bad_alloc&) {
        std::free(p);
        return nullptr;
    }
    return static_cast<Ptr>(p);
}

} // namespace

Ptr NewPtr(std::uint32_t size)
{
    return allocate(size, false);
}

Ptr NewPtrClear(std::uint32_t size)
{
    return allocate(size, true);
}

void DisposePtr(Ptr block)
{
    if (!block)
        return;
    auto& r = registry();
    {
        std::lock_guard lock(r.m_mutex);
        auto it = r.m_blocks.find(block);
        if (it == r.m_blocks.end()) {
            assert(!"DisposePtr of a pointer that is not a live block");
            return;
        }
        r.m_blocks.erase(it);
    }
    std::free(block);
}

std::int32_t GetPtrSize(const void* block)
{
    auto& r = registry();
    std::lock_guard lock(r.m_mutex);
    auto it = r.m_blocks.find(block);
    return it == r.m_blocks.end() ? -1 : static_cast<std::int32_t>(it->second);
}

bool IsPointerValid(const void* p)
{
    if (!p)
        return false;
    auto& r = registry();
    std::lock_guard lock(r.m_mutex);
    return r.m_blocks.count(p) != 0;
}

void BlockMove(const void* source, void* destination, std::int32_t count)
{
    if (count > 0)
        std::memmove(destination, source, static_cast<std::size_t>(count));
}

std::size_t LivePtrCount()
{
    auto& r = registry();
    std::lock_guard lock(r.m_mutex);
    return r.m_blocks.size();
}
