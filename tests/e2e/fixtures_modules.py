"""Fixtures for tests that need simulated modules on a private network.

`module_netns` gives a pair of private network namespaces joined by a veth pair (the module
network's side and the program's side); `run_updater_netns` runs the program in the program's
namespace with a private store and a loopback update-server URL, so neither discovery
datagrams nor HTTP requests can leave the machine.
"""
import subprocess

import pytest

from fixtures_common import LOOPBACK_SERVER
from qlnet.harness import NetnsPair, netns_unavailable_reason



@pytest.fixture
def module_netns():
    reason = netns_unavailable_reason()
    if reason:
        pytest.skip(reason)
    with NetnsPair() as pair:
        yield pair


@pytest.fixture
def run_updater_netns(updater_bin, private_env):
    def run(pair, *args, timeout=60):
        """Runs the program in the program's namespace; returns (status, stdout, stderr, seconds)."""
        import time
        cmd = [updater_bin, "-i", str(private_env["store"]), "-u", LOOPBACK_SERVER] + [str(a) for a in args]
        if pair is not None:
            cmd = pair.command(pair.host_ns, cmd)
        else:
            cmd = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + cmd
        start = time.monotonic()
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=private_env["env"],
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout, done.stderr, time.monotonic() - start
    return run


def pack_version(major, minor, patch):
    if major > 2 or (major == 2 and minor >= 15):
        return 0x2F000000 | major << 16 | minor << 8 | patch
    return major << 28 | (minor & 0xF) << 24 | patch


def tcp_row(serial, address, router, model_name, version, build, ip, name):
    """One row of the device list for a TCP/IP module, as the console prints it."""
    major, minor, patch = version
    return "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s" % (
        serial, address, router, model_name, major, minor, patch, build, "[%s]" % ip, name)
