#!/usr/bin/env python3
"""Simulated LPC17xx ROM boot loader speaking the serial ISP protocol on a pseudo-terminal.

Written from the wire format alone, independently of the program's client.

Line protocol (ASCII, lines end in CR LF):
    host "?"                      chip "Synchronized\\r\\n"          (autobaud; the rate is fixed now)
    host "Synchronized\\r\\n"      chip echoes it, then "OK\\r\\n"
    host crystal kHz "14746\\r\\n" chip echoes it, then "OK\\r\\n"
Then commands, one per line, each answered with a status line "<code>\\r\\n" (0 = success).
While echo is on (the default, "A 0" / "A 1" switch it) every byte received is sent back.
    U 91251            unlock flash write, erase and go
    A 0|1              echo off / on
    B <baud> <stop>    accepted, the line keeps its rate here
    P <first> <last>   prepare sectors for write (each erase or copy uses the preparation up)
    E <first> <last>   erase prepared sectors to 0xFF
    W <ram> <count>    then uuencoded data lines of up to 45 bytes; after every 20 lines and after
                       the last one the host sends the decimal sum of the block's bytes; the chip
                       answers "OK\\r\\n" (block kept) or "RESEND\\r\\n" (block dropped, sent again)
    R <addr> <count>   the chip sends lines and checksums the same way; the host answers OK/RESEND
    C <flash> <ram> <count>  program flash from RAM: flash on a 256-byte boundary, count 256, 512,
                       1024 or 4096, all sectors prepared; programming can only clear bits
    G <addr> T|A       status 0, then the chip runs the code and leaves the protocol
    N                  status 0, then the four words of the chip's serial number, one decimal line each
    J                  status 0, then the part number
    K                  status 0, then the boot code version, two lines
Status codes: 1 INVALID_COMMAND, 2 SRC_ADDR_ERROR, 3 DST_ADDR_ERROR, 4 SRC_ADDR_NOT_MAPPED,
5 DST_ADDR_NOT_MAPPED, 6 COUNT_ERROR, 7 INVALID_SECTOR, 9 SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION,
13 ADDR_ERROR, 14 ADDR_NOT_MAPPED, 15 CMD_LOCKED, 16 INVALID_CODE.

Memory: 512 KB flash from 0 (sectors 0-15 of 4 KB, 16-29 of 32 KB), 32 KB RAM from 0x10000000.
A host that talks at another rate than the one the chip synchronised at is not understood
(its bytes are dropped and recorded as a "garbled" event).

Faults (constructor keyword `faults`, or set later with `set_fault`):
    silent=True          never answers anything
    sync_reply=TEXT      answers "?" with TEXT instead of "Synchronized\\r\\n"
    no_ok=True           leaves out the "OK" after the echoed "Synchronized"
    bad_echo=True        echoes every command byte wrongly
    status={"E": 8}      the command letter fails with that status without doing anything
    resend=N             the first N write checksums are answered "RESEND"
    silent_after="W"     stops answering for good once that command arrives
    id_lines=N           "N" sends only N of its four serial-number lines
    erase_delay=SECONDS  "E" answers only after that long (a slow chip, or one at temperature)
    page_delay=SECONDS   "C" takes that long per 256-byte page before it answers
    flood=TEXT           once synchronised, answers nothing more and sends TEXT over and over
                         without end (True: letters and digits)

Pacing (`pace=BAUD`, see ptysim): bytes cross the line at BAUD / 10 a second both ways, as
on a real UART; without it they move at once.

Every page programmed is counted in `programmed` (page address -> times since its erase):
the flash takes each page once between erases.

Run as a command it prints the slave path on the first line and serves until interrupted:
    isp_rom.py [--uid W0,W1,W2,W3] [--pace BAUD] [--fault NAME=VALUE]...
"""
import argparse
import binascii
import collections
import sys
import threading
import time

from ptysim import PtySim, serve_until_signalled

FLASH_SIZE = 0x80000
RAM_BASE = 0x10000000
RAM_SIZE = 0x8000
UNLOCK_CODE = 91251
COPY_SIZES = (256, 512, 1024, 4096)
LINES_PER_CHECKSUM = 20
BYTES_PER_LINE = 45
DEFAULT_UID = (0x1A2B3C4D, 0x55667788, 0x99AABBCC, 0x0DDEEFF0)
PART_ID = 0x26113F37


def sector_table():
    rows = [(i * 0x1000, 0x1000) for i in range(16)]
    rows += [(0x10000 + i * 0x8000, 0x8000) for i in range(14)]
    return rows


SECTORS = sector_table()


def sectors_of(start, length):
    return [n for n, (s, size) in enumerate(SECTORS) if s < start + length and start < s + size]


class IspRom(PtySim):
    def __init__(self, uid=DEFAULT_UID, faults=None, pace=None):
        super().__init__(pace=pace)
        self.uid = tuple(uid)
        self.faults = dict(faults or {})
        self.flash = bytearray(b"\xff" * FLASH_SIZE)
        self.ram = bytearray(RAM_SIZE)
        self.state = "autobaud"
        self.rate = None
        self.echo = True
        self.unlocked = False
        self.prepared = set()
        self.line = bytearray()
        self.resends_left = int(self.faults.get("resend", 0))
        self.gone_silent = False
        self.commands = []  # every command line, in order
        self.executing = None  # address given to G
        self.finished = threading.Event()  # set when G ran
        self._write = None
        self._read = None
        self.programmed = collections.Counter()
        self._flood = None

    def set_fault(self, name, value):
        with self._lock:
            self.faults[name] = value
            if name == "resend":
                self.resends_left = int(value)

    # ---- bytes in

    def on_bytes(self, data):
        if self.faults.get("silent") or self.gone_silent or self.state == "running":
            return
        if self.rate is not None and self.baud() != self.rate:
            self.event("garbled", self.baud(), bytes(data))
            return
        for b in data:
            self._byte(b)

    def _byte(self, b):
        if self.state == "autobaud":
            if b == ord("?"):
                self.rate = self.baud()
                self.event("autobaud", self.rate)
                self.send(self.faults.get("sync_reply", "Synchronized\r\n").encode("latin-1"))
                self.state = "sync_word"
                self.line.clear()
            return
        if self.state in ("command", "write_data") and self.echo:
            self.send(bytes([b ^ 0x20]) if self.faults.get("bad_echo") and self.state == "command" else bytes([b]))
        self.line.append(b)
        if b != ord("\n"):
            if len(self.line) > 512:
                self.line.clear()
            return
        text = self.line.decode("latin-1").rstrip("\r\n")
        self.line.clear()
        handler = getattr(self, "_line_" + self.state)
        handler(text)

    # ---- synchronisation

    def _line_sync_word(self, text):
        if text != "Synchronized":
            self.state = "autobaud"
            return
        self.send(b"Synchronized\r\n")
        if not self.faults.get("no_ok"):
            self.send(b"OK\r\n")
        self.state = "crystal"

    def _line_crystal(self, text):
        if not text.isdigit():
            self.state = "autobaud"
            return
        self.send(text.encode() + b"\r\n" + b"OK\r\n")
        self.state = "command"
        self.event("synchronized", int(text))
        if self.faults.get("flood") and self._flood is None:
            self.gone_silent = True
            self._flood = threading.Thread(target=self._flood_line, daemon=True)
            self._flood.start()

    def _flood_line(self):
        pattern = self.faults["flood"]
        pattern = b"floodFLOOD0123456789" if pattern is True else str(pattern).encode("latin-1")
        chunk = pattern * max(1, 1024 // len(pattern))
        while not self._stop.is_set():
            if self.pace and self.tx_backlog() > 4096:
                time.sleep(0.005)  # keep the line full, not the memory
                continue
            try:
                self.send(chunk)
            except OSError:
                return  # the simulator was stopped

    # ---- commands

    def _status(self, code):
        self.send(b"%d\r\n" % code)

    def _line_command(self, text):
        if not text:
            return
        self.commands.append(text)
        parts = text.split()
        letter, args = parts[0], parts[1:]
        if self.faults.get("silent_after") == letter:
            self.gone_silent = True
            return
        forced = self.faults.get("status", {}).get(letter)
        if forced is not None:
            return self._status(forced)
        try:
            numbers = [int(a) for a in args if a not in ("T", "A")]
        except ValueError:
            return self._status(12)
        handler = getattr(self, "_cmd_" + letter, None)
        if handler is None:
            return self._status(1)
        handler(numbers, args)

    def _cmd_U(self, n, args):
        if n != [UNLOCK_CODE]:
            return self._status(16)
        self.unlocked = True
        self._status(0)

    def _cmd_A(self, n, args):
        if n not in ([0], [1]):
            return self._status(12)
        self.echo = n[0] == 1
        self._status(0)

    def _cmd_B(self, n, args):
        self._status(0 if len(n) == 2 else 12)

    def _sector_range(self, n):
        if len(n) != 2 or n[0] > n[1] or n[1] >= len(SECTORS):
            return None
        return range(n[0], n[1] + 1)

    def _cmd_P(self, n, args):
        rng = self._sector_range(n)
        if rng is None:
            return self._status(7)
        self.prepared.update(rng)
        self._status(0)

    def _cmd_E(self, n, args):
        rng = self._sector_range(n)
        if rng is None:
            return self._status(7)
        if not self.unlocked:
            return self._status(15)
        if not set(rng) <= self.prepared:
            return self._status(9)
        time.sleep(float(self.faults.get("erase_delay", 0)))
        for s in rng:
            start, size = SECTORS[s]
            self.flash[start:start + size] = b"\xff" * size
            for page in range(start, start + size, 256):
                self.programmed.pop(page, None)
        self.prepared -= set(rng)
        self.event("erase", rng.start, rng.stop - 1)
        self._status(0)

    def _cmd_C(self, n, args):
        if len(n) != 3:
            return self._status(12)
        dst, src, count = n
        if not self.unlocked:
            return self._status(15)
        if dst % 256:
            return self._status(3)
        if src % 4:
            return self._status(2)
        if count not in COPY_SIZES:
            return self._status(6)
        if not (RAM_BASE <= src and src + count <= RAM_BASE + RAM_SIZE):
            return self._status(4)
        if dst + count > FLASH_SIZE:
            return self._status(5)
        touched = set(sectors_of(dst, count))
        if not touched <= self.prepared:
            return self._status(9)
        time.sleep(float(self.faults.get("page_delay", 0)) * count / 256)
        data = self.ram[src - RAM_BASE:src - RAM_BASE + count]
        for i, b in enumerate(data):
            self.flash[dst + i] &= b  # programming only clears bits
        for page in range(dst, dst + count, 256):
            self.programmed[page] += 1
        self.prepared -= touched
        self.event("copy", dst, src, count)
        self._status(0)

    def _cmd_G(self, n, args):
        if len(n) != 1 or len(args) != 2 or args[1] not in ("T", "A"):
            return self._status(12)
        if not self.unlocked:
            return self._status(15)
        self._status(0)
        self.executing = n[0]
        self.state = "running"
        self.event("go", n[0])
        self.finished.set()

    def _cmd_N(self, n, args):
        self._status(0)
        lines = int(self.faults.get("id_lines", 4))
        for word in self.uid[:lines]:
            self.send(b"%d\r\n" % word)

    def _cmd_J(self, n, args):
        self._status(0)
        self.send(b"%d\r\n" % PART_ID)

    def _cmd_K(self, n, args):
        self._status(0)
        self.send(b"8\r\n4\r\n")

    def _ram_range(self, address, count):
        if address % 4:
            return 13
        if count % 4:
            return 6
        if not (RAM_BASE <= address and address + count <= RAM_BASE + RAM_SIZE):
            return 14
        return 0

    def _cmd_W(self, n, args):
        if len(n) != 2:
            return self._status(12)
        code = self._ram_range(*n)
        if code:
            return self._status(code)
        self._status(0)
        self._write = {"address": n[0], "count": n[1], "done": 0, "block": bytearray(), "lines": 0}
        self.state = "write_data"

    def _line_write_data(self, text):
        w = self._write
        awaiting_checksum = w["lines"] == LINES_PER_CHECKSUM or w["done"] + len(w["block"]) >= w["count"]
        if not awaiting_checksum:
            decoded = binascii.a2b_uu(text) if text else b""
            w["block"] += decoded
            w["lines"] += 1
            return
        if self.resends_left > 0:
            self.resends_left -= 1
            self.event("resend", w["done"])
            ok = False
        else:
            ok = text.isdigit() and int(text) == sum(w["block"]) and w["done"] + len(w["block"]) <= w["count"]
        if ok:
            at = w["address"] - RAM_BASE + w["done"]
            self.ram[at:at + len(w["block"])] = w["block"]
            w["done"] += len(w["block"])
            self.send(b"OK\r\n")
        else:
            self.send(b"RESEND\r\n")
        w["block"] = bytearray()
        w["lines"] = 0
        if w["done"] >= w["count"]:
            self.event("write", w["address"], w["count"])
            self.state = "command"

    def _cmd_R(self, n, args):
        if len(n) != 2:
            return self._status(12)
        address, count = n
        if count % 4:
            return self._status(6)
        data = self.read_memory(address, count)
        if data is None:
            return self._status(14)
        self._status(0)
        self._read = {"data": data, "done": 0}
        self._send_read_block()
        self.state = "read_wait"

    def _send_read_block(self):
        r = self._read
        block = r["data"][r["done"]:r["done"] + LINES_PER_CHECKSUM * BYTES_PER_LINE]
        for i in range(0, len(block), BYTES_PER_LINE):
            self.send(binascii.b2a_uu(block[i:i + BYTES_PER_LINE], backtick=True).rstrip(b"\n") + b"\r\n")
        self.send(b"%d\r\n" % sum(block))
        r["size"] = len(block)

    def _line_read_wait(self, text):
        r = self._read
        if self.echo:
            self.send(text.encode("latin-1") + b"\r\n")
        if text == "OK":
            r["done"] += r["size"]
        elif text != "RESEND":
            self.state = "command"
            return
        if r["done"] >= len(r["data"]):
            self.state = "command"
            return
        self._send_read_block()

    # ---- for the tests

    def read_memory(self, address, count):
        if 0 <= address and address + count <= FLASH_SIZE:
            return bytes(self.flash[address:address + count])
        if RAM_BASE <= address and address + count <= RAM_BASE + RAM_SIZE:
            return bytes(self.ram[address - RAM_BASE:address - RAM_BASE + count])
        return None


def _fault(text):
    name, _, value = text.partition("=")
    if name == "status":
        letter, _, code = value.partition(":")
        return name, {letter: int(code)}
    if value in ("", "1", "true"):
        return name, True
    for kind in (int, float):
        try:
            return name, kind(value)
        except ValueError:
            pass
    return name, value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uid", default=",".join("0x%08X" % w for w in DEFAULT_UID))
    parser.add_argument("--fault", action="append", default=[], help="NAME=VALUE (status=E:8, erase_delay=0.15)")
    parser.add_argument("--pace", type=int, default=None, help="move bytes at this line rate (baud)")
    args = parser.parse_args(argv)
    rom = IspRom(uid=[int(w, 0) for w in args.uid.split(",")], faults=dict(_fault(f) for f in args.fault),
                 pace=args.pace)
    return serve_until_signalled(rom)


if __name__ == "__main__":
    sys.exit(main())
