"""Fixtures for tests that reach simulated modules over emulated USB: the module network
serves its top-level modules as USB devices (qlnet/usb.py, umockdev), and the program runs
with umockdev's preload library, so its real libusb code enumerates, opens, claims and
transfers. The program runs in a private network namespace with only loopback, so a search
that goes on to TCP/IP sends nothing onto the machine's interfaces."""
import subprocess

import pytest

from fixtures_common import LOOPBACK_SERVER, ProgramRig
from qlnet.harness import ModuleNet, netns_unavailable_reason
from qlnet.usb import unavailable_reason as usb_emulation_unavailable


USB_HEADING = "    Device    Module   Router  Model          Firmware Version (Build)    Device Name"


def usb_row(serial, address, router, model_name, version, build, name):
    """One row of the device list for a USB module, as the console prints it."""
    major, minor, patch = version
    return "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s" % (
        serial, address, router, model_name, major, minor, patch, build, name)


def usb_error_row(serial, error):
    return "    %08X  [Error (%d): Is someone else connected to this device?]" % (serial, error)


class UsbRig(ProgramRig):
    """`network(config)` starts the modules as USB devices; `run(...)` runs the program with
    its store and HOME in tmp_path, seeing only the emulated USB devices."""

    def network(self, config):
        self.net = ModuleNet(config, state_dir=self.tmp / "qlnet", usb=True).start()
        return self.net

    def run(self, *args, timeout=90, file_override=True, env=None):
        """file_override False runs the program without the capabilities that let root open a
        file regardless of its mode, so device nodes' permission bits apply to it."""
        preload = ["%s=%s" % kv for kv in sorted(dict(self.net.usb_environment(), **(env or {})).items())]
        limit = [] if file_override else ["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
        cmd = (["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + limit + ["env",
                "HOME=%s" % self.home] + preload +
               [self.updater, "-i", str(self.store), "-u", LOOPBACK_SERVER] + [str(a) for a in args])
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def close(self):
        if self.net is not None:
            self.net.cleanup()


@pytest.fixture
def usb_rig(tmp_path, updater_bin):
    reason = netns_unavailable_reason() or usb_emulation_unavailable()
    if reason:
        pytest.skip(reason)
    rig = UsbRig(tmp_path, updater_bin)
    try:
        yield rig
    finally:
        rig.close()
