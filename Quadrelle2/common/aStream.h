#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// A byte stream whose behaviour comes from the procedures of its kind (USB,
// socket, serial port, file, network client). Every procedure receives the
// kind's own record (`ref`) first. Any procedure may be null: an input-only
// stream has no put and write, an output-only stream no get.
struct aStream;

// Reads one byte. aErrNone, aErrNotReady (nothing available now), aErrEOF, or
// another error.
typedef aErr (*aStreamGetProc)(void* ref, uint8_t* byte);
// Writes one byte.
typedef aErr (*aStreamPutProc)(void* ref, uint8_t byte);
// Writes n bytes.
typedef aErr (*aStreamWriteProc)(void* ref, const uint8_t* data, size_t n);
// Releases ref (closes the device); its result is what aStream_Destroy returns.
typedef aErr (*aStreamDeleteProc)(void* ref);
// Blocks until the stream has something for its get procedure, or at most ms
// milliseconds. aErrNone when a get is worth trying (data, end of file or an
// error to report), aErrNotReady when the time ran out.
typedef aErr (*aStreamWaitProc)(void* ref, uint32_t ms);
// Makes a wait procedure that is blocked now return at once with aErrNotReady;
// when nobody waits, the next wait returns at once instead (a wake-up is never
// lost). Any thread may call it.
typedef aErr (*aStreamWakeProc)(void* ref);
// True when the other end has closed its side: nothing more can arrive until the
// stream connects again. Any thread may call it.
typedef bool (*aStreamHungUpProc)(void* ref);

// Wait time for aStream_WaitReadable that means "until readable or woken".
#define aSTREAM_WAIT_FOREVER UINT32_MAX

// New stream with an empty push-back ring; null without memory. The stream
// owns ref from now on: aStream_Destroy hands it to deleteProc.
aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* ref);
// Calls the delete procedure, frees the stream and nulls *stream. Returns the
// delete procedure's result, aErrParam for an invalid stream.
aErr aStream_Destroy(aStream** stream);

// Installs the procedure aStream_WaitReadable uses (null removes it). The
// socket, serial, USB and network client streams install one.
aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc);
// Installs the procedure aStream_Wake uses (null removes it). A stream that
// waits in poll gives it a wake-up channel polled together with its device.
aErr aStream_SetWakeProc(aStream* stream, aStreamWakeProc wakeProc);
// Installs the procedure aStream_PeerHungUp uses (null removes it). The socket
// stream installs one: a module that closes its connection (as it does when it
// reboots) is otherwise indistinguishable from a quiet one.
aErr aStream_SetHungUpProc(aStream* stream, aStreamHungUpProc hungUpProc);
// True when the stream knows its peer has closed its side; false when it does not
// know (no procedure), for an invalid stream, or while the connection stands.
bool aStream_PeerHungUp(const aStream* stream);

// Waiting for input without spinning. Sockets and serial ports answer get
// with aErrNotReady at once, so a reader that loops on get must wait here
// between aErrNotReady results:
//
//     while (running) {
//         aErr e = aStream_Read(stream, &byte, 1);
//         if (e == aErrNotReady) { aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER); continue; }
//         ...
//     }
//     // elsewhere: running = false; aStream_Wake(stream);
//
// Returns aErrNone at once when the push-back ring holds bytes or the stream
// has no wait procedure (its get never waits, e.g. files); otherwise blocks in poll for at most ms milliseconds:
// aErrNone when a get is worth trying, aErrNotReady when the time ran out or
// aStream_Wake was called. aSTREAM_WAIT_FOREVER waits without a time limit on
// a stream that can be woken; one that cannot (no wake procedure) then waits
// at most 100 ms, so a reader that relies on a wake still notices its flags.
// aErrParam for an invalid stream. Call it from the reading side only.
aErr aStream_WaitReadable(aStream* stream, uint32_t ms);
// Ends the reading side's current (or next) aStream_WaitReadable early, e.g.
// to stop a reader. aErrNone when the stream can be woken, aErrMode when it
// has no wake procedure, aErrParam for an invalid stream. Any thread.
aErr aStream_Wake(aStream* stream);
// True when the stream both waits in poll (a wait procedure) and can be woken from
// that wait (a wake procedure): a reader may then block on it with any time limit.
bool aStream_CanWaitAndWake(const aStream* stream);

// One byte through the get procedure or from the push-back ring.
aErr aStream_GetByte(aStream* stream, uint8_t* byte);
// One byte through the put procedure (or the write procedure when there is no put).
aErr aStream_PutByte(aStream* stream, uint8_t byte);

// Reads exactly n bytes, all or nothing while data is merely late: on
// aErrNotReady the bytes already taken go back to the push-back ring and the
// buffer is untouched. With aErrEOF the bytes taken before the end are copied.
aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t n);
// n bytes: one write-procedure call when there is one and n > 1, else one put per byte.
aErr aStream_Write(aStream* stream, const uint8_t* data, size_t n);

// Gives one byte back to the stream; the next reads see the given-back bytes
// first, oldest first. aErrParam for a null stream, aErrMemory when the ring
// cannot grow.
aErr aStreamBufferChar(aStream* stream, uint8_t byte);
// Alias under the family prefix.
inline aErr aStream_Unget(aStream* stream, uint8_t byte) {
    return aStreamBufferChar(stream, byte);
}

// Reads up to (not including) the terminator, or until capacity bytes are
// stored. *length (optional) receives the count. aErrEOF after at least one
// stored byte ends the record successfully; aErrNotReady gives the stored
// bytes back to the stream.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t capacity,
                        const uint8_t* terminator, size_t terminatorLength);
aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t n, const uint8_t* terminator,
                         size_t terminatorLength);
// A NUL-terminated record of at most capacity - 1 characters.
aErr aStream_ReadCString(aStream* stream, char* buffer, size_t capacity);
// The characters, then one NUL byte.
aErr aStream_WriteCString(aStream* stream, const char* text);
// A record ending in the characters of terminator, NUL-terminated on success.
aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t capacity, const char* terminator);
// The text, then the terminator including its NUL.
aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator);

// Copies bytes from source's get to destination's put until the source
// reports an error; aErrEOF ends it with aErrNone. aErrMode if the source has
// no get or the destination no put.
aErr aStream_Flush(aStream* source, aStream* destination);

// Concrete streams. Each sets *out to null first and returns the new stream
// through it; creation releases everything it made before returning an error.

// USB module by serial number: the kernel driver node "/dev/quadrelle.%08X"
// when it exists, else libusb. Get returns aErrNotReady at once when nothing is
// there; wait with aStream_WaitReadable (libusb mode keeps an IN transfer in
// flight meanwhile), which aStream_Wake ends at once.
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out);
// TCP connection; ipAddress in network byte order, port in host order.
// Any failure is aErrResource. Get returns aErrNotReady at once when nothing
// is there; wait with aStream_WaitReadable, which aStream_Wake and a
// reconnection by the writing side end early.
aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out);
// Serial port. speedIndex 0..7 = 2400, 4800, 9600, 19200, 38400, 57600,
// 115200, 230400 baud (other indices: speed 0); dataBitsSelector 0 = 8 bits,
// 1 = 7 bits; stopBitsSelector 0 = one, 1 = two. Raw mode; get returns
// aErrNotReady at once when nothing is there; wait with aStream_WaitReadable
// (aStream_Wake ends the wait).
aErr aStream_CreateSerial(const char* portName, uint32_t speedIndex, bool parity, uint32_t dataBitsSelector,
                          uint32_t stopBitsSelector, aStream** out);
// A file read byte by byte (get only) or written (put and write only).
aErr aStream_CreateFileInput(const char* path, aStream** out);
aErr aStream_CreateFileOutput(const char* path, aStream** out);

// Serial speed indices.
enum : uint32_t {
    aSerialSpeed2400 = 0,
    aSerialSpeed4800 = 1,
    aSerialSpeed9600 = 2,
    aSerialSpeed19200 = 3,
    aSerialSpeed38400 = 4,
    aSerialSpeed57600 = 5,
    aSerialSpeed115200 = 6,
    aSerialSpeed230400 = 7,
};
