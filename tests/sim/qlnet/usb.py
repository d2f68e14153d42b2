"""USB transport of the module network: each top-level module appears as an emulated USB
device, so a program's real libusb code reaches the modules through usbfs ioctls.

The emulation uses umockdev (Python GObject bindings, `gi.repository.UMockdev`): a testbed
folder holds the devices' sysfs entries and device nodes, and a program run with
`LD_PRELOAD=libumockdev-preload.so.0` and `UMOCKDEV_DIR=<testbed folder>` sees them instead of
the machine's real USB buses. Its usbfs ioctls on a node arrive here, on umockdev's worker
thread, and are answered as a device would answer them:

- control transfers: the standard GET_DESCRIPTOR requests (device, configuration, strings:
  1 maker, 2 product, 3 serial number as eight upper-case hex digits); other requests succeed
  with no data;
- the vendor interface (class FF, subclass 88, protocol 10) with one bulk OUT endpoint (02)
  and one bulk IN endpoint (81), 512-byte packets; CLAIMINTERFACE opens a `core.Session` for
  the module, RELEASEINTERFACE ends it;
- bulk OUT transfers feed the session; bulk IN transfers complete as soon as the module has
  bytes for the host (at most the transfer's length);
- when the module drops its link (reboot, fault), the claimed connection behaves like an
  unplugged device: waiting transfers end with ESHUTDOWN and every later request of that
  connection with ENODEV. The device stays listed, so the next open and claim start a new
  session, as after a re-enumeration.

The usbfs file descriptor that umockdev gives the program is a socket and so always
"writable": libusb's poll for finished transfers therefore never blocks. A reap that finds
nothing is not answered at once but parked for up to `reap_wait_ms` and answered early when a
transfer finishes (on any handle: libusb reaps its handles in turn), which keeps libusb's event
loop from spinning while it waits for data.

Everything touching the protocol core runs under `lock` (shared with the TCP server's loop).
"""
import collections
import errno
import os
import shutil
import struct
import threading
import time
import traceback

try:
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import GLib, UMockdev
    IMPORT_ERROR = None
except (ImportError, ValueError) as e:  # no bindings or no typelib on this machine
    GLib = UMockdev = None
    IMPORT_ERROR = "umockdev Python bindings unavailable: %s" % e

VENDOR_ID = 0x3A51
INTERFACE_CLASS, INTERFACE_SUBCLASS, INTERFACE_PROTOCOL = 0xFF, 0x88, 0x10
EP_OUT, EP_IN = 0x02, 0x81
MAX_PACKET = 512
PRELOAD_LIBRARY = "libumockdev-preload.so.0"
MANUFACTURER = "Quadrelle"

USB_MAJOR = 189


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("U") << 8) | nr


_NONE, _W, _R = 0, 1, 2
URB_SIZE = 56
USBDEVFS_CONTROL = _ioc(_R | _W, 0, 24)
USBDEVFS_BULK = _ioc(_R | _W, 2, 24)
USBDEVFS_SETINTERFACE = _ioc(_R, 4, 8)
USBDEVFS_SETCONFIGURATION = _ioc(_R, 5, 4)
USBDEVFS_GETDRIVER = _ioc(_W, 8, 260)
USBDEVFS_SUBMITURB = _ioc(_R, 10, URB_SIZE)
USBDEVFS_DISCARDURB = _ioc(_NONE, 11, 0)
USBDEVFS_REAPURB = _ioc(_W, 12, 8)
USBDEVFS_REAPURBNDELAY = _ioc(_W, 13, 8)
USBDEVFS_CLAIMINTERFACE = _ioc(_R, 15, 4)
USBDEVFS_RELEASEINTERFACE = _ioc(_R, 16, 4)
USBDEVFS_IOCTL = _ioc(_R | _W, 18, 16)
USBDEVFS_RESET = _ioc(_NONE, 20, 0)
USBDEVFS_CLEAR_HALT = _ioc(_R, 21, 4)
USBDEVFS_DISCONNECT = _ioc(_NONE, 22, 0)
USBDEVFS_CONNECT = _ioc(_NONE, 23, 0)
USBDEVFS_GET_CAPABILITIES = _ioc(_R, 26, 4)
USBDEVFS_DISCONNECT_CLAIM = _ioc(_R, 27, 264)
USBDEVFS_GET_SPEED = _ioc(_NONE, 31, 0)

URB_TYPE_CONTROL, URB_TYPE_BULK = 2, 3
USB_SPEED_HIGH = 3


def unavailable_reason():
    """Why USB modules cannot be emulated here, or None."""
    if IMPORT_ERROR:
        return IMPORT_ERROR
    for folder in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/lib"):
        if os.path.exists(os.path.join(folder, PRELOAD_LIBRARY)):
            return None
    return "%s not installed (package umockdev)" % PRELOAD_LIBRARY


def string_descriptor(text):
    data = text.encode("utf-16-le")
    return bytes((2 + len(data), 3)) + data


def device_descriptor(product_id):
    return struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, VENDOR_ID, product_id, 0x0100,
                       1, 2, 3, 1)


def configuration_descriptor():
    interface = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, INTERFACE_CLASS, INTERFACE_SUBCLASS,
                            INTERFACE_PROTOCOL, 0)
    endpoints = (struct.pack("<BBBBHB", 7, 5, EP_IN, 2, MAX_PACKET, 0) +
                 struct.pack("<BBBBHB", 7, 5, EP_OUT, 2, MAX_PACKET, 0))
    total = 9 + len(interface) + len(endpoints)
    return struct.pack("<BBHBBBBB", 9, 2, total, 1, 1, 0, 0x80, 50) + interface + endpoints


def _raw(data):
    return bytes(data.retrieve())


class Urb:
    """One submitted usbfs request block: its memory in the program and its data buffer."""

    def __init__(self, data):
        self.data = data
        head = _raw(data)
        self.type, self.endpoint = head[0], head[1]
        self.length = struct.unpack_from("<i", head, 24)[0]
        self.buffer = data.resolve(16, self.length) if self.length > 0 else None
        self.address = data.client_addr

    def payload(self):
        return _raw(self.buffer) if self.buffer is not None else b""

    def finish(self, status=0, data=None, actual=None):
        if data:
            self.buffer.update(0, data)
        if actual is None:
            actual = len(data) if data else 0
        self.data.update(4, struct.pack("<i", status))
        self.data.update(28, struct.pack("<i", actual))


class Connection:
    """One open of a device node (one program's handle), with the transfers it has in flight."""

    def __init__(self, device, client):
        self.device = device
        self.client = client
        self.finished = collections.deque()   # transfers ready to be reaped
        self.waiting_in = collections.deque()  # bulk IN transfers without data yet
        self.parked = None                     # (client, arg, source) of a reap waiting for a transfer
        self.session = None
        self.to_host = bytearray()
        self.dropping = False                  # the module dropped the link; deliver the rest, then go
        self.gone = False                      # like an unplugged device from now on

    def idle(self):
        return (self.session is None and not self.gone and not self.finished and not self.waiting_in
                and self.parked is None)

    # --------------------------------------------------------------- session
    def claim(self):
        bridge = self.device.bridge
        self.session = bridge.network.open_session(self.device.module.serial, self._send, self._drop)
        self.device.stats["claims"] += 1
        bridge.arm_timer()

    def release(self):
        if self.session is not None and not self.session.dropped:
            self.session.dropped = True
            self.device.module.event("host_closed")
        self.session = None

    def _send(self, data):
        self.to_host += data
        self.device.bridge.kick()

    def _drop(self, flush, reset):
        if not flush:
            self.to_host.clear()
        self.dropping = True
        self.device.stats["drops"] += 1
        self.device.bridge.kick()

    # ------------------------------------------------------------- transfers
    def pump(self):
        """Hands the module's bytes to waiting IN transfers; ends the link once drained."""
        while self.waiting_in and self.to_host:
            urb = self.waiting_in.popleft()
            chunk = bytes(self.to_host[:urb.length])
            del self.to_host[:len(chunk)]
            urb.finish(0, chunk)
            self.device.stats["in_bytes"] += len(chunk)
            self.finished.append(urb)
        if self.dropping and not self.to_host and not self.gone:
            self.gone = True
            self.release()
            while self.waiting_in:
                urb = self.waiting_in.popleft()
                urb.finish(-errno.ESHUTDOWN)
                self.finished.append(urb)
        self.answer_parked()

    def answer_parked(self):
        if self.finished:
            # Real usbfs wakes the program's poll for this handle alone; here every handle looks
            # ready, so the reaps parked on the others are answered now, letting libusb's event
            # loop move on to this one.
            self.device.bridge.release_parked(self)
        if self.parked is None:
            return
        client, arg, source, _ = self.parked
        if self.finished:
            self.parked = None
            source.destroy()
            self.reap_into(client, arg)
        elif self.gone:
            self.parked = None
            source.destroy()
            client.complete(-1, errno.ENODEV)

    def reap_into(self, client, arg):
        urb = self.finished.popleft()
        arg.resolve(0, 8).set_ptr(0, urb.data)
        client.complete(0, 0)

    def submit(self, urb):
        stats = self.device.stats
        if urb.type == URB_TYPE_CONTROL:
            self._control(urb)
            self.finished.append(urb)
        elif urb.type == URB_TYPE_BULK and urb.endpoint == EP_OUT:
            data = urb.payload()
            urb.finish(0, actual=len(data))
            self.finished.append(urb)
            stats["out_transfers"] += 1
            stats["out_sizes"][len(data)] = stats["out_sizes"].get(len(data), 0) + 1
            if self.session is None:
                self.device.module.protocol_error("bulk OUT on an unclaimed interface")
            elif not self.session.dropped:
                self.session.feed(data)
        elif urb.type == URB_TYPE_BULK and urb.endpoint == EP_IN:
            stats["in_transfers"] += 1
            self.waiting_in.append(urb)
        else:
            urb.finish(-errno.EPIPE)
            self.finished.append(urb)
        self.pump()

    def _control(self, urb):
        setup = urb.payload()[:8]
        request_type, request, value, index, length = struct.unpack("<BBHHH", setup)
        if request_type == 0x80 and request == 6:  # GET_DESCRIPTOR from the device
            kind, number = value >> 8, value & 0xFF
            answer = None
            if kind == 1:
                answer = self.device.descriptor
            elif kind == 2 and number == 0:
                answer = self.device.configuration
            elif kind == 3:
                answer = self.device.strings.get(number)
            if answer is None:
                urb.finish(-errno.EPIPE)
                return
            answer = answer[:length]
            urb.buffer.update(8, answer)
            urb.finish(0, actual=len(answer))
            return
        urb.finish(0)

    def discard(self, address):
        for urb in list(self.waiting_in):
            if urb.address == address:
                self.waiting_in.remove(urb)
                urb.finish(-errno.ENOENT)
                self.finished.append(urb)
                self.answer_parked()
                return True
        return False


class Device:
    """One module as an emulated USB device."""

    def __init__(self, bridge, module, number):
        self.bridge = bridge
        self.module = module
        self.number = number
        self.product_id = int(module.usb.get("product_id", module.model & 0xFF))
        self.serial_text = str(module.usb.get("serial_text", module.serial_text))
        # Another program holds the interface: every claim fails with this errno (e.g. 16, EBUSY).
        self.claim_errno = int(module.usb.get("claim_errno", 0))
        # Permission bits of the device node (e.g. 0): a program without the right to open it
        # sees the device listed but cannot open it, as with a missing udev rule.
        self.node_mode = module.usb.get("node_mode")
        self.descriptor = device_descriptor(self.product_id)
        self.configuration = configuration_descriptor()
        self.strings = {0: bytes((4, 3, 0x09, 0x04)), 1: string_descriptor(MANUFACTURER),
                        2: string_descriptor("Module %02X" % module.model),
                        3: string_descriptor(self.serial_text)}
        self.devnode = "/dev/bus/usb/001/%03d" % number
        self.connections = {}
        self.stats = {"claims": 0, "refused_claims": 0, "drops": 0, "out_transfers": 0, "out_sizes": {}, "in_transfers": 0,
                      "in_bytes": 0, "ioctls": {}}
        self.handler = None

    def add_to(self, testbed):
        number = self.number
        sysfs = testbed.add_device(
            "usb", "usb1/1-%d" % number, None,
            ["idVendor", "%04x" % VENDOR_ID, "idProduct", "%04x" % self.product_id, "busnum", "1",
             "devnum", str(number), "speed", "480", "bConfigurationValue", "1", "bNumConfigurations", "1",
             "serial", self.serial_text, "manufacturer", MANUFACTURER, "dev", "%d:%d" % (USB_MAJOR, number)],
            ["BUSNUM", "001", "DEVNUM", "%03d" % number, "DEVNAME", self.devnode, "DEVTYPE", "usb_device",
             "PRODUCT", "%x/%x/100" % (VENDOR_ID, self.product_id)])
        testbed.set_attribute_binary(sysfs, "descriptors", self.descriptor + self.configuration)
        # The node itself: umockdev routes the program's open() of it to the ioctl handler.
        node = os.path.join(testbed.get_root_dir(), self.devnode.lstrip("/"))
        os.makedirs(os.path.dirname(node), exist_ok=True)
        open(node, "wb").close()
        if self.node_mode is not None:
            os.chmod(node, int(self.node_mode))
        self.handler = UMockdev.IoctlBase()
        self.handler.connect("handle-ioctl", self._ioctl)
        testbed.attach_ioctl(self.devnode, self.handler)

    def state(self):
        return {"devnode": self.devnode, "product_id": self.product_id,
                "open_connections": sum(1 for c in self.connections.values() if not c.gone),
                **{k: (dict(v) if isinstance(v, dict) else v) for k, v in self.stats.items()}}

    def _connection(self, client):
        conn = self.connections.get(client)
        if conn is None:
            # umockdev does not say when a handle is closed: forget handles that hold nothing
            # (one that comes back simply starts afresh). Handles of a dropped link stay, so
            # that they keep failing like an unplugged device.
            for other, old in list(self.connections.items()):
                if old.idle():
                    del self.connections[other]
            conn = self.connections[client] = Connection(self, client)
        return conn

    def _ioctl(self, handler, client):
        bridge = self.bridge
        bridge.adopt_context()
        with bridge.lock:
            try:
                return self._ioctl_locked(client)
            except Exception as e:  # a bridge fault must show up in the state, not hang the program
                traceback.print_exc()
                self.module.protocol_error("usb bridge fault: %r" % e)
                client.complete(-1, errno.EIO)
                return True

    def _ioctl_locked(self, client):
        request = client.get_request()
        arg = client.get_arg()
        conn = self._connection(client)
        counts = self.stats["ioctls"]
        counts[request] = counts.get(request, 0) + 1
        if request == USBDEVFS_REAPURB or request == USBDEVFS_REAPURBNDELAY:
            if conn.finished:
                conn.reap_into(client, arg)
            elif conn.gone:
                client.complete(-1, errno.ENODEV)
            elif conn.parked is not None:
                client.complete(-1, errno.EAGAIN)
            elif request == USBDEVFS_REAPURBNDELAY and self.bridge.any_finished():
                client.complete(-1, errno.EAGAIN)  # another handle has something: no reason to wait here
            else:
                wait = None if request == USBDEVFS_REAPURB else self.bridge.reap_wait_ms
                conn.parked = (client, arg, self.bridge.park_timer(conn, wait), request == USBDEVFS_REAPURBNDELAY)
            return True
        if conn.gone:
            client.complete(-1, errno.ENODEV)
            return True
        if request == USBDEVFS_SUBMITURB:
            conn.submit(Urb(arg.resolve(0, URB_SIZE)))
            client.complete(0, 0)
        elif request == USBDEVFS_DISCARDURB:
            address = struct.unpack("<Q", _raw(arg)[:8])[0]
            ok = conn.discard(address)
            client.complete(0 if ok else -1, 0 if ok else errno.EINVAL)
        elif request == USBDEVFS_CLAIMINTERFACE:
            number = struct.unpack("<I", _raw(arg.resolve(0, 4)))[0]
            if number != 0:
                client.complete(-1, errno.ENOENT)
            elif any(c.session is not None and c is not conn for c in self.connections.values()):
                client.complete(-1, errno.EBUSY)
            elif self.claim_errno:
                self.stats["refused_claims"] += 1
                client.complete(-1, self.claim_errno)
            else:
                if conn.session is None:
                    conn.claim()
                client.complete(0, 0)
        elif request == USBDEVFS_RELEASEINTERFACE:
            conn.release()
            client.complete(0, 0)
        elif request == USBDEVFS_GET_CAPABILITIES:
            arg.resolve(0, 4).update(0, struct.pack("<I", 0))
            client.complete(0, 0)
        elif request == USBDEVFS_GET_SPEED:
            client.complete(USB_SPEED_HIGH, 0)
        elif request in (USBDEVFS_GETDRIVER, USBDEVFS_IOCTL, USBDEVFS_DISCONNECT_CLAIM):
            client.complete(-1, errno.ENODATA)  # no kernel driver is bound to the interface
        elif request in (USBDEVFS_SETINTERFACE, USBDEVFS_SETCONFIGURATION, USBDEVFS_CLEAR_HALT,
                         USBDEVFS_RESET, USBDEVFS_CONNECT, USBDEVFS_DISCONNECT):
            client.complete(0, 0)
        else:
            client.complete(-1, errno.ENOTTY)
        return True


class UsbBridge:
    """Emulated USB devices for the top-level modules of `network`."""

    def __init__(self, network, lock=None, reap_wait_ms=None, testbed=None):
        if reap_wait_ms is None:
            reap_wait_ms = int(os.environ.get("QLNET_USB_REAP_WAIT_MS", "2"))
        reason = unavailable_reason()
        if reason:
            raise RuntimeError(reason)
        self.network = network
        self.lock = lock or threading.RLock()
        self.reap_wait_ms = reap_wait_ms
        self.context = None
        self._timer = None
        self._context_ready = threading.Event()
        # Another transport's testbed (e.g. the HID ROM's) puts both on one emulated bus.
        self.testbed = testbed or UMockdev.Testbed.new()
        self.devices = {}
        self.absent = {}  # modules configured with usb.present false, until plug()
        for index, module in enumerate(network.direct):
            device = Device(self, module, index + 2)
            if module.usb.get("present", True):
                device.add_to(self.testbed)
                self.devices[module.serial] = device
            else:
                self.absent[module.serial] = device

    def plug(self, serial):
        """Puts a module configured with usb.present false on the bus, as when it enumerates.
        No hotplug event goes out (umockdev sends those only from a preloaded process): a
        program sees the device at its next enumeration with a fresh library context."""
        with self.lock:
            device = self.absent.pop(int(serial, 16) if isinstance(serial, str) else serial, None)
            if device is not None:
                device.add_to(self.testbed)
                self.devices[device.module.serial] = device
            return device is not None

    @property
    def root_dir(self):
        return self.testbed.get_root_dir()

    def environment(self):
        """What a program needs in its environment to see the emulated devices."""
        return {"UMOCKDEV_DIR": self.root_dir, "LD_PRELOAD": PRELOAD_LIBRARY}

    def info(self):
        return {"umockdev_dir": self.root_dir, "preload": PRELOAD_LIBRARY,
                "devices": {d.module.serial_text: d.devnode for d in self.devices.values()}}

    def state(self):
        with self.lock:
            return {d.module.serial_text: d.state() for d in self.devices.values()}

    # ------------------------------------------------------ worker context
    # umockdev calls the handlers on its own thread, with its own main context; every
    # completion and timer of the bridge runs there.
    def adopt_context(self):
        if self.context is None:
            self.context = GLib.MainContext.get_thread_default() or GLib.MainContext.default()
            self._context_ready.set()

    def _attach(self, source, callback):
        source.set_callback(lambda *_: callback())
        source.attach(self.context)
        return source

    def kick(self):
        """Delivers what the modules queued; safe from any thread."""
        if self.context is not None:
            self._attach(GLib.idle_source_new(), self._pump_all)

    def _pump_all(self):
        with self.lock:
            for device in self.devices.values():
                for conn in device.connections.values():
                    conn.pump()
        return False

    def any_finished(self):
        return any(conn.finished for device in self.devices.values() for conn in device.connections.values())

    def release_parked(self, busy):
        """Answers the non-blocking reaps parked on every handle but busy, which has a transfer
        to reap: "nothing here", at once."""
        for device in self.devices.values():
            for conn in device.connections.values():
                if conn is busy or conn.parked is None or conn.finished or not conn.parked[3]:
                    continue
                client, _, source, _ = conn.parked
                conn.parked = None
                source.destroy()
                client.complete(-1, errno.EAGAIN)

    def park_timer(self, conn, wait_ms):
        def expire():
            with self.lock:
                if conn.parked is not None and conn.parked[2] is source:
                    client = conn.parked[0]
                    conn.parked = None
                    client.complete(-1, errno.EAGAIN)
            return False
        if wait_ms is None:
            source = GLib.timeout_source_new(24 * 3600 * 1000)
        else:
            source = GLib.timeout_source_new(wait_ms)
        return self._attach(source, expire)

    def arm_timer(self):
        """Runs the sessions' timed traffic (heartbeats) at their next deadline."""
        now = time.monotonic()
        deadline = None
        for device in self.devices.values():
            for conn in device.connections.values():
                if conn.session is not None and not conn.session.dropped:
                    due = conn.session.poll(now)
                    if due is not None and (deadline is None or due < deadline):
                        deadline = due
        if self._timer is not None:
            self._timer.destroy()
            self._timer = None
        if deadline is not None:
            delay = max(1, int((deadline - time.monotonic()) * 1000) + 1)
            self._timer = self._attach(GLib.timeout_source_new(delay), self._tick)

    def _tick(self):
        with self.lock:
            self._timer = None
            self.arm_timer()
            for device in self.devices.values():
                for conn in device.connections.values():
                    conn.pump()
        return False

    def drop(self, serial):
        """Ends the module's USB links as if it had been unplugged and plugged in again."""
        with self.lock:
            device = self.devices.get(serial)
            dropped = 0
            if device is not None:
                for conn in device.connections.values():
                    if conn.session is not None and not conn.session.dropped:
                        conn.session.drop(flush=False)
                        dropped += 1
            return dropped

    def close(self):
        """Ends the sessions and removes the testbed folder."""
        with self.lock:
            for device in self.devices.values():
                for conn in device.connections.values():
                    conn.release()
            root = self.root_dir
        shutil.rmtree(root, ignore_errors=True)
