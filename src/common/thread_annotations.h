// Clang's thread-safety annotations and the annotated mutex every layer declares its locks with.
//
// With clang (-Wthread-safety, an error in the library's clang builds) the compiler checks that a
// member marked ZORVIK_GUARDED_BY(m) is touched only with m held, that a function marked
// ZORVIK_REQUIRES(m) is called only with m held, and that every lock taken is released. With other
// compilers the macros are empty and annotated::Mutex is its mutex with nothing added.
//
// annotated::Mutex<QMutex> or annotated::Mutex<std::mutex> is the lock; annotated::Locker holds
// it for a scope (unlock() and relock() within it), annotated::UniqueLock for a scope that waits
// on a std::condition_variable. native() gives the underlying mutex to a condition variable's
// wait, which is called with the lock held and returns with it held again.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZORVIK_THREAD_ANNOTATION(x)
#endif

#define ZORVIK_CAPABILITY(x) ZORVIK_THREAD_ANNOTATION(capability(x))
#define ZORVIK_SCOPED_CAPABILITY ZORVIK_THREAD_ANNOTATION(scoped_lockable)
#define ZORVIK_GUARDED_BY(x) ZORVIK_THREAD_ANNOTATION(guarded_by(x))
#define ZORVIK_PT_GUARDED_BY(x) ZORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZORVIK_ACQUIRED_BEFORE(...) ZORVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZORVIK_ACQUIRED_AFTER(...) ZORVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZORVIK_REQUIRES(...) ZORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZORVIK_ACQUIRE(...) ZORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZORVIK_RELEASE(...) ZORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZORVIK_TRY_ACQUIRE(...) ZORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZORVIK_EXCLUDES(...) ZORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZORVIK_ASSERT_CAPABILITY(x) ZORVIK_THREAD_ANNOTATION(assert_capability(x))
#define ZORVIK_RETURN_CAPABILITY(x) ZORVIK_THREAD_ANNOTATION(lock_returned(x))
#define ZORVIK_NO_THREAD_SAFETY_ANALYSIS ZORVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace annotated {

namespace detail {
// QMutex::tryLock or std::mutex::try_lock, whichever the type has.
template <typename M>
auto tryLockOf(M& m, int) -> decltype(m.tryLock())
{
    return m.tryLock();
}
template <typename M>
bool tryLockOf(M& m, long)
{
    return m.try_lock();
}
} // namespace detail

template <typename M>
class ZORVIK_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ZORVIK_ACQUIRE() { m_.lock(); }
    void unlock() ZORVIK_RELEASE() { m_.unlock(); }
    bool tryLock() ZORVIK_TRY_ACQUIRE(true) { return detail::tryLockOf(m_, 0); }
    // Tells the analysis that the caller holds the lock (a function it cannot see through).
    void assertHeld() const ZORVIK_ASSERT_CAPABILITY(this) {}

    // The mutex itself, for a condition variable's wait.
    M& native() { return m_; }

private:
    M m_;
};

template <typename M>
class ZORVIK_SCOPED_CAPABILITY Locker {
public:
    explicit Locker(Mutex<M>& mutex) ZORVIK_ACQUIRE(mutex)
        : mutex_(mutex)
    {
        mutex_.lock();
    }
    ~Locker() ZORVIK_RELEASE()
    {
        if (locked_)
            mutex_.unlock();
    }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

    void unlock() ZORVIK_RELEASE()
    {
        mutex_.unlock();
        locked_ = false;
    }
    void relock() ZORVIK_ACQUIRE()
    {
        mutex_.lock();
        locked_ = true;
    }

private:
    Mutex<M>& mutex_;
    bool locked_ = true;
};

template <typename M>
class ZORVIK_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex<M>& mutex) ZORVIK_ACQUIRE(mutex)
        : lock_(mutex.native())
    {
    }
    ~UniqueLock() ZORVIK_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    // For std::condition_variable::wait and its timed forms.
    std::unique_lock<M>& native() { return lock_; }

private:
    std::unique_lock<M> lock_;
};

} // namespace annotated
