#include "aStream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint16_t kStreamCheck = 0x4321;
// The push-back ring starts at, and grows by, this many bytes.
constexpr size_t kPushBackStep = 512;
// aStream_Read takes its scratch space from the stack up to this size; the
// link engine reads one byte per call, and that path must not allocate.
constexpr size_t kStackScratch = 64;
// A stream nobody can wake is never waited on for longer than this.
constexpr uint32_t kUnwakeableWaitMS = 100;

} // namespace

struct aStream {
    uint16_t check;
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    aStreamWaitProc waitProc;
    aStreamWakeProc wakeProc;
    aStreamHungUpProc hungUpProc;
    void* ref;
    // Push-back ring; belongs to the reading side.
    uint8_t* pushBack;
    size_t pushBackCount;
    size_t pushBackCapacity;
    size_t pushBackWrite;
    size_t pushBackRead;
};

namespace {

bool sValid(const aStream* stream) {
    return stream && stream->check == kStreamCheck;
}

// Makes room so that at least two bytes stay free, keeping the held bytes in order.
aErr sEnsureRoom(aStream* stream) {
    if (stream->pushBack && stream->pushBackCapacity - stream->pushBackCount > 1) return aErrNone;
    size_t capacity = stream->pushBackCapacity + kPushBackStep;
    uint8_t* ring = static_cast<uint8_t*>(malloc(capacity));
    if (!ring) return aErrMemory;
    for (size_t i = 0; i < stream->pushBackCount; ++i)
        ring[i] = stream->pushBack[(stream->pushBackRead + i) % stream->pushBackCapacity];
    free(stream->pushBack);
    stream->pushBack = ring;
    stream->pushBackCapacity = capacity;
    stream->pushBackRead = 0;
    stream->pushBackWrite = stream->pushBackCount;
    return aErrNone;
}

// Puts a byte in front of every held byte, so it is the next one read.
aErr sPushFront(aStream* stream, uint8_t byte) {
    aErr e = sEnsureRoom(stream);
    if (e != aErrNone) return e;
    stream->pushBackRead = (stream->pushBackRead + stream->pushBackCapacity - 1) % stream->pushBackCapacity;
    stream->pushBack[stream->pushBackRead] = byte;
    ++stream->pushBackCount;
    return aErrNone;
}

// Appends bytes behind every held byte.
aErr sAppend(aStream* stream, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        aErr e = aStreamBufferChar(stream, bytes[i]);
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

// The oldest given-back byte, else the get procedure's byte.
aErr sTake(aStream* stream, uint8_t* byte) {
    if (stream->pushBackCount > 0) {
        *byte = stream->pushBack[stream->pushBackRead];
        stream->pushBackRead = (stream->pushBackRead + 1) % stream->pushBackCapacity;
        --stream->pushBackCount;
        return aErrNone;
    }
    return stream->getProc(stream->ref, byte);
}

} // namespace

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref) {
    aStream* stream = new (std::nothrow) aStream{};
    if (!stream) return nullptr;
    stream->check = kStreamCheck;
    stream->getProc = getProc;
    stream->putProc = putProc;
    stream->writeProc = writeProc;
    stream->deleteProc = deleteProc;
    stream->ref = ref;
    return stream;
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream || !sValid(*stream)) return aErrParam;
    aStream* s = *stream;
    *stream = nullptr;
    aErr e = s->deleteProc ? s->deleteProc(s->ref) : aErrNone;
    free(s->pushBack);
    s->check = 0;
    delete s;
    return e;
}

aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc) {
    if (!sValid(stream)) return aErrParam;
    stream->waitProc = waitProc;
    return aErrNone;
}

aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc) {
    if (!sValid(stream)) return aErrParam;
    stream->wakeProc = wakeProc;
    return aErrNone;
}

aErr aStream_SetHungUpProc(aStream* stream, aStreamHungUpProc hungUpProc) {
    if (!sValid(stream)) return aErrParam;
    stream->hungUpProc = hungUpProc;
    return aErrNone;
}

bool aStream_PeerHungUp(const aStream* stream) {
    return sValid(stream) && stream->hungUpProc && stream->hungUpProc(stream->ref);
}

aErr aStream_WaitReadable(aStream* stream, uint32_t ms) {
    if (!sValid(stream)) return aErrParam;
    if (stream->pushBackCount > 0 || !stream->waitProc) return aErrNone;
    if (ms == aSTREAM_WAIT_FOREVER && !stream->wakeProc) ms = kUnwakeableWaitMS;
    return stream->waitProc(stream->ref, ms);
}

aErr aStream_Wake(aStream* stream) {
    if (!sValid(stream)) return aErrParam;
    if (!stream->wakeProc) return aErrMode;
    return stream->wakeProc(stream->ref);
}

bool aStream_CanWaitAndWake(const aStream* stream) {
    return sValid(stream) && stream->waitProc && stream->wakeProc;
}

aErr aStream_GetByte(aStream* stream, uint8_t* byte) {
    if (!sValid(stream) || !byte) return aErrParam;
    if (!stream->getProc && stream->pushBackCount == 0) return aErrMode;
    return sTake(stream, byte);
}

aErr aStream_PutByte(aStream* stream, uint8_t byte) {
    if (!sValid(stream)) return aErrParam;
    if (stream->putProc) return stream->putProc(stream->ref, byte);
    if (stream->writeProc) return stream->writeProc(stream->ref, &byte, 1);
    return aErrMode;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t n) {
    if (!sValid(stream) || !buffer) return aErrParam;
    if (!stream->getProc) return aErrMode;
    if (n == 0) return aErrNone;
    if (n == 1 && stream->pushBackCount == 0) {
        // The link engine's one-byte reads: nothing to give back on "not ready".
        uint8_t byte;
        aErr e = stream->getProc(stream->ref, &byte);
        if (e == aErrNone) *buffer = byte;
        return e;
    }

    uint8_t stackScratch[kStackScratch];
    uint8_t* scratch = stackScratch;
    if (n > kStackScratch) {
        scratch = static_cast<uint8_t*>(malloc(n));
        if (!scratch) return aErrResource;
    }

    size_t taken = 0;
    aErr e = aErrNone;
    while (taken < n) {
        e = sTake(stream, &scratch[taken]);
        if (e != aErrNone) break;
        ++taken;
    }

    if (e == aErrNotReady) {
        // Only late: nothing is lost, the next read sees these bytes first.
        // The ring is empty here (it is drained before get is called), so
        // appending keeps the order.
        aErr kept = sAppend(stream, scratch, taken);
        if (kept != aErrNone) e = kept;
    } else if (e == aErrNone || e == aErrEOF) {
        memcpy(buffer, scratch, taken);
    }
    if (scratch != stackScratch) free(scratch);
    return e;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t n) {
    if (!sValid(stream) || !data) return aErrParam;
    if (!stream->writeProc && !stream->putProc) return aErrMode;
    if (n == 0) return aErrNone;
    if (stream->writeProc && (n > 1 || !stream->putProc)) return stream->writeProc(stream->ref, data, n);
    for (size_t i = 0; i < n; ++i) {
        aErr e = stream->putProc(stream->ref, data[i]);
        if (e != aErrNone) return e;
    }
    return aErrNone;
}

aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (!sValid(stream)) return aErrParam;
    aErr e = sEnsureRoom(stream);
    if (e != aErrNone) return e;
    stream->pushBack[stream->pushBackWrite] = byte;
    stream->pushBackWrite = (stream->pushBackWrite + 1) % stream->pushBackCapacity;
    ++stream->pushBackCount;
    return aErrNone;
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!sValid(stream) || !buffer || !terminator || terminatorLength == 0 || capacity == 0) return aErrParam;
    if (!stream->getProc) return aErrMode;

    uint8_t* stored = static_cast<uint8_t*>(malloc(capacity));
    // Bytes that matched the start of the terminator so far (plus the byte
    // being looked at): they are data again if the match breaks off.
    uint8_t* pending = static_cast<uint8_t*>(malloc(terminatorLength + 1));
    if (!stored || !pending) {
        free(stored);
        free(pending);
        return aErrResource;
    }

    size_t count = 0;
    size_t matched = 0;
    bool full = false;
    aErr e = aErrNone;
    while (!full) {
        uint8_t byte;
        e = sTake(stream, &byte);
        if (e != aErrNone) break;
        if (byte == terminator[matched]) {
            pending[matched++] = byte;
            if (matched == terminatorLength) break;
            continue;
        }
        // The match broke off. The longest tail of (matched bytes + this
        // byte) that still begins the terminator stays pending; what comes
        // before it is data.
        pending[matched] = byte;
        size_t held = matched + 1;
        size_t keep = held < terminatorLength ? held : terminatorLength - 1;
        while (keep > 0 && memcmp(pending + held - keep, terminator, keep) != 0)
            --keep;
        size_t release = held - keep;
        size_t i = 0;
        for (; i < release && count < capacity; ++i)
            stored[count++] = pending[i];
        if (count == capacity) {
            // Full: whatever was not stored is read again next time, in order.
            for (size_t j = held; j > i; --j)
                sPushFront(stream, pending[j - 1]);
            full = true;
            break;
        }
        memmove(pending, pending + release, keep);
        matched = keep;
    }

    if (e == aErrNotReady) {
        // Late data: give back what was taken, in order, and report it.
        aErr kept = sAppend(stream, stored, count);
        if (kept == aErrNone) kept = sAppend(stream, pending, matched);
        if (kept != aErrNone) e = kept;
    } else if (e == aErrEOF) {
        // A broken-off terminator at the end of the data is data.
        for (size_t i = 0; i < matched && count < capacity; ++i)
            stored[count++] = pending[i];
        if (count > 0) e = aErrNone;
    }
    if (e == aErrNone) {
        memcpy(buffer, stored, count);
        if (length) *length = count;
    }
    free(stored);
    free(pending);
    return e;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t n, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (!sValid(stream) || (!data && n > 0) || !terminator || terminatorLength == 0) return aErrParam;
    if (n > 0) {
        aErr e = aStream_Write(stream, data, n);
        if (e != aErrNone) return e;
    }
    return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t capacity) {
    if (!buffer || capacity < 2) return aErrParam;
    const uint8_t nul = 0;
    size_t length = 0;
    aErr e = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, capacity - 1, &nul, 1);
    if (e == aErrNone) buffer[length] = '\0';
    return e;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    const uint8_t nul = 0;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text), &nul, 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t capacity, const char* terminator) {
    if (!buffer || capacity < 2 || !terminator || !*terminator) return aErrParam;
    size_t length = 0;
    aErr e = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, capacity - 1,
                                reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    if (e == aErrNone) buffer[length] = '\0';
    return e;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (!text || !terminator) return aErrParam;
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), strlen(terminator) + 1);
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!sValid(source) || !sValid(destination)) return aErrParam;
    if (!source->getProc || (!destination->putProc && !destination->writeProc)) return aErrMode;
    for (;;) {
        uint8_t byte;
        aErr e = sTake(source, &byte);
        if (e == aErrEOF) return aErrNone;
        if (e != aErrNone) return e;
        e = aStream_PutByte(destination, byte);
        if (e != aErrNone) return e;
    }
}
