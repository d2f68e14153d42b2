"""A raw serial port for the simulators' self-tests: opens a tty path at a rate, writes, and
reads with a deadline (select, never a busy loop)."""
import os
import select
import termios
import time
import tty


class RawPort:
    def __init__(self, path, baud=115200):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        speed = getattr(termios, f"B{baud}")
        attrs[4] = attrs[5] = speed
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def write(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        os.write(self.fd, data)

    def read(self, count, timeout=1.0):
        """Up to count bytes, whatever arrived before the deadline."""
        out = b""
        deadline = time.monotonic() + timeout
        while len(out) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                out += os.read(self.fd, count - len(out))
        return out

    def read_until(self, marker, timeout=1.0):
        out = b""
        deadline = time.monotonic() + timeout
        while not out.endswith(marker):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                out += os.read(self.fd, 1)
        return out

    def quiet(self, timeout=0.2):
        """True when nothing arrives within timeout."""
        return self.read(1, timeout) == b""
