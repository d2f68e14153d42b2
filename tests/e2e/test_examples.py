"""The library's examples, built against an installed tree (scripts/check-install.sh builds
them through find_package and through pkg-config and names the folders in EXAMPLES_DIRS), run
against a module served as an emulated USB device, each in a private network namespace."""
import os
import pathlib
import subprocess
import sys

import pytest

from fixtures_update import SERIAL_TEXT

QUAD2HUB_PRO = 0x05
EXAMPLE_FOLDERS = [pathlib.Path(p) for p in os.environ.get("EXAMPLES_DIRS", "").split(":") if p]

# Starts the share example, reads the port it announces, asks the shared module for its build
# from this other process as a ZeroMQ client of the frame format (one packet wire image a frame),
# then ends the example the way a user does (a signal) and reports its exit status.
SHARE_DRIVER = r"""
import subprocess, sys, zmq
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True)
line = proc.stdout.readline().strip()
print(line)
port = int(line.split(" port ")[1].split(";")[0])
client = zmq.Context().socket(zmq.DEALER)
client.setsockopt(zmq.LINGER, 0)
client.connect("tcp://127.0.0.1:%d" % port)
client.send(bytes([2, 2, 73, 0xFF]))  # module info: build
print("answer", client.recv().hex() if client.poll(5000) else None)
proc.terminate()
print("exit", proc.wait(timeout=30))
"""

pytestmark = pytest.mark.skipif(not EXAMPLE_FOLDERS, reason="run by scripts/check-install.sh")


@pytest.fixture(params=EXAMPLE_FOLDERS or [None], ids=lambda p: p.name if p else "none")
def examples(request):
    return request.param


def run(usb_rig, *cmd, timeout=60):
    env = ["%s=%s" % kv for kv in sorted(usb_rig.net.usb_environment().items())]
    full = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh", "env"] + env + [str(c) for c in cmd]
    return subprocess.run(full, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_examples_find_open_and_share_a_module(usb_rig, examples):
    usb_rig.network({"modules": [{"serial": SERIAL_TEXT, "model": QUAD2HUB_PRO, "address": 2,
                                  "version": "2.15.3", "build": 77}]})

    r = run(usb_rig, examples / "discover")
    assert (r.returncode, r.stdout) == (0, f"{SERIAL_TEXT}  Quad2HubPro\n1 module(s) on USB\n"), r.stderr

    r = run(usb_rig, examples / "firmware_version")
    assert (r.returncode, r.stdout) == (0, f"{SERIAL_TEXT} firmware 2.15.3\n"), r.stderr
    r = run(usb_rig, examples / "firmware_version", "0BADCAFE")
    assert (r.returncode, r.stderr) == (1, "No module found on USB\n")

    r = run(usb_rig, sys.executable, "-c", SHARE_DRIVER, examples / "share", SERIAL_TEXT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith(f"Module {SERIAL_TEXT} is shared on 127.0.0.1 port ")
    assert r.stdout.splitlines()[1] == "answer 020649ff0000004d", "build 77 through the server"
    assert r.stdout.splitlines()[-1] == "exit 0"
    # firmware_version and share each opened the module over USB.
    assert usb_rig.net.usb_state()[SERIAL_TEXT]["claims"] == 2
