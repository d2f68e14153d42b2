"""A device of the family that is there but that this user may not open: the program keeps every
documented text and exit status, and adds one line on standard error naming the device and the
remedy. The program runs as the unprivileged user nobody (under umockdev's preload for USB and
HID), first without the right to open the device's node, then with it, when the same run finds
the device and says nothing about permissions."""
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile

import pytest

from fixtures_common import LOOPBACK_SERVER
from fixtures_recovery import FINGERPRINT_TEXT, RECOVERED_SERIAL, imx_bird
from fixtures_update import bird_bytes
from fixtures_usb import usb_row

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
QUAD2HUB_PRO = 0x05
SERIAL = "40F5849A"
RULES_REMEDY = ("install the udev rules (60-quadrelle.rules, see \"Permissions\" in the README or man "
                "quadrelle-updater), then unplug the device and plug it in again; without a local login, "
                "join the plugdev group.")
GROUP_REMEDY = "join the dialout group (sudo adduser $USER dialout) and log in again."


def hint(device, remedy=RULES_REMEDY):
    return f"Permission denied: this user may not open {device}: {remedy}"


def hints(stderr):
    return [line for line in stderr.splitlines() if line.startswith("Permission denied")]


@pytest.fixture
def nobody_dir():
    """A folder nobody may write, for its HOME and the store."""
    path = tempfile.mkdtemp(prefix="updater-nobody-")
    os.chmod(path, 0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def open_testbed_to_nobody(root):
    """What a user sees of a real machine: sysfs readable, and umockdev's sockets (uevents,
    ioctls) usable. The device nodes keep their modes: root's, readable only."""
    os.chmod(root, 0o777)  # the preload makes its uevent sockets here
    for folder, _, files in os.walk(root):
        if folder != root:
            os.chmod(folder, 0o755)
        for name in files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISSOCK(mode):
                os.chmod(path, 0o777)
            elif stat.S_ISREG(mode):
                os.chmod(path, stat.S_IMODE(mode) | 0o444)


def nobody_command(home, command, environment=None):
    """command as nobody, with HOME and the environment given, in a network namespace of its own."""
    env = ["HOME=%s" % home] + ["%s=%s" % kv for kv in sorted((environment or {}).items())]
    return (["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + NOBODY + ["env"] + env +
            [str(c) for c in command])


def run_as_nobody(home, command, environment=None, timeout=90):
    return subprocess.run(nobody_command(home, command, environment), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def updater(updater_bin, store, *args):
    return [updater_bin, "-u", LOOPBACK_SERVER, "-i", store, *args]


def test_module_on_usb_that_this_user_may_not_open(usb_rig, nobody_dir):
    net = usb_rig.network({"modules": [
        {"serial": SERIAL, "model": QUAD2HUB_PRO, "address": 2, "version": "2.11.5", "build": 4321, "name": "Bench"},
        {"serial": "1A2B3C4D", "model": QUAD2HUB_PRO, "address": 4}]})
    environment = net.usb_environment()
    root = environment["UMOCKDEV_DIR"]
    open_testbed_to_nobody(root)
    usb = net.usb_state()
    node = usb[SERIAL]["devnode"]

    def run(*args):
        return run_as_nobody(nobody_dir, updater(usb_rig.updater, nobody_dir, *args), environment)

    listed = run("-D")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.splitlines()[-2:] == ["Discovered Devices: (USB)", "    No devices found."]
    # Said once, for two devices refused: the first is named, the other counted.
    said = hints(listed.stderr)
    assert len(said) == 1 and said[0].startswith("Permission denied: this user may not open the USB device ")
    assert "(3a51:0005) (and 1 other device)" in said[0] and said[0].endswith(RULES_REMEDY)

    firmware = pathlib.Path(nobody_dir) / "firmware.bird"
    firmware.write_bytes(bird_bytes(model=QUAD2HUB_PRO, model_name="Quad2HubPro"))
    updated = run("-U", "-d", SERIAL, "-f", firmware)
    assert updated.returncode == 1
    # Finding the module means reading each device's serial number: both were refused.
    assert updated.stderr.splitlines()[:-1] == [f"Failed to connect to module [{SERIAL}]"]
    assert hints(updated.stderr) in ([hint(f"the USB device {n} (3a51:0005) (and 1 other device)")]
                                     for n in (node, usb["1A2B3C4D"]["devnode"]))

    # Commands that touch no device say nothing about devices.
    local = run("-L", "-d", SERIAL)
    assert hints(local.stderr) == []

    # The rule's effect: the node becomes the user's to open. The same run now finds the module.
    os.chmod(os.path.join(root, node.lstrip("/")), 0o666)
    listed = run("-D")
    assert listed.returncode == 0, listed.stderr
    assert usb_row(0x40F5849A, 2, 0, "Quad2HubPro", (2, 11, 5), 4321, "Bench") in listed.stdout.splitlines()
    assert hints(listed.stderr) == [hint("the USB device %s (3a51:0005)" % usb["1A2B3C4D"]["devnode"])]


def test_kernel_driver_node_that_this_user_may_not_open(usb_rig, nobody_dir):
    net = usb_rig.network({"modules": [{"serial": SERIAL, "model": QUAD2HUB_PRO, "address": 2}]})
    environment = net.usb_environment()
    root = environment["UMOCKDEV_DIR"]
    open_testbed_to_nobody(root)
    usbfs = os.path.join(root, net.usb_state()[SERIAL]["devnode"].lstrip("/"))
    os.chmod(usbfs, 0o666)
    # The driver's node is there (so it is used instead of libusb), but root's alone.
    node = os.path.join(root, "dev", "quadrelle." + SERIAL)
    with open(node, "wb"):
        pass
    os.chmod(node, 0o600)

    r = run_as_nobody(nobody_dir, updater(usb_rig.updater, nobody_dir, "-D"), environment)
    assert r.returncode == 0, r.stderr
    assert hints(r.stderr) == [hint(f"the module's node /dev/quadrelle.{SERIAL}")]


def test_imx_rom_on_usb_hid_that_this_user_may_not_open(hid_rig, nobody_dir):
    rom = hid_rig.rom()
    environment = rom.environment()
    root = environment["UMOCKDEV_DIR"]
    open_testbed_to_nobody(root)
    firmware = pathlib.Path(nobody_dir) / "imx.bird"
    firmware.write_bytes(imx_bird(0x20000800)[0])
    command = updater(hid_rig.updater_bin, nobody_dir, "-U", "-t", "RECOVER", "-s", "USB", "-f", firmware,
                      "-d", RECOVERED_SERIAL)

    refused = run_as_nobody(nobody_dir, command, environment, timeout=60)
    assert refused.returncode == 1
    assert "No i.MX ROM loader found on USB (1FC9:0130)" in refused.stderr.splitlines()
    assert hints(refused.stderr) == [hint("the i.MX boot ROM's HID device /dev/hidraw0 (1fc9:0130)")]
    assert rom.reports == []

    # With access the same run writes the live loader into the ROM and starts it.
    os.chmod(os.path.join(root, "dev", "hidraw0"), 0o666)
    proc = subprocess.Popen(nobody_command(nobody_dir, command, environment), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        assert rom.jump_event.wait(30)
    finally:
        proc.kill()
        proc.communicate()
    assert rom.jumped == 0x20000800


def test_serial_port_that_this_user_may_not_open(recovery_rig, nobody_dir):
    rom = recovery_rig.isp()
    port = rom.slave_path
    os.chmod(port, 0o600)

    def run():
        return run_as_nobody(nobody_dir, updater(recovery_rig.updater_bin, nobody_dir, "-N", "-s", port),
                             timeout=60)

    refused = run()
    assert refused.returncode == 1
    assert "Got no response from chip" in refused.stderr.splitlines()
    assert hints(refused.stderr) == [hint(f"the serial port {port}", GROUP_REMEDY)]
    assert rom.commands == []

    os.chmod(port, 0o666)  # as membership of the port's group would allow
    read = run()
    assert read.returncode == 0, read.stderr
    assert FINGERPRINT_TEXT in read.stdout.splitlines()
    assert hints(read.stderr) == []
