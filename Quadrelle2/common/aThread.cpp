/*
 * Wraps POSIX threads in a small handle: creation starts procedure(argument) through a trampoline,
 * and destruction joins the thread, frees the handle and maps pthread errors onto aErr codes.
 */
#include "aThread.h"

#include <cerrno>
#include <new>
#include <pthread.h>
#include <unistd.h>

struct aThread {
    pthread_t handle;
    aThreadProc procedure;
    void* argument;
};

// The record itself is the pthread argument, so it must stay alive until the procedure returns.
static void* sThreadMain(void* raw) {
    aThread* thread = static_cast<aThread*>(raw);
    thread->procedure(thread->argument);
    return nullptr;
}

aThread* aThread_Create(aThreadProc procedure, void* argument) {
    if (!procedure) return nullptr;
    aThread* thread = new (std::nothrow) aThread{pthread_t{}, procedure, argument};
    if (!thread) return nullptr;
    // If the thread cannot start, the record is freed and the procedure never runs.
    if (pthread_create(&thread->handle, nullptr, sThreadMain, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

aErr aThread_Destroy(aThread** thread) {
    if (!thread || !*thread) return aErrParam;
    int rc = pthread_join((*thread)->handle, nullptr);
    // A thread that destroys its own handle cannot join itself; let it end
    // on its own instead of leaving it unjoinable forever.
    if (rc == EDEADLK) pthread_detach((*thread)->handle);
    delete *thread;
    *thread = nullptr;
    // The handle is already freed here, so only rc decides the result.
    switch (rc) {
    case 0:
        return aErrNone;
    case EDEADLK:
        return aErrDuplicate;
    case EINVAL:
        return aErrParam;
    default:
        return aErrUnknown;
    }
}

void aThread_Yield() {
    // Sleeps about five microseconds instead of yielding the scheduler.
    usleep(5);
}
