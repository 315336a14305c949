#include "allocation_fail_point.h"

#include "lanebus/lanebus.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <mutex>
#include <new>
#include <set>

namespace failpoint {
namespace {

// The tracking set takes its own memory from malloc, never from the operator
// new that feeds it.
template <class T>
struct MallocAllocator {
    using value_type = T;
    MallocAllocator() = default;
    template <class U>
    MallocAllocator(const MallocAllocator<U>&) noexcept {}
    T* allocate(std::size_t n)
    {
        if (void* p = std::malloc(n * sizeof(T)))
            return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const MallocAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const MallocAllocator<U>&) const noexcept { return false; }
};

struct Tracked {
    std::mutex mutex;
    std::set<void*, std::less<void*>, MallocAllocator<void*>> blocks;
    std::atomic<std::size_t> size{0}; // lets frees skip the lock while nothing is tracked
};

Tracked& tracked()
{
    static Tracked* instance = new (std::malloc(sizeof(Tracked))) Tracked; // outlives every free
    return *instance;
}

struct ThreadState {
    bool armed = false;
    bool inside = false; // the fail point's own work allocates nothing that counts
    bool fired = false;
    std::size_t next = 0;
    std::size_t failAt = 0;
};
thread_local ThreadState state;

const void* objectBase(const void* address)
{
    Dl_info info{};
    return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

const void* lanebusBase()
{
    static const void* base = objectBase(reinterpret_cast<const void*>(&lanebusOpen));
    return base;
}

const void* programBase()
{
    static const void* base = objectBase(reinterpret_cast<const void*>(&arm));
    return base;
}

// Frames of these objects are passed on the way out to whoever asked: the
// test program (this operator new, the test), the C and C++ runtimes and the
// sanitizers.
bool passedThrough(const Dl_info& info)
{
    if (info.dli_fbase == programBase())
        return true;
    const char* slash = std::strrchr(info.dli_fname, '/');
    const char* name = slash != nullptr ? slash + 1 : info.dli_fname;
    for (const char* runtime : {"libstdc++.so", "libc.so", "libgcc_s.so", "libm.so", "ld-linux",
                                "libasan.so", "libubsan.so", "libtsan.so"})
        if (std::strncmp(name, runtime, std::strlen(runtime)) == 0)
            return true;
    return false;
}

// True when the first caller outside the runtimes and this program is lanebus.
bool askedByLanebus()
{
    void* frames[32];
    const int count = ::backtrace(frames, 32);
    for (int i = 1; i < count; ++i) {
        Dl_info info{};
        // A return address points after its call; one byte back lies in the caller.
        if (::dladdr(static_cast<char*>(frames[i]) - 1, &info) == 0 || info.dli_fname == nullptr)
            continue;
        if (info.dli_fbase == lanebusBase())
            return true;
        if (!passedThrough(info))
            return false;
    }
    return false;
}

// Whether this allocation is lanebus's, and whether it is the one to fail.
enum class Verdict { Untouched, Counted, Fail };

Verdict judge()
{
    if (!state.armed || state.inside)
        return Verdict::Untouched;
    state.inside = true;
    const bool lanebus = askedByLanebus();
    state.inside = false;
    if (!lanebus)
        return Verdict::Untouched;
    if (state.next++ != state.failAt)
        return Verdict::Counted;
    state.fired = true;
    return Verdict::Fail;
}

void track(void* block)
{
    Tracked& t = tracked();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.blocks.insert(block);
    t.size = t.blocks.size();
}

void* allocate(std::size_t size)
{
    const Verdict verdict = judge();
    if (verdict == Verdict::Fail)
        throw std::bad_alloc();
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr)
        throw std::bad_alloc();
    if (verdict == Verdict::Counted)
        track(block);
    return block;
}

void release(void* block) noexcept
{
    if (block == nullptr)
        return;
    Tracked& t = tracked();
    if (t.size.load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.blocks.erase(block);
        t.size = t.blocks.size();
    }
    std::free(block);
}

} // namespace

void arm(std::size_t index)
{
    // Looked up before counting starts: the first lookups load and allocate.
    lanebusBase();
    programBase();
    void* frames[4];
    ::backtrace(frames, 4);
    {
        Tracked& t = tracked();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.blocks.clear();
        t.size = 0;
    }
    state = ThreadState{};
    state.failAt = index;
    state.armed = true;
}

bool disarm()
{
    state.armed = false;
    return state.fired;
}

std::size_t counted() { return state.next; }

std::size_t liveBlocks() { return tracked().size.load(); }

} // namespace failpoint

void* operator new(std::size_t size) { return failpoint::allocate(size); }
void* operator new[](std::size_t size) { return failpoint::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return failpoint::allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { failpoint::release(block); }
void operator delete[](void* block) noexcept { failpoint::release(block); }
void operator delete(void* block, std::size_t) noexcept { failpoint::release(block); }
void operator delete[](void* block, std::size_t) noexcept { failpoint::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { failpoint::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { failpoint::release(block); }
