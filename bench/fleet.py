#!/usr/bin/python3
"""What updating a fleet side by side gains, over the virtual module network on TCP/IP:

  floor   `Updater -G -U --all -t TCP` with one module alone on the network: the same command,
          so the same two-second TCP/IP discovery window, then download, loader, firmware,
          reboot and verification of that one module
  fleet   `Updater -G -U --all -t TCP --jobs J` of N modules (default 16), for J = 16, 4, 1
  single  `Updater -G -U -d SERIAL -t TCP` of one module (for reference: its search ends as soon
          as the module answers, so it has no listening window)

Each run gets a fresh module network (every module on its old firmware), a fresh store and the
same local update server, all inside a private pair of network namespaces (root needed). The
floor and the fleet runs alternate in one loop; medians of --repeat rounds are reported with
the ratio fleet / floor, unpinned and with the program pinned to one core (taskset -c 1; the
simulator and server stay unpinned). The machine may be shared: repeat, and read the medians.

    bench/fleet.py [--repeat 3] [--modules 16] [--jobs 16,4,1] [--image-kib 32] [--build build]
"""
import argparse
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "sim"))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from qlnet.harness import NetnsPair, netns_unavailable_reason  # noqa: E402
from fixtures_update import UpdateRig, bird_bytes, module_config  # noqa: E402

BUILD, VERSION = 1500, "2.16.0"


def serials(n):
    return ["%08X" % (0x10000000 + 2 * i) for i in range(n)]


class PinnedRig(UpdateRig):
    """The program (only) pinned to one core."""

    def command(self, *args):
        return self.pair.command(self.pair.host_ns, ["taskset", "-c", "1", self.updater, "-u", self.url, "-i",
                                                     str(self.store), *args])


def timed_run(pair, tmp, build, pinned, image, count, args):
    """Starts `count` modules and the server, times one program run, checks every module ended
    on the new build. Returns seconds."""
    tmp.mkdir(parents=True)
    rig = (PinnedRig if pinned else UpdateRig)(pair, tmp, str(pathlib.Path(build) / "Updater"))
    try:
        config = {"modules": [module_config(serial=s, address=2 + 2 * (i % 120))
                              for i, s in enumerate(serials(count))]}
        net = rig.network(config)
        rig.server({BUILD: (VERSION, image)}, BUILD)
        start = time.monotonic()
        r = rig.run(*args, timeout=900)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            raise RuntimeError("run %s failed (%d): %s" % (args, r.returncode, r.stderr[-2000:]))
        state = net.state()["modules"]
        wrong = [s for s in serials(count) if state[s]["build"] != BUILD]
        if wrong:
            raise RuntimeError("modules not updated: %s" % wrong)
        return seconds
    finally:
        rig.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--modules", type=int, default=16)
    parser.add_argument("--jobs", default="16,4,1")
    parser.add_argument("--image-kib", type=int, default=32)
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    reason = netns_unavailable_reason()
    if reason:
        print("bench/fleet.py: %s" % reason, file=sys.stderr)
        return 2
    jobs = [int(j) for j in args.jobs.split(",")]
    image = bird_bytes(build=BUILD, version=VERSION, generic=True, firmware=[(0, args.image_kib * 1024)])
    base = pathlib.Path(tempfile.mkdtemp(prefix="bench-fleet-"))
    print("fleet of %d modules over TCP/IP, image %d KiB, %d rounds" % (args.modules, args.image_kib, args.repeat))
    try:
        with NetnsPair() as pair:
            for pinned in (False, True):
                floors, singles, fleets = [], [], {j: [] for j in jobs}
                for n in range(args.repeat):
                    tag = "%s-%d" % ("pinned" if pinned else "free", n)
                    floors.append(timed_run(pair, base / (tag + "-floor"), args.build, pinned, image, 1,
                                            ["-G", "-U", "--all", "-t", "TCP"]))
                    singles.append(timed_run(pair, base / (tag + "-single"), args.build, pinned, image, 1,
                                             ["-G", "-U", "-d", serials(1)[0], "-t", "TCP"]))
                    for j in jobs:
                        fleets[j].append(timed_run(pair, base / ("%s-j%d" % (tag, j)), args.build, pinned, image,
                                                   args.modules,
                                                   ["-G", "-U", "--all", "-t", "TCP", "--jobs", str(j)]))
                floor = statistics.median(floors)
                print("%s: one module alone (floor) %.2f s   [%s]" % (
                    "pinned (taskset -c 1)" if pinned else "unpinned", floor,
                    " ".join("%.2f" % f for f in floors)))
                print("    single -d   1 module  %.2f s   [%s]" % (
                    statistics.median(singles), " ".join("%.2f" % f for f in singles)))
                for j in jobs:
                    t = statistics.median(fleets[j])
                    print("    --jobs %-2d  %d modules %.2f s  = %.2f x floor   [%s]" % (
                        j, args.modules, t, t / floor, " ".join("%.2f" % f for f in fleets[j])))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
