/*
 * Runs a caller's write procedure over and over on a thread of its own, appending to one
 * unbuffered file. Create opens the file, Enable starts the thread, Disable stops and joins it,
 * and Destroy disables it and then closes the file. One mutex guards every flag. The condition
 * variable lets Wake or Disable cut short the rest that follows a call that wrote nothing. The
 * thread records its own id so that Disable and Destroy can tell when they are called from inside
 * the procedure.
 */
#include "aLogger.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "aThread.h"

namespace {

// sValid accepts a logger only while this marker holds, and Destroy clears it before freeing.
constexpr uint16_t kLoggerCheck = 0xDEED;
// How long the logger rests when its procedure found nothing to write.
constexpr auto kIdleRest = std::chrono::milliseconds(50);

} // namespace

struct aLogger {
    uint16_t check = kLoggerCheck;
    uint32_t linkId = 0;
    aLoggerProc procedure = nullptr;
    aFile* file = nullptr;
    aThread* thread = nullptr;
    bool running = false;    // guarded by lock
    bool woken = false;      // work arrived since the procedure last looked; guarded by lock
    bool untilWoken = false; // idle waits for aLogger_Wake, not a timed rest; guarded by lock
    std::thread::id threadId;
    std::mutex lock;
    std::condition_variable wake;
};

namespace {

bool sValid(const aLogger* logger) {
    return logger && logger->check == kLoggerCheck;
}

void sLoggerProcess(void* arg) {
    aLogger* logger = static_cast<aLogger*>(arg);
    std::unique_lock<std::mutex> guard(logger->lock);
    logger->threadId = std::this_thread::get_id();
    while (logger->running) {
        // Cleared before the procedure runs, so a Wake that lands during the call leaves it true
        // and the wait below returns at once instead of missing that work.
        logger->woken = false;
        // The lock is released for the call, so Wake, Disable and RestUntilWoken never wait on the
        // procedure, and the procedure may call them itself.
        guard.unlock();
        aErr err = logger->procedure(logger->file, logger->linkId);
        guard.lock();
        // aErrNone means something was written, so the procedure is called again with no rest.
        if (err == aErrNone) continue;
        if (logger->untilWoken)
            logger->wake.wait(guard, [&] { return !logger->running || logger->woken; });
        else
            logger->wake.wait_for(guard, kIdleRest, [&] { return !logger->running || logger->woken; });
    }
}

} // namespace

aLogger* aLogger_Create(uint32_t linkId, aLoggerProc procedure, const char* path) {
    if (!procedure) return nullptr;
    aFile* file = aFile_Open(path, aFileModeAppend);
    if (!file) return nullptr;
    aLogger* logger = new (std::nothrow) aLogger;
    if (!logger) {
        aFile_Close(&file);
        return nullptr;
    }
    aFile_SetUnbuffered(file);
    logger->linkId = linkId;
    logger->procedure = procedure;
    logger->file = file;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    std::lock_guard<std::mutex> guard(logger->lock);
    if (logger->thread) return aErrNone;
    // Set before the thread starts, so the loop's first check already sees it.
    logger->running = true;
    logger->thread = aThread_Create(sLoggerProcess, logger);
    if (!logger->thread) {
        logger->running = false;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    aThread* thread = nullptr;
    {
        std::lock_guard<std::mutex> guard(logger->lock);
        logger->running = false;
        // The procedure may switch its own logger off; it cannot wait for itself.
        if (logger->threadId == std::this_thread::get_id()) return aErrNone;
        thread = logger->thread;
        logger->thread = nullptr;
    }
    logger->wake.notify_all();
    // The join happens outside the lock, because the thread needs the lock to see running cleared
    // and leave its loop.
    aErr err = thread ? aThread_Destroy(&thread) : aErrNone;
    std::lock_guard<std::mutex> guard(logger->lock);
    // The recorded id is cleared, so a later call from whichever thread now holds that id is not
    // taken for the logger's own.
    logger->threadId = std::thread::id();
    return err;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (!logger || !sValid(*logger)) return aErrParam;
    aLogger* l = *logger;
    {
        std::lock_guard<std::mutex> guard(l->lock);
        // Called from inside the procedure, Destroy would free the logger under its own running
        // thread, so it refuses with aErrBusy.
        if (l->threadId == std::this_thread::get_id()) return aErrBusy;
    }
    aLogger_Disable(l);
    aFile_Close(&l->file);
    l->check = 0;
    delete l;
    *logger = nullptr;
    return aErrNone;
}

aErr aLogger_RestUntilWoken(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    std::lock_guard<std::mutex> guard(logger->lock);
    logger->untilWoken = true;
    return aErrNone;
}

aErr aLogger_Wake(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    {
        std::lock_guard<std::mutex> guard(logger->lock);
        logger->woken = true;
    }
    logger->wake.notify_all();
    return aErrNone;
}
