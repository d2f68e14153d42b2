#!/usr/bin/python3
"""What USB links cost, over the emulated USB modules (tests/sim/modulenet.py --usb):

  discovery  `Updater -D -t USB` over N = 1, 2, 4, 8 modules: wall time and its slope per module
  update     `Updater -U -f FILE --no-verify` of a 64 KiB image, with the module keeping its
             link at the loader start and with the module re-enumerating there (without the
             check after the reboot, so that figures compare with builds that had none)
  idle       build/bench/usb_link_idle: CPU time of a connected, idle link, and how long its
             stop takes while the reader waits, at the emulation's reap wait of 2 ms (its
             default) and of 0 ms

Every figure is the median of --repeat runs. Each run is paired with a run of the floor
(`Updater -D -t USB` with no module attached: program start, libusb start, enumeration),
measured alternately in the same loop, and the ratio to it is reported; everything is done
unpinned and pinned to one core (taskset -c 1). The machine may be shared: repeat, and read
the medians.

    bench/usb_link.py [--repeat 5] [--what discovery,update,idle] [--counts 1,2,4,8]
                      [--build build]
"""
import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from qlnet.harness import ModuleNet  # noqa: E402
from fixtures_update import SERIAL_TEXT, bird_bytes, module_config  # noqa: E402

SERVER = "http://127.0.0.1:9/cgi/u"  # never reached: every command here works offline
IMAGE_BYTES = 64 * 1024


def serials(n):
    return ["%08X" % (0x40F58400 + i) for i in range(n)]


class Runner:
    def __init__(self, build, pinned, tmp):
        self.updater = str(pathlib.Path(build) / "Updater")
        self.idle = str(pathlib.Path(build) / "bench" / "usb_link_idle")
        self.prefix = ["taskset", "-c", "1"] if pinned else []
        self.tmp = tmp

    def run(self, net, args, timeout=120):
        env = dict(os.environ)
        env.update(net.usb_environment())
        env["HOME"] = str(self.tmp)
        cmd = self.prefix + [self.updater, "-i", str(self.tmp / "store"), "-u", SERVER] + list(args)
        start = time.monotonic()
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout,
                           stdin=subprocess.DEVNULL)
        wall = time.monotonic() - start
        if r.returncode != 0:
            raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr[-2000:]))
        return wall, r.stdout

    def run_idle(self, net, serial, idle_ms):
        env = dict(os.environ)
        env.update(net.usb_environment())
        r = subprocess.run(self.prefix + [self.idle, serial, str(idle_ms)], env=env, capture_output=True,
                           text=True, timeout=60, stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError("usb_link_idle failed: " + r.stderr)
        return json.loads(r.stdout)


def start_net(tmp, name, modules, reap_wait_ms=None):
    saved = os.environ.get("QLNET_USB_REAP_WAIT_MS")
    if reap_wait_ms is not None:
        os.environ["QLNET_USB_REAP_WAIT_MS"] = str(reap_wait_ms)
    try:
        return ModuleNet({"modules": modules}, state_dir=tmp / name, usb=True).start()
    finally:
        if saved is None:
            os.environ.pop("QLNET_USB_REAP_WAIT_MS", None)
        else:
            os.environ["QLNET_USB_REAP_WAIT_MS"] = saved


def slope(points):
    """Least-squares slope of (n, seconds)."""
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    mx, my = statistics.mean(xs), statistics.mean(ys)
    den = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / den if den else 0.0


def paired(runner, floor_net, repeat, measure):
    """Alternates the floor and the measured run; returns (median, median floor)."""
    walls, floors = [], []
    for _ in range(repeat):
        floors.append(runner.run(floor_net, ["-D", "-t", "USB"])[0])
        walls.append(measure())
    return statistics.median(walls), statistics.median(floors)


def bench_discovery(runner, tmp, floor_net, counts, repeat, label):
    points = []
    for n in counts:
        net = start_net(tmp, "d%d%s" % (n, label), [{"serial": s, "model": 0x13, "address": 2} for s in serials(n)])
        try:
            def measure():
                wall, out = runner.run(net, ["-D", "-t", "USB"])
                listed = [s for s in serials(n) if s in out]
                if len(listed) != n:
                    raise RuntimeError("-D listed %d of %d modules:\n%s" % (len(listed), n, out))
                return wall
            wall, floor = paired(runner, floor_net, repeat, measure)
        finally:
            net.stop()
        points.append((n, wall))
        print("  -D  N=%d  %.3f s   floor %.3f s   ratio %.2f" % (n, wall, floor, wall / floor), flush=True)
    print("  -D  slope %.1f ms per module" % (slope(points) * 1e3), flush=True)


def bench_update(runner, tmp, floor_net, repeat, label):
    image = tmp / "fw64k.bird"
    image.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, IMAGE_BYTES)]))
    for behaviour in ("reply", "drop"):
        net = start_net(tmp, "u%s%s" % (behaviour, label), [module_config(load_behaviour=behaviour)])
        try:
            wall, floor = paired(runner, floor_net, repeat,
                                 lambda: runner.run(net, ["-U", "-d", SERIAL_TEXT, "-f", str(image), "--no-verify"])[0])
        finally:
            net.stop()
        print("  -U  64 KiB, loader %-5s  %.3f s   floor %.3f s   ratio %.2f" % (behaviour, wall, floor, wall / floor),
              flush=True)


def bench_idle(runner, tmp, repeat, label, idle_ms=2000):
    for reap in (2, 0):
        net = start_net(tmp, "i%d%s" % (reap, label), [{"serial": serials(1)[0], "model": 0x13}], reap_wait_ms=reap)
        try:
            results = [runner.run_idle(net, serials(1)[0], idle_ms) for _ in range(repeat)]
        finally:
            net.stop()
        cpu = statistics.median(r["idle_cpu_ms"] for r in results)
        stop = statistics.median(r["stop_ms"] for r in results)
        opened = statistics.median(r["open_ms"] for r in results)
        print("  idle link, reap wait %d ms: CPU %.1f ms per %d ms idle (%.2f %%), stop %.1f ms, open %.1f ms"
              % (reap, cpu, idle_ms, 100.0 * cpu / idle_ms, stop, opened), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--what", default="discovery,update,idle")
    parser.add_argument("--counts", default="1,2,4,8")
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--pinning", default="unpinned,pinned")
    args = parser.parse_args()
    what = args.what.split(",")
    counts = [int(c) for c in args.counts.split(",")]
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="usb-bench-"))
    try:
        floor_net = start_net(tmp, "floor", [])
        try:
            for mode in args.pinning.split(","):
                runner = Runner(args.build, mode == "pinned", tmp)
                print("%s (median of %d):" % (mode, args.repeat), flush=True)
                if "discovery" in what:
                    bench_discovery(runner, tmp, floor_net, counts, args.repeat, mode)
                if "update" in what:
                    bench_update(runner, tmp, floor_net, args.repeat, mode)
                if "idle" in what:
                    bench_idle(runner, tmp, args.repeat, mode)
        finally:
            floor_net.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
