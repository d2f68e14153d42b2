"""TCP transport, TCP/IP discovery responder and control channel of the module network.

Everything runs in one thread around one selector: a listening port per
directly reachable module, one `core.Session` per accepted connection, the
discovery socket (only when an interface address was given, and only inside
a private network namespace), and a UNIX-socket control channel on which
tests read the state and change faults while the network runs.
"""
import fcntl
import json
import os
import selectors
import socket
import struct
import sys
import threading
import time
import traceback

from . import wire

# Bytes a connection holds for a host that reads slower than a flooding module writes.
FLOOD_BACKLOG = 1 << 20

SIOCGIFADDR = 0x8915
SO_BINDTODEVICE = getattr(socket, "SO_BINDTODEVICE", 25)
CONTROL_LIMIT = 1 << 20


class StartError(RuntimeError):
    pass


def interface_name_for(address):
    """Name of the local interface that carries this IPv4 address, or None."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for _, name in socket.if_nameindex():
            request = struct.pack("256s", name.encode()[:15])
            try:
                answer = fcntl.ioctl(probe.fileno(), SIOCGIFADDR, request)
            except OSError:
                continue
            if socket.inet_ntoa(answer[20:24]) == address:
                return name
    finally:
        probe.close()
    return None


def _netns_inode(path):
    try:
        return os.stat(path).st_ino
    except OSError:
        return None


def in_private_network_namespace():
    """True only when this process provably runs outside the host's network namespace:
    its namespace differs from init's, or is one made with `ip netns add`, or differs
    from the namespace of the process that started it."""
    own = _netns_inode("/proc/self/ns/net")
    if own is None:
        return False
    init = _netns_inode("/proc/1/ns/net")
    if init is not None:
        return own != init
    try:
        named = [_netns_inode(os.path.join("/run/netns", n)) for n in os.listdir("/run/netns")]
    except OSError:
        named = []
    if own in named:
        return True
    parent = _netns_inode("/proc/%d/ns/net" % os.getppid())
    return parent is not None and parent != own


class Connection:
    def __init__(self, server, sock, module):
        self.server = server
        self.sock = sock
        self.module = module
        self.outbuf = bytearray()
        self.closing = False
        self.reset = False
        self.closed = False
        self.session = server.network.open_session(module.serial, self._send, self._drop)

    def _send(self, data):
        # Only a flooding module outruns its host; what the host cannot take is dropped.
        if len(self.outbuf) < FLOOD_BACKLOG:
            self.outbuf += data
        self.flush()

    def _drop(self, flush, reset):
        self.closing = True
        self.reset = reset
        if not flush:
            self.outbuf.clear()
        self.flush()

    def flush(self):
        if self.closed:
            return
        while self.outbuf:
            try:
                sent = self.sock.send(self.outbuf)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                self.close()
                return
            del self.outbuf[:sent]
        if self.closing and not self.outbuf:
            self.close()
            return
        self.server.update_interest(self)

    def readable(self):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.module.event("host_closed")
            self.close()
            return
        self.session.feed(data)

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.session.dropped = True
        if self.reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.server.forget(self)
        self.sock.close()


class Listener:
    def __init__(self, server, module, bind):
        self.server = server
        self.module = module
        self.bind = bind
        self.sock = None
        self.listening = False
        self._open(module.port)
        module.port = self.port

    def _open(self, port):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            sock.bind((self.bind, port))
        except OSError as e:
            sock.close()
            raise StartError("module %s: cannot bind %s:%d: %s" % (self.module.serial_text, self.bind, port, e))
        sock.setblocking(False)
        self.sock = sock
        self.port = sock.getsockname()[1]
        self.listening = False
        self.apply_refuse()

    def apply_refuse(self):
        """A bound socket that does not listen makes the kernel refuse connections to its port."""
        refuse = bool(self.module.faults["refuse"])
        if refuse and self.listening:
            self.server.sel.unregister(self.sock)
            self.sock.close()
            self._open(self.port)
        elif not refuse and not self.listening:
            self.sock.listen(8)
            self.listening = True
            self.server.sel.register(self.sock, selectors.EVENT_READ, self.accept)

    def accept(self, mask):
        try:
            sock, _ = self.sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        module = self.module
        if module.faults["reset_connections"] > 0:
            module.faults["reset_connections"] -= 1
            module.refused_resets += 1
            module.event("fault_connection_reset")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.server.add_connection(Connection(self.server, sock, module))

    def close(self):
        if self.listening:
            self.server.sel.unregister(self.sock)
        self.sock.close()


class Server:
    def __init__(self, network, bind="127.0.0.1", discovery_interface=None, control_path=None,
                 state_dir=None):
        self.network = network
        self.bind = bind
        self.discovery_interface = discovery_interface
        self.control_path = control_path
        self.state_dir = state_dir
        self.sel = selectors.DefaultSelector()
        self.listeners = {}
        self.connections = set()
        self.stopping = False
        self.discovery_sock = None
        self.reply_sock = None
        self.control_sock = None
        # Guards the protocol core when another transport (the USB bridge) feeds it from its own thread.
        self.lock = threading.RLock()
        self.usb = None

    # ------------------------------------------------------------------ start
    def start(self):
        for module in self.network.direct:
            self.listeners[module.serial] = Listener(self, module, self.bind)
        if self.discovery_interface:
            self._start_discovery()
        if self.control_path:
            self._start_control()
        return {m.serial_text: m.port for m in self.network.direct}

    def _start_discovery(self):
        if not in_private_network_namespace():
            raise StartError("discovery answers only inside a private network namespace")
        iface = self.discovery_interface
        name = interface_name_for(iface)
        if name is None or name == "lo":
            raise StartError("no interface other than loopback carries %s" % iface)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, name.encode())
        sock.bind((wire.DISCOVERY_GROUP, wire.DISCOVERY_PORT))
        membership = socket.inet_aton(wire.DISCOVERY_GROUP) + socket.inet_aton(iface)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        sock.setblocking(False)
        reply = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        reply.bind((iface, 0))
        self.discovery_sock, self.reply_sock = sock, reply
        self.sel.register(sock, selectors.EVENT_READ, self._discovery)

    def _discovery(self, mask):
        try:
            data, (host, _) = self.discovery_sock.recvfrom(1024)
        except (BlockingIOError, InterruptedError):
            return
        self.network.discovery_requests += 1
        if not wire.is_discovery_request(data):
            return
        for module in self.network.direct:
            if module.faults["silent"] or module.faults["no_discovery"]:
                continue
            module.event("discovery_request", host=host)
            reply = wire.discovery_reply(module.address, module.port, module.serial, module.model)
            try:
                self.reply_sock.sendto(reply, (host, wire.DISCOVERY_REPLY_PORT))
            except OSError as e:
                module.protocol_error("discovery reply to %s failed: %s" % (host, e))
            if module.faults["spoofed_replies"]:
                self._send_spoofed(module, host, int(module.faults["spoofed_replies"]))
            if module.faults["junk_datagrams"]:
                threading.Thread(target=self._send_junk, args=(host, int(module.faults["junk_datagrams"])),
                                 daemon=True).start()

    def _send_spoofed(self, module, host, count):
        """Replies that seem to come from unused addresses of the module's subnet (raw IP,
        which needs the namespace's root): a host that connects to them waits in vain."""
        prefix = self.discovery_interface.rsplit(".", 1)[0]
        try:
            raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        except OSError as e:
            module.protocol_error("no raw socket for spoofed replies: %s" % e)
            return
        with raw:
            for i in range(count):
                source = "%s.%d" % (prefix, 100 + i % 150)
                reply = wire.discovery_reply(module.address, module.port, 0xDEAD0000 + i, module.model)
                udp = struct.pack(">HHHH", wire.DISCOVERY_PORT, wire.DISCOVERY_REPLY_PORT, 8 + len(reply), 0) + reply
                header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                                     socket.inet_aton(source), socket.inet_aton(host))
                try:
                    raw.sendto(header + udp, (host, 0))
                except OSError as e:
                    module.protocol_error("spoofed reply from %s failed: %s" % (source, e))

    def _send_junk(self, host, count):
        """One wrong-sized datagram a second to the reply port: no reply, yet traffic."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind((self.discovery_interface, 0))
            for _ in range(count):
                if self.stopping:
                    break
                time.sleep(1.0)
                try:
                    sock.sendto(b"junk!", (host, wire.DISCOVERY_REPLY_PORT))
                except OSError:
                    pass
        finally:
            sock.close()

    def _start_control(self):
        try:
            os.unlink(self.control_path)
        except FileNotFoundError:
            pass
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.control_path)
        sock.listen(8)
        sock.setblocking(False)
        self.control_sock = sock
        self.sel.register(sock, selectors.EVENT_READ, self._control_accept)

    # ------------------------------------------------------------ connections
    def add_connection(self, conn):
        if conn.closed:
            return
        self.connections.add(conn)
        self.sel.register(conn.sock, selectors.EVENT_READ, lambda mask: self._conn_event(conn, mask))
        conn.flush()

    def _conn_event(self, conn, mask):
        try:
            if mask & selectors.EVENT_WRITE:
                conn.flush()
            if mask & selectors.EVENT_READ and not conn.closed:
                conn.readable()
        except Exception as e:  # a simulator bug must not take every other link down
            traceback.print_exc(file=sys.stderr)
            conn.module.protocol_error("simulator fault: %r" % e)
            conn.close()

    def update_interest(self, conn):
        if conn not in self.connections:
            return
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if conn.outbuf else 0)
        if self.sel.get_key(conn.sock).events != events:
            self.sel.modify(conn.sock, events, lambda mask: self._conn_event(conn, mask))

    def forget(self, conn):
        if conn in self.connections:
            self.connections.discard(conn)
            self.sel.unregister(conn.sock)

    # ---------------------------------------------------------------- control
    def _control_accept(self, mask):
        try:
            sock, _ = self.control_sock.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.settimeout(5.0)
        try:
            data = b""
            while not data.endswith(b"\n") and len(data) < CONTROL_LIMIT:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            try:
                answer = self.control(json.loads(data.decode() or "{}"))
            except Exception as e:
                answer = {"ok": False, "error": "%s: %s" % (type(e).__name__, e)}
            sock.sendall(json.dumps(answer).encode() + b"\n")
        except OSError:
            pass
        finally:
            sock.close()

    def control(self, request):
        cmd = request.get("cmd")
        if cmd == "state":
            return {"ok": True, "state": self.network.state()}
        if cmd == "set_fault":
            module = self.network.module(request["serial"])
            module.set_fault(request["name"], request["value"])
            module.event("fault_set", name=request["name"], value=request["value"])
            if request["name"] == "refuse" and module.serial in self.listeners:
                self.listeners[module.serial].apply_refuse()
            return {"ok": True}
        if cmd == "usb_state":
            return {"ok": True, "usb": self.usb.state() if self.usb is not None else None}
        if cmd == "dump_flash":
            return {"ok": True, "path": self.network.dump_flash(request["serial"])}
        if cmd == "drop":
            module = self.network.module(request["serial"])
            dropped = 0
            for conn in list(self.connections):
                if conn.module is module:
                    conn.session.drop(flush=False, reset=bool(request.get("reset")))
                    dropped += 1
            if self.usb is not None:
                dropped += self.usb.drop(module.serial)
            return {"ok": True, "dropped": dropped}
        if cmd == "stop":
            self.stopping = True
            return {"ok": True}
        if cmd == "ping":
            return {"ok": True}
        return {"ok": False, "error": "unknown command %r" % cmd}

    # ------------------------------------------------------------------- loop
    def run(self, wakeup_sock=None):
        if wakeup_sock is not None:
            self.sel.register(wakeup_sock, selectors.EVENT_READ, lambda mask: self._woken(wakeup_sock))
        while not self.stopping:
            with self.lock:
                now = time.monotonic()
                deadline = None
                for conn in list(self.connections):
                    due = conn.session.poll(now)
                    if due is not None and (deadline is None or due < deadline):
                        deadline = due
            timeout = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.monotonic()))
            events = self.sel.select(timeout)
            with self.lock:
                for key, mask in events:
                    key.data(mask)
        self.shutdown()

    def _woken(self, sock):
        try:
            sock.recv(64)
        except OSError:
            pass
        self.stopping = True

    def shutdown(self):
        for conn in list(self.connections):
            conn.close()
        for listener in self.listeners.values():
            listener.close()
        for sock in (self.discovery_sock, self.reply_sock, self.control_sock):
            if sock is not None:
                sock.close()
        if self.control_path:
            try:
                os.unlink(self.control_path)
            except OSError:
                pass
        self.write_state()

    def write_state(self):
        if not self.state_dir:
            return
        path = os.path.join(self.state_dir, "state.json")
        with open(path + ".tmp", "w") as f:
            json.dump(self.network.state(), f, indent=1)
        os.replace(path + ".tmp", path)
