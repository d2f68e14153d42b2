"""Base of the ROM boot-loader simulators: a pseudo-terminal whose slave end the program under
test opens as its serial port, and a thread that serves the master end.

The simulator keeps its own descriptor of the slave open, so the master never reports a
hang-up while the program opens and closes the port between steps. The line starts raw (no
echo by the line discipline). The rate the program set on the port is visible here through
the shared terminal settings; `baud()` returns it, so a simulator can notice a host that
talks at another rate than the chip expects (on a real line every byte would be garbled).

Subclasses implement `on_bytes(data)`; `send(data)` writes to the program; `events` records
what happened, for the tests.
"""
import os
import select
import signal
import termios
import threading
import tty

_SPEEDS = {getattr(termios, f"B{b}"): b for b in (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400)
           if hasattr(termios, f"B{b}")}


class PtySim:
    def __init__(self):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.slave_path = os.ttyname(self._slave)
        self.events = []
        self.received = bytearray()  # everything the program sent
        self._stop = threading.Event()
        self._lock = threading.RLock()
        self._thread = None

    # ---- life cycle

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
            self._thread = None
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

    def _serve(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                self.on_idle()
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                continue
            if data:
                with self._lock:
                    self.received += data
                    self.on_bytes(data)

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
