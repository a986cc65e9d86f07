// Counts the heap allocations one thread makes, through the sanitizers' allocation hooks (every
// malloc of the process passes them, Qt's included). Only the sanitizer builds have the hooks;
// elsewhere available() is false and a test that needs the count skips.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVIK_TEST_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVIK_TEST_ALLOC_HOOKS 1
#endif
#endif

#include <atomic>
#include <cstddef>
#include <thread>

#ifdef ZORVIK_TEST_ALLOC_HOOKS
// Declared by clang's sanitizer/allocator_interface.h, which GCC does not ship; both runtimes
// export it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace alloccount {

// The thread whose allocations are counted; a default id counts none. Constant-initialised, so
// the hooks can read them from the first allocation of the process on.
inline std::atomic<std::thread::id> countedThread{};
inline std::atomic<long> allocations{0};

#ifdef ZORVIK_TEST_ALLOC_HOOKS
inline void onMalloc(const volatile void*, std::size_t)
{
    if (countedThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void onFree(const volatile void*) {}
#endif

// Installs the hooks once (they cannot be removed; with no counted thread they only compare).
inline bool available()
{
#ifdef ZORVIK_TEST_ALLOC_HOOKS
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    return installed;
#else
    return false;
#endif
}

// Counts the calling thread's allocations from construction to count() or destruction.
class Scope {
public:
    Scope()
    {
        allocations.store(0);
        countedThread.store(std::this_thread::get_id());
    }
    ~Scope() { countedThread.store(std::thread::id()); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    long count() const { return allocations.load(); }
};

} // namespace alloccount
