"""Base of the ROM boot-loader simulators: a pseudo-terminal whose slave end the program under
test opens as its serial port, and a thread that serves the master end.

The simulator keeps its own descriptor of the slave open, so the master never reports a
hang-up while the program opens and closes the port between steps. The line starts raw (no
echo by the line discipline). The rate the program set on the port is visible here through
the shared terminal settings; `baud()` returns it, so a simulator can notice a host that
talks at another rate than the chip expects (on a real line every byte would be garbled).

Subclasses implement `on_bytes(data)`; `send(data)` writes to the program; `events` records
what happened (and `event_times` when, on the monotonic clock), for the tests.

Pacing (`pace=BAUD`): a pseudo-terminal moves bytes at once, a real line at BAUD / 10 bytes a
second (start bit, eight data bits, stop bit). With pacing on, both directions keep line time:
a byte the program wrote reaches `on_bytes` only once it would have crossed the wire, and the
bytes given to `send` reach the program one character time after another, while the
simulator goes on receiving (full duplex). Without it bytes move at once.
"""
import collections
import os
import select
import signal
import termios
import threading
import time
import tty

_SPEEDS = {getattr(termios, f"B{b}"): b for b in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
           if hasattr(termios, f"B{b}")}


# Bytes are handed on in batches at least this far apart: finer steps cost more than they show.
_PACE_STEP = 0.002


class PtySim:
    def __init__(self, pace=None):
        self.pace = pace
        self._char_time = 10.0 / pace if pace else 0.0
        self._rx = bytearray()  # received, still crossing the wire
        self._rx_at = 0.0  # when the first of them has arrived whole, less one character time
        self._tx = bytearray()  # to send, still crossing the wire
        self._tx_at = 0.0
        self._tx_ready = threading.Condition()
        self._tx_thread = None
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.slave_path = os.ttyname(self._slave)
        self.events = []
        self.event_times = []
        self.received = bytearray()  # everything the program sent
        self._stop = threading.Event()
        self._lock = threading.RLock()
        self._thread = None

    # ---- life cycle

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        if self.pace:
            self._tx_thread = threading.Thread(target=self._transmit, daemon=True)
            self._tx_thread.start()
        return self

    def stop(self):
        self._stop.set()
        with self._tx_ready:
            self._tx_ready.notify_all()
        for thread in (self._thread, self._tx_thread):
            if thread:
                thread.join(timeout=5)
        self._thread = self._tx_thread = None
        for fd in (self.master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- line

    def baud(self):
        """The rate the port is set to now (the program's setting once it configured it)."""
        attrs = termios.tcgetattr(self.master)
        return _SPEEDS.get(attrs[5], 0)

    def send(self, data):
        if self.pace:
            with self._tx_ready:
                if not self._tx:
                    self._tx_at = max(self._tx_at, time.monotonic())
                self._tx += data
                self._tx_ready.notify()
            return
        self._put_on_line(data)

    def tx_backlog(self):
        """Bytes given to `send` that have not reached the program yet."""
        with self._tx_ready:
            return len(self._tx)

    def _put_on_line(self, data):
        view = memoryview(bytes(data))
        while view:
            _, ready, _ = select.select([], [self.master], [], 1.0)
            if not ready:
                return  # nobody drains the line: the bytes are lost, as on a wire
            n = os.write(self.master, view)
            view = view[n:]

    def event(self, *what):
        with self._lock:
            self.events.append(what)
            self.event_times.append(time.monotonic())

    def _serve(self):
        while not self._stop.is_set():
            wait = self._pace_wait(len(self._rx), self._rx_at) if self._rx else 0.05
            ready, _, _ = select.select([self.master], [], [], wait)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    data = b""
                if data and self.pace:
                    if not self._rx:
                        self._rx_at = max(self._rx_at, time.monotonic())
                    self._rx += data
                elif data:
                    self._deliver(data)
            if self._rx:
                # The bytes that have crossed the wire by now.
                due = min(len(self._rx), int((time.monotonic() - self._rx_at) / self._char_time + 1e-9))
                if due > 0:
                    data = bytes(self._rx[:due])
                    del self._rx[:due]
                    self._rx_at += due * self._char_time
                    self._deliver(data)
            elif not ready:
                self.on_idle()

    def _deliver(self, data):
        with self._lock:
            self.received += data
            self.on_bytes(data)

    def _pace_wait(self, pending, at):
        """How long to wait before handing on more of `pending` bytes that began crossing at
        `at`: until the first is through, then in steps, but exactly until the last is
        through when that comes sooner (a short reply is not held back by the step)."""
        now = time.monotonic()
        first = at + self._char_time - now
        last = at + pending * self._char_time - now
        return max(0.0, first, min(last, _PACE_STEP))

    def _transmit(self):
        while not self._stop.is_set():
            with self._tx_ready:
                if not self._tx:
                    self._tx_ready.wait(0.5)
                    continue
                due = min(len(self._tx), int((time.monotonic() - self._tx_at) / self._char_time + 1e-9))
                data = bytes(self._tx[:due])
                del self._tx[:due]
                self._tx_at += due * self._char_time
                if not data:
                    self._tx_ready.wait(self._pace_wait(len(self._tx), self._tx_at))
                    continue
            self._put_on_line(data)

    def on_bytes(self, data):  # pragma: no cover - subclasses
        raise NotImplementedError

    def on_idle(self):
        """Called when the line has been quiet for a moment."""


def serve_until_signalled(sim):
    """Runs a simulator as a command: prints its terminal's path, serves until SIGINT or SIGTERM."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    sim.start()
    print(sim.slave_path, flush=True)
    try:
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    finally:
        sim.stop()
    return 0
