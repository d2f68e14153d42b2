#!/usr/bin/env python3
"""A network server's client written from the documented frame format, not from the C++ code.

Every frame is packet wire images: address, length, payload. A client sends exactly one packet
per frame; the server answers with one packet per frame, and sends streamed values as several
packets back to back in one frame to the clients that sent the stream-enable packet
(length 7, payload 5D 81 ...).

The module behind the server (the C++ test's stand-in) echoes command 0x10 and 0x5D and answers
command 0x11 k with k chained chunks. Prints "ok" and exits 0 when everything held.

With --idle-subscribers N it is a hostile client instead: N connections that each send the
stream-enable packet, take its answer and then never read again (small receive buffers, so what
the server sends piles up on the server's side). It prints N once all are subscribed and then
sleeps until it is killed.
"""
import argparse
import sys
import time

import zmq

ECHO, CHAINED, STREAM_ON = 0x10, 0x11, 0x5D


def packets(frame):
    """Splits a frame into its packets; fails on a frame that does not end on a packet."""
    out, i = [], 0
    while i < len(frame):
        if i + 2 > len(frame) or i + 2 + frame[i + 1] > len(frame):
            raise AssertionError(f"frame does not end on a packet: {frame.hex()}")
        out.append(frame[i:i + 2 + frame[i + 1]])
        i += 2 + frame[i + 1]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--address", type=int, default=4)
    parser.add_argument("--idle-subscribers", type=int, default=0)
    args = parser.parse_args()
    a = args.address

    context = zmq.Context()
    if args.idle_subscribers:
        return idle_subscribers(context, args.port, a, args.idle_subscribers)
    sock = context.socket(zmq.DEALER)
    sock.setsockopt(zmq.LINGER, 0)
    sock.connect(f"tcp://127.0.0.1:{args.port}")

    def receive(timeout_ms=3000):
        if sock.poll(timeout_ms) == 0:
            return None
        return sock.recv()

    # One request, one answer frame holding exactly that packet.
    echo = bytes([a, 3, ECHO, 1, 2])
    sock.send(echo)
    assert receive() == echo, "echo"

    # Frames that are not exactly one packet, and route changes, get nothing.
    for bad in (bytes(31), bytes([a]), bytes([a, 5, ECHO]), bytes([0xAF, 1, 1])):
        sock.send(bad)
    valid = bytes([a, 2, ECHO, 9])
    sock.send(valid)
    assert receive() == valid, "only the valid request is answered"
    assert receive(300) is None, "nothing for the refused frames"

    # A chained answer arrives as one frame per packet, in order.
    sock.send(bytes([a, 2, CHAINED, 3]))
    chunks = [receive() for _ in range(3)]
    assert all(c is not None for c in chunks), "three answer frames"
    assert [len(c) for c in chunks] == [30, 30, 5], [c.hex() for c in chunks]
    assert [c[-1] for c in chunks] == [0x80, 0x81, 0x02], "sequence numbers and continue flags"

    # Stream enable: the module's answer, then a batch of streamed values in one frame.
    enable = bytes([a, 7, STREAM_ON, 0x81, 0, 0, 0, 0, 0])
    sock.send(enable)
    assert receive() == enable, "stream enable answered"
    batch = receive()
    assert batch is not None, "a batch of streamed values"
    values = packets(batch)
    assert values == [bytes([a, 6, 0x20, 0, 0x40, n, 0, 1]) for n in (7, 8)], batch.hex()

    sock.close()
    context.term()
    print("ok")
    return 0


def idle_subscribers(context, port, a, count):
    enable = bytes([a, 7, STREAM_ON, 0x81, 0, 0, 0, 0, 0])
    sockets = []
    for _ in range(count):
        sock = context.socket(zmq.DEALER)
        sock.setsockopt(zmq.LINGER, 0)
        sock.setsockopt(zmq.RCVHWM, 1)
        sock.setsockopt(zmq.RCVBUF, 4096)
        sock.connect(f"tcp://127.0.0.1:{port}")
        sock.send(enable)
        assert sock.poll(3000), "stream enable answered"
        assert sock.recv() == enable, "stream enable answered"
        sockets.append(sock)
    print(count, flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"failed: {e}")
        sys.exit(1)
