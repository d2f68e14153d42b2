#!/usr/bin/env python3
"""Simulated i.MX RT1050 ROM boot loader speaking the serial download protocol on a UART
(a pseudo-terminal), written from the wire format alone.

Every command is 16 bytes, multi-byte fields big-endian:
    0  u16 command type (both bytes equal)    0x0101 read register, 0x0404 write file,
                                              0x0505 error status, 0x0B0B jump address
    2  u32 address
    6  u8  access format (0x20 = 32-bit for read register and write file)
    7  u32 data count
    11 u32 data (unused here)
    15 u8  reserved
Replies: the 4-byte security-mode word (little-endian), then for
    error status   the status word 0xF0F0F0F0
    read register  the 32-bit value at the address (count 4)
    write file     (after all `count` data bytes arrived) 0x88888888
    jump address   nothing more: the ROM starts the code and leaves the protocol
A write file into memory the ROM does not accept is answered at once with the security word
and an error status, before any data (the host must stop sending).
The ROM talks at 115200 baud; at another rate it does not understand the host. A partial
command followed by 100 ms of silence is dropped, so stray bytes from an earlier probe of the
line do not shift every later frame.

Memory: ITCM 0x00000000 (128 KB), DTCM 0x20000000 (128 KB), OCRAM 0x20200000 (512 KB);
the unique-ID fuses read at 0x401F4410 and 0x401F4420.

Faults (keyword `faults` or `set_fault`):
    silent=True        never answers
    short_reply=True   answers with the security word only
    early_error=True   answers a write file at once with an error, before its data
    mid_error=True     answers with an error after the first 1024 data bytes of a write file
    no_complete=True   ends a write file with another word than 0x88888888

The protocol core (`SdpCore`) knows nothing of the wire; `SdpRom` puts it on the UART, and
sdp_hid.py shows it to a program as the ROM's USB HID device.

Run as a command it prints the slave path on the first line and serves until interrupted:
    sdp_rom.py [--fault NAME]...
"""
import argparse
import struct
import sys
import threading
import time

from ptysim import PtySim, serve_until_signalled

HAB_OPEN = 0x56787856
STATUS_OK = 0xF0F0F0F0
WRITE_COMPLETE = 0x88888888
WRITE_ERROR = 0x12345678
BAUD = 115200
FRAME_GAP_S = 0.1

READ_REGISTER, WRITE_FILE, ERROR_STATUS, JUMP_ADDRESS = 0x0101, 0x0404, 0x0505, 0x0B0B
REGIONS = {"itcm": (0x00000000, 0x20000), "dtcm": (0x20000000, 0x20000), "ocram": (0x20200000, 0x80000)}
FUSE_CFG0 = 0x401F4410
FUSE_CFG1 = 0x401F4420
DEFAULT_FUSES = (0xC0FFEE01, 0x0BADF00D)


class SdpCore:
    """The ROM's protocol and memory, apart from the wire: a transport hands in whole command
    frames (`command`) and image bytes (`take_data`) and delivers the reply words that
    `send_words` receives (serial: their bytes back to back; HID: one report per word).
    The transport provides `event(*what)`, `_lock` and `send_words(words)`."""

    def __init__(self, fuses=DEFAULT_FUSES, faults=None):
        self.faults = dict(faults or {})
        self.memory = {name: bytearray(size) for name, (_, size) in REGIONS.items()}
        self.fuses = {FUSE_CFG0: fuses[0], FUSE_CFG1: fuses[1]}
        self.write = None  # the write file in progress
        self.commands = []  # (type, address, format, count) of every command
        self.loads = []  # (address, data) of every completed write file
        self.jumped = None
        self.jump_event = threading.Event()

    def set_fault(self, name, value=True):
        with self._lock:
            self.faults[name] = value

    def listening(self):
        """False once the ROM has left the protocol (jumped) or when it never answers."""
        return not self.faults.get("silent") and self.jumped is None

    # ---- memory

    def _region(self, address, count):
        for name, (base, size) in REGIONS.items():
            if base <= address and address + count <= base + size:
                return name, address - base
        return None, None

    def read_memory(self, address, count):
        name, offset = self._region(address, count)
        return None if name is None else bytes(self.memory[name][offset:offset + count])

    # ---- protocol

    def _reply(self, *words):
        self.send_words(words)

    def command(self, frame):
        t0, t1, address, fmt, count = struct.unpack(">BBIBI", frame[:11])
        kind = t0 << 8 | t1
        self.commands.append((kind, address, fmt, count))
        if t0 != t1:
            self.event("bad_frame", frame)
            return
        if self.faults.get("short_reply"):
            return self._reply(HAB_OPEN)
        if kind == ERROR_STATUS:
            return self._reply(HAB_OPEN, STATUS_OK)
        if kind == READ_REGISTER:
            if fmt != 0x20 or count != 4:
                return self._reply(HAB_OPEN)
            if address in self.fuses:
                return self._reply(HAB_OPEN, self.fuses[address])
            data = self.read_memory(address, 4)
            return self._reply(HAB_OPEN) if data is None else self._reply(HAB_OPEN, struct.unpack("<I", data)[0])
        if kind == WRITE_FILE:
            name, offset = self._region(address, count)
            if name is None or fmt != 0x20 or count == 0 or self.faults.get("early_error"):
                return self._reply(HAB_OPEN, WRITE_ERROR)
            self.write = {"address": address, "count": count, "data": bytearray()}
            return
        if kind == JUMP_ADDRESS:
            self._reply(HAB_OPEN)
            self.jumped = address
            self.event("jump", address)
            self.jump_event.set()
            return
        self.event("unknown", kind)

    def take_data(self, data):
        w = self.write
        need = w["count"] - len(w["data"])
        before = len(w["data"])
        w["data"] += data[:need]
        rest = data[need:]
        if self.faults.get("mid_error") and before < 1024 <= len(w["data"]):
            self._reply(HAB_OPEN, WRITE_ERROR)
            self.faults["mid_error"] = False
            self.write = None
            self.event("write_aborted", w["address"], len(w["data"]))
            return b""  # the rest of this transfer is lost on the line
        if len(w["data"]) == w["count"]:
            name, offset = self._region(w["address"], w["count"])
            self.memory[name][offset:offset + w["count"]] = w["data"]
            self.loads.append((w["address"], bytes(w["data"])))
            self.write = None
            self._reply(HAB_OPEN, WRITE_ERROR if self.faults.get("no_complete") else WRITE_COMPLETE)
        return rest


class SdpRom(SdpCore, PtySim):
    """The ROM on a UART: commands are the next 16 bytes of the line, replies the words' bytes."""

    def __init__(self, fuses=DEFAULT_FUSES, faults=None):
        PtySim.__init__(self)
        SdpCore.__init__(self, fuses, faults)
        self.frame = bytearray()
        self.last_byte = 0.0

    def send_words(self, words):
        self.send(b"".join(struct.pack("<I", w) for w in words))

    def on_idle(self):
        if self.frame and self.write is None and time.monotonic() - self.last_byte > FRAME_GAP_S:
            self.event("dropped", bytes(self.frame))
            self.frame.clear()

    def on_bytes(self, data):
        if not self.listening():
            return
        if self.baud() != BAUD:
            self.event("garbled", self.baud(), bytes(data))
            return
        now = time.monotonic()
        if self.frame and self.write is None and now - self.last_byte > FRAME_GAP_S:
            self.event("dropped", bytes(self.frame))
            self.frame.clear()
        self.last_byte = now
        data = bytes(data)
        while data:
            if self.write is not None:
                data = self.take_data(data)
                continue
            need = 16 - len(self.frame)
            self.frame += data[:need]
            data = data[need:]
            if len(self.frame) == 16:
                frame, self.frame = bytes(self.frame), bytearray()
                self.command(frame)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args(argv)
    rom = SdpRom(faults={f: True for f in args.fault})
    return serve_until_signalled(rom)


if __name__ == "__main__":
    sys.exit(main())
