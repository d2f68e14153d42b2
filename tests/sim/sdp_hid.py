#!/usr/bin/env python3
"""The simulated i.MX RT1050 ROM boot loader (sdp_rom.SdpCore) as the USB HID device the ROM
shows on the bus, so a program's real hidapi code (hidraw backend) finds it, opens it and
exchanges reports with it.

The emulation uses umockdev, as qlnet/usb.py does for usbfs: a testbed folder holds the sysfs
entries and the device node, and a program run with `LD_PRELOAD=libumockdev-preload.so.0` and
`UMOCKDEV_DIR=<testbed folder>` sees them instead of the machine's devices. Its read(), write()
and ioctl() calls on /dev/hidraw0 arrive here (on umockdev's worker thread) and are answered
as the kernel's hidraw driver would pass them through:

- sysfs: a usb_device (idVendor 1fc9, idProduct 0130, manufacturer, product), its interface 0,
  the hid device (uevent HID_ID=0003:00001FC9:00000130, HID_NAME, HID_UNIQ, report_descriptor)
  and the hidraw node under it, with the `device` link hidapi follows to the hid device when it
  filters by vendor and product;
- ioctls: HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWINFO, HIDIOCGRAWNAME, HIDIOCGRAWPHYS,
  HIDIOCGRAWUNIQ; anything else fails with ENOTTY;
- write(): one output report, report ID first: 1 carries a 16-byte command, 2 image data;
- read(): the oldest pending input report (3: ID and the security-mode word, 4: ID and 64
  bytes starting with the value), cut to the reader's buffer; EAGAIN when none is pending.
  `security_report_size=65` sends report 3 padded to the size of report 4, as a ROM does whose
  descriptor gives every input report 64 bytes.
  The emulated node always polls readable, so a read with a time-out ends at once with no
  report where the real device would wait out the time-out: the same answer, sooner.
- after the jump the ROM has left the bus: once its last report is read, reads and writes
  fail with ENODEV.

`reports` records (report ID, length) of every output report, for the tests.
`testbed` puts the ROM into an existing umockdev testbed (e.g. the module network's USB
bridge's), and `on_jump(address)` runs when the ROM starts the loader.

Run as a command it prints the testbed folder on the first line and serves until interrupted:
    sdp_hid.py [--fault NAME]...
"""
import argparse
import collections
import errno
import os
import shutil
import signal
import struct
import sys
import threading
import traceback

from qlnet.usb import PRELOAD_LIBRARY, UMockdev, unavailable_reason
from sdp_rom import DEFAULT_FUSES, SdpCore

VENDOR_ID = 0x1FC9
PRODUCT_ID = 0x0130
MANUFACTURER = "i.MX"
PRODUCT = "RT1050 boot ROM"
DEVNODE = "/dev/hidraw0"
HIDRAW_MAJOR = 247
BUS_USB = 3

REPORT_COMMAND, REPORT_DATA, REPORT_SECURITY, REPORT_STATUS = 1, 2, 3, 4
STATUS_REPORT_SIZE = 65  # ID and 64 bytes
COMMAND_SIZE = 16
MAX_DATA = 1024


def _item_report(report_id, count, kind):
    """A vendor-defined report of `count` bytes; kind 0x91 output, 0x81 input."""
    size = bytes((0x95, count)) if count < 256 else bytes((0x96, count & 0xFF, count >> 8))
    return bytes((0x85, report_id, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08)) + size + bytes((kind, 0x02))


REPORT_DESCRIPTOR = (bytes((0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01)) +
                     _item_report(REPORT_COMMAND, COMMAND_SIZE, 0x91) +
                     _item_report(REPORT_DATA, MAX_DATA, 0x91) +
                     _item_report(REPORT_SECURITY, 4, 0x81) +
                     _item_report(REPORT_STATUS, STATUS_REPORT_SIZE - 1, 0x81) + bytes((0xC0,)))


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("H") << 8) | nr


_READ = 2
HIDIOCGRDESCSIZE = _ioc(_READ, 0x01, 4)
HIDIOCGRDESC = _ioc(_READ, 0x02, 4 + 4096)
HIDIOCGRAWINFO = _ioc(_READ, 0x03, 8)
# Variable-length requests: the buffer's length is in the request's size field.
HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ = 0x04, 0x05, 0x08


class SdpHidRom(SdpCore):
    """The ROM's protocol behind an emulated hidraw node."""

    def __init__(self, fuses=DEFAULT_FUSES, faults=None, security_report_size=5, testbed=None, on_jump=None):
        reason = unavailable_reason()
        if reason:
            raise RuntimeError(reason)
        SdpCore.__init__(self, fuses, faults)
        self._lock = threading.RLock()
        self.events = []
        self.reports = []  # (report ID, length) of every output report
        self.pending = collections.deque()  # input reports for the host
        self.security_report_size = security_report_size
        # A shared testbed puts the ROM on one emulated bus with other devices; on_jump(address)
        # runs when the ROM starts the loader, e.g. to let the live loader enumerate.
        self.testbed = testbed or UMockdev.Testbed.new()
        self.on_jump = on_jump
        self._add_device()

    # ---- SdpCore's transport

    def event(self, *what):
        with self._lock:
            self.events.append(what)
        if what[0] == "jump" and self.on_jump is not None:
            self.on_jump(what[1])

    def send_words(self, words):
        self.pending.append(struct.pack("<BI", REPORT_SECURITY, words[0]).ljust(self.security_report_size, b"\0"))
        if len(words) > 1:
            self.pending.append(struct.pack("<BI", REPORT_STATUS, words[1]).ljust(STATUS_REPORT_SIZE, b"\0"))

    # ---- testbed

    @property
    def root_dir(self):
        return self.testbed.get_root_dir()

    def environment(self):
        """What a program needs in its environment to see the ROM."""
        return {"UMOCKDEV_DIR": self.root_dir, "LD_PRELOAD": PRELOAD_LIBRARY}

    def _add_device(self):
        tb = self.testbed
        # Nested names instead of parent paths: umockdev checks a parent path on the real /sys.
        usb = "usb1/1-1"
        tb.add_device("usb", usb, None,
                      ["idVendor", "%04x" % VENDOR_ID, "idProduct", "%04x" % PRODUCT_ID, "bcdDevice", "0001",
                       "manufacturer", MANUFACTURER, "product", PRODUCT, "busnum", "1", "devnum", "2",
                       "speed", "12"],
                      ["DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "002",
                       "PRODUCT", "%x/%x/1" % (VENDOR_ID, PRODUCT_ID)])
        interface = usb + "/1-1:1.0"
        tb.add_device("usb", interface, None, ["bInterfaceNumber", "00", "bInterfaceClass", "03"],
                      ["DEVTYPE", "usb_interface", "INTERFACE", "3/0/0"])
        hid = interface + "/0003:%04X:%04X.0001" % (VENDOR_ID, PRODUCT_ID)
        hid_path = tb.add_device("hid", hid, None, [],
                                 ["HID_ID", "0003:%08X:%08X" % (VENDOR_ID, PRODUCT_ID),
                                  "HID_NAME", "%s %s" % (MANUFACTURER, PRODUCT), "HID_UNIQ", "",
                                  "HID_PHYS", "usb-0000:00:14.0-1/input0"])
        tb.set_attribute_binary(hid_path, "report_descriptor", REPORT_DESCRIPTOR)
        raw_path = tb.add_device("hidraw", hid + "/hidraw/hidraw0", None, ["dev", "%d:0" % HIDRAW_MAJOR],
                                 ["DEVNAME", DEVNODE, "MAJOR", str(HIDRAW_MAJOR), "MINOR", "0"])
        # The link the kernel has from a hidraw node to its hid device.
        os.symlink("../..", os.path.join(self.root_dir, raw_path.lstrip("/"), "device"))
        # umockdev routes the program's open() of the node to the handler.
        node = os.path.join(self.root_dir, DEVNODE.lstrip("/"))
        os.makedirs(os.path.dirname(node), exist_ok=True)
        if os.path.lexists(node):
            os.unlink(node)
        open(node, "wb").close()
        self.handler = UMockdev.IoctlBase()
        self.handler.connect("handle-ioctl", self._guarded(self._ioctl))
        self.handler.connect("handle-write", self._guarded(self._write))
        self.handler.connect("handle-read", self._guarded(self._read))
        tb.attach_ioctl(DEVNODE, self.handler)

    def close(self):
        shutil.rmtree(self.root_dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the node

    def _guarded(self, method):
        def handle(handler, client):
            with self._lock:
                try:
                    method(client)
                except Exception as e:  # a fault here must show in the events, not hang the program
                    traceback.print_exc()
                    self.event("bridge_fault", repr(e))
                    client.complete(-1, errno.EIO)
            return True
        return handle

    def _gone(self):
        return self.jumped is not None and not self.pending

    def _ioctl(self, client):
        request = client.get_request()
        arg = client.get_arg()
        nr, size = request & 0xFF, (request >> 16) & 0x3FFF
        if (request >> 8) & 0xFF != ord("H") or request >> 30 != _READ:
            client.complete(-1, errno.ENOTTY)
        elif request == HIDIOCGRDESCSIZE:
            arg.resolve(0, 4).update(0, struct.pack("<I", len(REPORT_DESCRIPTOR)))
            client.complete(0, 0)
        elif request == HIDIOCGRDESC:
            block = arg.resolve(0, 4 + 4096)
            wanted = struct.unpack_from("<I", bytes(block.retrieve()))[0]
            block.update(4, REPORT_DESCRIPTOR[:wanted])
            client.complete(0, 0)
        elif request == HIDIOCGRAWINFO:
            arg.resolve(0, 8).update(0, struct.pack("<Ihh", BUS_USB, VENDOR_ID, PRODUCT_ID))
            client.complete(0, 0)
        elif nr in (HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ) and size > 0:
            text = {HIDIOCGRAWNAME: "%s %s" % (MANUFACTURER, PRODUCT), HIDIOCGRAWPHYS: "usb-0000:00:14.0-1/input0",
                    HIDIOCGRAWUNIQ: ""}[nr].encode()[:size - 1] + b"\0"
            arg.resolve(0, size).update(0, text)
            client.complete(len(text), 0)
        else:
            client.complete(-1, errno.ENOTTY)

    def _write(self, client):
        if self._gone():
            client.complete(-1, errno.ENODEV)
            return
        report = bytes(client.get_arg().retrieve())
        if not report:
            client.complete(-1, errno.EINVAL)
            return
        self.reports.append((report[0], len(report)))
        if not self.listening():
            pass
        elif report[0] == REPORT_COMMAND and len(report) > COMMAND_SIZE and self.write is None:
            self.command(report[1:1 + COMMAND_SIZE])
        elif report[0] == REPORT_DATA and self.write is not None and len(report) <= 1 + MAX_DATA:
            self.take_data(report[1:])
        else:
            self.event("unexpected_report", report[0], len(report))
        client.complete(len(report), 0)

    def _read(self, client):
        if self._gone():
            client.complete(-1, errno.ENODEV)
            return
        if not self.pending:
            client.complete(-1, errno.EAGAIN)
            return
        arg = client.get_arg()
        report = self.pending.popleft()[:len(bytes(arg.retrieve()))]
        arg.update(0, report)
        client.complete(len(report), 0)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fault", action="append", default=[])
    args = parser.parse_args(argv)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    with SdpHidRom(faults={f: True for f in args.fault}) as rom:
        print(rom.root_dir, flush=True)
        signal.sigwait({signal.SIGINT, signal.SIGTERM})
    return 0


if __name__ == "__main__":
    sys.exit(main())
