/*
 * Wraps an error-checking pthread mutex with a name and a validity marker, and turns each pthread
 * result into an aErr through sMapError. Every call checks the marker first and answers aErrParam
 * for a null or destroyed handle. Destroy clears the marker before freeing.
 */
#include "aMutex.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>

namespace {

constexpr size_t kMaxName = 256;
constexpr uint16_t kMutexCheck = 0x6D75;

aErr sMapError(int rc) {
    switch (rc) {
    case 0: return aErrNone;
    case EBUSY: return aErrBusy;
    case EINVAL: return aErrParam;
    // An error-checking mutex returns EDEADLK when its owner locks it again, so a relock shows up
    // as aErrDuplicate.
    case EDEADLK: return aErrDuplicate;
    case EPERM: return aErrPermission;
    case EAGAIN:
    case ENOMEM: return aErrResource;
    default: return aErrUnknown;
    }
}

} // namespace

struct aMutex {
    uint16_t check;
    std::string name;
    pthread_mutex_t mutex;
};

static bool sValid(const aMutex* m) { return m && m->check == kMutexCheck; }

aMutex* aMutex_Create(const char* name) {
    // The name must fit in 255 characters, and a null name is stored as empty.
    if (name && strlen(name) >= kMaxName) return nullptr;
    aMutex* m = new (std::nothrow) aMutex;
    if (!m) return nullptr;
    m->name = name ? name : "";
    // Error-checking mutexes report a relock or a foreign unlock instead of hanging.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return nullptr;
    }
    // The marker is set only after a successful init, so a half-built mutex is never accepted.
    m->check = kMutexCheck;
    return m;
}

aErr aMutex_Lock(aMutex* m) { return sValid(m) ? sMapError(pthread_mutex_lock(&m->mutex)) : aErrParam; }

aErr aMutex_TryLock(aMutex* m) {
    return sValid(m) ? sMapError(pthread_mutex_trylock(&m->mutex)) : aErrParam;
}

aErr aMutex_Unlock(aMutex* m) {
    return sValid(m) ? sMapError(pthread_mutex_unlock(&m->mutex)) : aErrParam;
}

aErr aMutex_Destroy(aMutex** m) {
    if (!m || !sValid(*m)) return aErrParam;
    aErr err = sMapError(pthread_mutex_destroy(&(*m)->mutex));
    (*m)->check = 0;
    delete *m;
    *m = nullptr;
    return err;
}
