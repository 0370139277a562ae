/*
 * Per-thread memos of the provider, freed when their thread ends (ground layer). A thread_local
 * object with a destructor would make the shipped library import __cxa_thread_atexit_impl, which
 * came in glibc 2.18, above the files' floor: each thread holds a plain pointer instead, and a
 * pthread key frees the object when the thread ends. In a thread that cannot get one (out of
 * memory, no key), Get() returns null and the caller does without its memo.
 */
#ifndef TQ_PROVIDER_GSSAPI_THREADOWNED_H
#define TQ_PROVIDER_GSSAPI_THREADOWNED_H

#include <pthread.h>

#include <new>

template <typename T> class ThreadOwned {
  public:
    /* The calling thread's object, made on its first use, or null. */
    static T *Get()
    {
        if (mine != nullptr) {
            return mine;
        }
        pthread_once(&once, MakeKey);
        if (!keyMade) {
            return nullptr;
        }
        T *fresh = new (std::nothrow) T();
        if (fresh == nullptr) {
            return nullptr;
        }
        if (pthread_setspecific(key, fresh) != 0) {
            delete fresh;
            return nullptr;
        }
        mine = fresh;
        return mine;
    }

  private:
    static void MakeKey() { keyMade = pthread_key_create(&key, Free) == 0; }
    static void Free(void *object)
    {
        mine = nullptr;
        delete static_cast<T *>(object);
    }

    static thread_local T *mine;
    static pthread_once_t once;
    static pthread_key_t key;
    static bool keyMade;
};

template <typename T> thread_local T *ThreadOwned<T>::mine = nullptr;
template <typename T> pthread_once_t ThreadOwned<T>::once = PTHREAD_ONCE_INIT;
template <typename T> pthread_key_t ThreadOwned<T>::key;
template <typename T> bool ThreadOwned<T>::keyMade = false;

#endif
