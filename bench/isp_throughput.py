#!/usr/bin/env python3
"""Serial ISP write throughput of `Updater -U -t RECOVER`, measured against the line itself.

A 256 KiB recovery image is written into the simulated LPC17xx ROM (tests/sim/isp_rom.py)
with pacing on: bytes cross the pseudo-terminal at 115200 baud / 10 a second both ways, the
chip takes 100 ms for the erase and 1 ms per 256-byte page it programs.

Reported per run:
  write      seconds from the end of the erase to the last page programmed, and the data
             rate over that window as a fraction of the uuencode line ceiling: 45 data bytes
             per 61-character line plus CR LF, 115200 / 10 / 63 * 45 = 8228.6 bytes a second;
  floor      the same number of encoded line characters pushed through the same paced line
             with no turnaround at all (a sink that only receives), measured alternately with
             the recoveries in the same run: write / floor is the cost of the protocol;
  whole      seconds of the whole command, from its start to the chip's restart ("G");
  turnarounds  the exchanges where the host waits for the chip (checksum verdicts and
             command status lines), their count and their mean cost: the write time less the
             line time of every character the host sent (data lines, checksums, commands),
             less the chip's programming time, spread over them.

Every figure is measured pinned to one core (taskset -c 1) and unpinned, alternately, --rounds
times each.

    bench/isp_throughput.py [--build-dir build] [--rounds 2] [--size 262144]
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "sim"))

import birdmaker  # noqa: E402
from isp_rom import DEFAULT_UID, IspRom  # noqa: E402
from ptysim import PtySim  # noqa: E402
from rawport import RawPort  # noqa: E402

BAUD = 115200
LINE_CHARS = 63  # 61 characters of a 45-byte line, then CR LF
CEILING = BAUD / 10 / LINE_CHARS * 45
SERIAL = "40F5849A"


class Sink(PtySim):
    """A paced line that only receives: the floor of the transfer."""

    def __init__(self, expected):
        super().__init__(pace=BAUD)
        self.expected = expected
        self.done = threading.Event()
        self.count = 0

    def on_bytes(self, data):
        self.count += len(data)
        if self.count >= self.expected:
            self.done.set()


def encoded_lines(size):
    lines = math.ceil(size / 45)
    return lines * LINE_CHARS


def measure_floor(size):
    text = b"M" + b"!" * 60 + b"\r\n"
    blob = text * math.ceil(size / 45)
    with Sink(len(blob)) as sink, RawPort(sink.slave_path, baud=BAUD) as port:
        start = time.monotonic()
        view = memoryview(blob)
        while view:
            n = os.write(port.fd, view[:4096])
            view = view[n:]
        sink.done.wait(600)
        return time.monotonic() - start


def turnarounds(commands):
    """Checksum verdicts and status lines the host waits for."""
    checksums = 0
    for text in commands:
        if text.startswith("W "):
            count = int(text.split()[2])
            checksums += math.ceil(math.ceil(count / 45) / 20)
    return checksums, len(commands)


def measure_recovery(updater, image, store):
    with IspRom(pace=BAUD, faults={"erase_delay": 0.1, "page_delay": 0.001}) as rom:
        command = [str(updater), "-U", "-t", "RECOVER", "-s", rom.slave_path, "-f", str(image), "-d", SERIAL,
                   "-i", str(store), "-u", "http://127.0.0.1:9/cgi/u"]
        start = time.monotonic()
        proc = subprocess.run(command, capture_output=True, text=True, timeout=900,
                              env=dict(os.environ, HOME=str(store)))
        if proc.returncode != 0 or not rom.finished.wait(5):
            raise SystemExit("recovery failed:\n" + proc.stdout + proc.stderr)
        with rom._lock:
            events = list(zip(rom.events, rom.event_times))
            commands = list(rom.commands)
            received = len(rom.received)
        erased = next(t for e, t in events if e[0] == "erase")
        last_copy = max(t for e, t in events if e[0] == "copy")
        restarted = next(t for e, t in events if e[0] == "go")
        pages = sum(e[3] for e, _ in events if e[0] == "copy") // 256
        return {"write": last_copy - erased, "whole": restarted - start, "commands": commands,
                "received": received, "pages": pages}


def run(args):
    updater = Path(args.build_dir).resolve() / "Updater"
    with tempfile.TemporaryDirectory(prefix="isp_bench_") as tmp:
        spec = birdmaker.BirdSpec(build=1, serial=int(SERIAL, 16), firmware=[(0, args.size)], loaders=[],
                                  scramble_key=DEFAULT_UID)
        image = Path(tmp) / "image.bird"
        birdmaker.write_bird(str(image), spec)
        floors, writes = [], []
        for round_ in range(args.rounds):
            floor = measure_floor(args.size)
            result = measure_recovery(updater, image, Path(tmp))
            floors.append(floor)
            writes.append(result)
            checksums, commands = turnarounds(result["commands"])
            line_time = result["received"] * 10 / BAUD
            programming = result["pages"] * 0.001
            waits = checksums + commands
            # Beyond the line time of every character the host sent and the chip's programming.
            overhead = result["write"] - line_time - programming
            print(f"  round {round_ + 1}: write {result['write']:.2f} s = {args.size / result['write']:.0f} B/s = "
                  f"{args.size / result['write'] / CEILING:.3f} of ceiling; floor {floor:.2f} s "
                  f"(write/floor {result['write'] / floor:.3f}); whole {result['whole']:.2f} s; "
                  f"host sent {result['received']} chars = {line_time:.2f} s of line; "
                  f"turnarounds {waits} ({checksums} checksums, {commands} commands), "
                  f"{overhead / waits * 1000:.2f} ms each beyond the line time, {programming:.2f} s programming",
                  flush=True)
        best = min(writes, key=lambda r: r["write"])
        print(f"  best: {args.size / best['write'] / CEILING:.3f} of the uuencode ceiling "
              f"({CEILING:.0f} B/s), whole command {best['whole']:.2f} s, "
              f"floor/ceiling {min(floors) / (encoded_lines(args.size) * 10 / BAUD):.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--size", type=int, default=256 * 1024)
    parser.add_argument("--mode", choices=["both", "pinned", "unpinned"], default="both")
    args = parser.parse_args()
    if args.mode == "both":
        # Alternately pinned and unpinned, each in a process of its own.
        for _ in range(args.rounds):
            for mode in ("pinned", "unpinned"):
                prefix = ["taskset", "-c", "1"] if mode == "pinned" else []
                print(f"{mode}:", flush=True)
                subprocess.run(prefix + [sys.executable, __file__, "--mode", mode, "--build-dir", args.build_dir,
                                         "--rounds", "1", "--size", str(args.size)], check=True)
        return 0
    run(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
