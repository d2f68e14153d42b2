"""Fixtures for recovery (-U -t RECOVER) and the chip fingerprint (-N): the simulated ROM
loaders on pseudo-terminals and a local update server that knows the simulated chip.

The server maps the LPC chip's fingerprint to RECOVERED_SERIAL and build LPC_BUILD, serves
two recovery builds scrambled for that chip (LPC_BUILD and LPC_OTHER_BUILD) and, as its
current build, the default i.MX recovery image IMX_BUILD, whose LOADER blocks are the live
loader.

`hid_rig` shows the i.MX ROM as its USB HID device (sdp_hid.py, umockdev) and runs the program
with umockdev's preload library in a private network namespace, so its real hidapi code finds
the ROM and exchanges reports with it. `rom_with_live_loader` adds the module network's USB
transport to the same emulated bus, where the live loader enumerates once the ROM has jumped."""
import subprocess
import threading

import pytest

import birdmaker
from fixtures_common import LOOPBACK_SERVER
from isp_rom import DEFAULT_UID, IspRom
from qlnet.harness import netns_unavailable_reason
from qlnet.usb import unavailable_reason as usb_emulation_unavailable
from sdp_rom import SdpRom
from update_server import UpdateServer

RECOVERED_SERIAL = "40F5849A"
PLACEHOLDER = "BFEEFAEB"
LPC_BUILD = 555
LPC_OTHER_BUILD = 556
IMX_BUILD = 777
FIRMWARE_ID = "QX-REC"
# Block 2's last piece is padded up to a 4096-byte copy that reaches into block 3.
LPC_FIRMWARE = [(0x00000, 5000), (0x10000, 10000), (0x12800, 1000)]
IMX_LOADERS = [(0x20000000, 2500), (0x20200000, 700)]
FINGERPRINT_TEXT = "[ %08X %08X %08X %08X ]" % DEFAULT_UID


def lpc_bird(build, **changes):
    spec = birdmaker.BirdSpec(build=build, version="2.15.3", serial=int(RECOVERED_SERIAL, 16), firmware=LPC_FIRMWARE,
                              loaders=[], scramble_key=DEFAULT_UID, seed=build)
    for name, value in changes.items():
        setattr(spec, name, value)
    return birdmaker.build_bird(spec)


def imx_bird(loader_start=None):
    spec = birdmaker.BirdSpec(build=IMX_BUILD, version="2.15.3", serial=int(PLACEHOLDER, 16), loaders=IMX_LOADERS,
                              loader_start=loader_start, seed=IMX_BUILD)
    return birdmaker.build_bird(spec)


class RecoveryRig:
    def __init__(self, tmp_path, updater_bin, env, store):
        self.tmp_path = tmp_path
        self.updater_bin = updater_bin
        self.env = env
        self.store = store
        self.server = UpdateServer(tmp_path / "server")
        self.server.index.update({"current": IMX_BUILD, "firmware": FIRMWARE_ID})
        self.images = {}
        for build in (LPC_BUILD, LPC_OTHER_BUILD):
            data, self.images[build] = lpc_bird(build)
            self.server.add_build(build, "2.15.3", data)
        self.serve_imx_image()
        self.server.index["fingerprints"]["%08X %08X %08X %08X" % DEFAULT_UID] = {
            "serial": RECOVERED_SERIAL, "build": LPC_BUILD}
        self.server.start()
        self.roms = []

    def serve_imx_image(self, loader_start=None):
        data, self.imx_images = imx_bird(loader_start)
        self.server.add_build(IMX_BUILD, "2.15.3", data)

    def isp(self, pace=None, **faults):
        rom = IspRom(faults=faults, pace=pace).start()
        self.roms.append(rom)
        return rom

    def sdp(self, **faults):
        rom = SdpRom(faults=faults).start()
        self.roms.append(rom)
        return rom

    def command(self, *args):
        return [self.updater_bin, "-u", self.server.url, "-i", str(self.store), *args]

    def run(self, *args, timeout=60, env=None):
        return subprocess.run(self.command(*args), env=dict(self.env, **(env or {})), capture_output=True, text=True,
                              timeout=timeout)

    def popen(self, *args):
        return subprocess.Popen(self.command(*args), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def folder(self, serial):
        return self.store / "updater" / serial

    def close(self):
        for rom in self.roms:
            rom.stop()
        self.server.stop()


@pytest.fixture
def recovery_rig(tmp_path, updater_bin, private_env):
    rig = RecoveryRig(tmp_path, updater_bin, private_env["env"], private_env["store"])
    yield rig
    rig.close()




class HidRig:
    def __init__(self, tmp_path, updater_bin, env, store):
        self.tmp_path = tmp_path
        self.updater_bin = updater_bin
        self.env = env
        self.store = store
        self.roms = []
        self.bridges = []
        self.timers = []

    def rom(self, security_report_size=5, testbed=None, on_jump=None, **faults):
        from sdp_hid import SdpHidRom
        rom = SdpHidRom(faults=faults, security_report_size=security_report_size, testbed=testbed, on_jump=on_jump)
        self.roms.append(rom)
        return rom

    def rom_with_live_loader(self, module, delay=0, **faults):
        """The ROM and, on the same emulated bus, the module network's USB transport serving
        `module` (a module configuration) once the ROM has jumped, or `delay` seconds later:
        the live loader enumerating. Returns the ROM and the module network core."""
        from qlnet.core import Network
        from qlnet.usb import UsbBridge
        network = Network({"modules": [dict(module, usb=dict(module.get("usb", {}), present=False))]},
                          state_dir=str(self.tmp_path))
        bridge = UsbBridge(network)
        self.bridges.append(bridge)
        plug = threading.Timer(delay, bridge.plug, (module["serial"],))
        self.timers.append(plug)
        rom = self.rom(testbed=bridge.testbed, on_jump=lambda address: plug.start(), **faults)
        rom.bridge = bridge
        return rom, network

    def command(self, rom, *args):
        preload = ["%s=%s" % kv for kv in sorted(rom.environment().items())]
        return (["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", "env"] + preload +
                [self.updater_bin, "-u", LOOPBACK_SERVER, "-i", str(self.store)] + [str(a) for a in args])

    def run(self, rom, *args, timeout=30):
        return subprocess.run(self.command(rom, *args), env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def popen(self, rom, *args):
        return subprocess.Popen(self.command(rom, *args), env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)

    def close(self):
        for timer in self.timers:
            timer.cancel()
        for bridge in self.bridges:
            bridge.close()
        for rom in self.roms:
            rom.close()


@pytest.fixture
def hid_rig(tmp_path, updater_bin, private_env):
    reason = netns_unavailable_reason() or usb_emulation_unavailable()
    if reason:
        pytest.skip(reason)
    rig = HidRig(tmp_path, updater_bin, private_env["env"], private_env["store"])
    try:
        yield rig
    finally:
        rig.close()
