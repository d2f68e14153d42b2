"""Self-tests of the module network's USB transport, through a small libusb client.

The client is the system's libusb itself, driven through ctypes in a child process that runs
under umockdev's preload library, so what is checked here is what any libusb program sees:
the descriptors, the serial-number string, claiming, bulk transfers both ways, a read that
times out, and the device going away and coming back when the module drops its link.
"""
import json
import subprocess
import sys

import pytest

from qlnet.harness import ModuleNet
from qlnet.usb import unavailable_reason

SERIAL = 0x40F5849A
MODEL = 19

CLIENT = r'''
import ctypes, json, sys
from ctypes import POINTER, byref, c_int, c_ssize_t, c_ubyte, c_uint8, c_uint16, c_void_p

class DeviceDescriptor(ctypes.Structure):
    _fields_ = [("bLength", c_uint8), ("bDescriptorType", c_uint8), ("bcdUSB", c_uint16),
                ("bDeviceClass", c_uint8), ("bDeviceSubClass", c_uint8), ("bDeviceProtocol", c_uint8),
                ("bMaxPacketSize0", c_uint8), ("idVendor", c_uint16), ("idProduct", c_uint16),
                ("bcdDevice", c_uint16), ("iManufacturer", c_uint8), ("iProduct", c_uint8),
                ("iSerialNumber", c_uint8), ("bNumConfigurations", c_uint8)]

usb = ctypes.CDLL("libusb-1.0.so.0")
usb.libusb_get_device_list.restype = c_ssize_t
usb.libusb_open_device_with_vid_pid.restype = c_void_p
context = c_void_p()
assert usb.libusb_init(byref(context)) == 0

def say(**what):
    print(json.dumps(what), flush=True)

def devices():
    found = []
    listing = POINTER(c_void_p)()
    n = usb.libusb_get_device_list(context, byref(listing))
    for i in range(n):
        d = DeviceDescriptor()
        usb.libusb_get_device_descriptor(c_void_p(listing[i]), byref(d))
        handle = c_void_p()
        serial = None
        if usb.libusb_open(c_void_p(listing[i]), byref(handle)) == 0:
            text = (c_ubyte * 64)()
            k = usb.libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, 64)
            serial = bytes(text[:k]).decode() if k > 0 else None
            usb.libusb_close(handle)
        found.append({"vendor": d.idVendor, "product": d.idProduct, "serial": serial})
    usb.libusb_free_device_list(listing, 1)
    return found

def open_claimed():
    handle = c_void_p(usb.libusb_open_device_with_vid_pid(context, 0x3A51, MODEL))
    assert handle.value
    return handle, usb.libusb_claim_interface(handle, 0)

def transfer(handle, endpoint, data=b"", length=0, timeout=1000):
    buffer = (c_ubyte * max(len(data), length, 1)).from_buffer_copy(data.ljust(max(len(data), length, 1), b"\0"))
    done = c_int()
    rc = usb.libusb_bulk_transfer(handle, endpoint, buffer, len(data) or length, byref(done), timeout)
    return rc, bytes(buffer[:done.value]).hex()

MODEL = int(sys.argv[1])
say(devices=devices())
handle, claimed = open_claimed()
query = transfer(handle, 0x02, bytes([0xAD, 0]))
say(claimed=claimed, query=query, answer=transfer(handle, 0x81, length=1024),
    quiet=transfer(handle, 0x81, length=1024, timeout=200))
sys.stdin.readline()  # the test drops the module's link here
say(after_drop=transfer(handle, 0x81, length=1024), write_after_drop=transfer(handle, 0x02, bytes([0xAD, 0]))[0])
usb.libusb_release_interface(handle, 0)
usb.libusb_close(handle)
handle, claimed = open_claimed()
transfer(handle, 0x02, bytes([0xAD, 0]))
say(reclaimed=claimed, answer=transfer(handle, 0x81, length=1024))
usb.libusb_release_interface(handle, 0)
usb.libusb_close(handle)
'''

LIBUSB_SUCCESS, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_TIMEOUT = 0, -4, -7


@pytest.fixture
def usb_net(tmp_path):
    reason = unavailable_reason()
    if reason:
        pytest.skip(reason)
    modules = [{"serial": "%08X" % SERIAL, "model": MODEL, "heartbeat_ms": 0},
               {"serial": "00C0FFEE", "model": 5, "usb": {"product_id": 0x8005, "serial_text": "COFFEE"}}]
    with ModuleNet({"modules": modules}, state_dir=tmp_path / "net", usb=True) as net:
        yield net


def test_a_libusb_program_finds_claims_and_talks_to_the_module_and_sees_it_re_enumerate(usb_net, tmp_path):
    client = tmp_path / "client.py"
    client.write_text(CLIENT)
    env = {"PATH": "/usr/bin:/bin", **usb_net.usb_environment()}
    proc = subprocess.Popen([sys.executable, str(client), str(MODEL)], env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        listed = json.loads(proc.stdout.readline())
        first = json.loads(proc.stdout.readline())
        assert usb_net.drop(SERIAL) == 1
        proc.stdin.write("\n")
        proc.stdin.flush()
        dropped = json.loads(proc.stdout.readline())
        again = json.loads(proc.stdout.readline())
        assert proc.wait(timeout=10) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert sorted(listed["devices"], key=lambda d: d["product"]) == [
        {"vendor": 0x3A51, "product": MODEL, "serial": "40F5849A"},
        {"vendor": 0x3A51, "product": 0x8005, "serial": "COFFEE"},
    ]
    # The address query goes out whole and the module's empty packet comes back; with nothing
    # more to say the next read times out (its transfer is discarded) instead of failing.
    assert first == {"claimed": LIBUSB_SUCCESS, "query": [LIBUSB_SUCCESS, "ad00"],
                     "answer": [LIBUSB_SUCCESS, "0200"], "quiet": [LIBUSB_ERROR_TIMEOUT, ""]}
    # A dropped link looks like an unplugged device; opening and claiming again starts a new session.
    assert dropped == {"after_drop": [LIBUSB_ERROR_NO_DEVICE, ""], "write_after_drop": LIBUSB_ERROR_NO_DEVICE}
    assert again == {"reclaimed": LIBUSB_SUCCESS, "answer": [LIBUSB_SUCCESS, "0200"]}
    module = usb_net.module(SERIAL)
    assert module["connections"] == 2
    assert module["address_queries"] == 2
    assert module["protocol_errors"] == []
    usb = usb_net.usb_state()["%08X" % SERIAL]
    assert (usb["claims"], usb["drops"]) == (2, 1)
