"""Test helpers around the virtual module network.

    from qlnet.harness import ModuleNet

    with ModuleNet({"modules": [{"serial": "40F5849A", "model": 19}]}) as net:
        port = net.port(0x40F5849A)
        ...                                   # run the program under test
        assert net.module(0x40F5849A)["build"] == 1234

`ModuleNet` runs tests/sim/modulenet.py in a subprocess (optionally inside a
network namespace), reads the listening ports, and talks to the running
network over its control socket: live state, faults, flash images.

`NetnsPair` builds two private network namespaces joined by a veth pair
(10.250.0.1 for the host side, 10.250.0.2 for the modules), so TCP/IP
discovery can be tested without a datagram reaching a real interface.
`run_in_private_netns` runs one command with only a loopback interface.
Both need root; `skip_unless_netns()` skips a pytest test cleanly otherwise.
"""
import json
import os
import pathlib
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIM_DIR = pathlib.Path(__file__).resolve().parents[1]
MODULENET = SIM_DIR / "modulenet.py"


def serial_key(serial):
    """The state's key for a serial number given as int or hex text."""
    if isinstance(serial, str):
        serial = int(serial, 16)
    return "%08X" % serial


class ModuleNetError(RuntimeError):
    pass


class ModuleNet:
    def __init__(self, config, bind="127.0.0.1", discovery_interface=None, netns=None, state_dir=None,
                 start_timeout=10.0, python=None, usb=False):
        self.config = config
        self.usb = usb
        self.bind = bind
        self.discovery_interface = discovery_interface
        self.netns = netns
        self.start_timeout = start_timeout
        self.python = python or sys.executable
        self._own_dir = state_dir is None
        self.state_dir = pathlib.Path(state_dir or tempfile.mkdtemp(prefix="qlnet-"))
        self.proc = None
        self.info = None
        self.ports = {}
        self.final_state = None

    # ----------------------------------------------------------------- life
    def start(self):
        self.state_dir.mkdir(parents=True, exist_ok=True)
        config_path = self.state_dir / "config.json"
        config_path.write_text(json.dumps(self.config, indent=1))
        cmd = [self.python, str(MODULENET), "--config", str(config_path), "--bind", self.bind,
               "--state-dir", str(self.state_dir)]
        if self.discovery_interface:
            cmd += ["--discovery-interface", self.discovery_interface]
        if self.usb:
            cmd += ["--usb"]
        if self.netns:
            cmd = ["ip", "netns", "exec", self.netns] + cmd
        self._stderr = open(self.state_dir / "modulenet.stderr", "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL)
        line = self._first_line()
        self.info = json.loads(line)
        self.ports = {k: int(v) for k, v in self.info["ports"].items()}
        return self

    def _first_line(self):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + self.start_timeout
        data = b""
        try:
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    self._kill()
                    raise ModuleNetError("module network did not start in %.1f s: %s" % (self.start_timeout, self.stderr()))
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    self.proc.wait(timeout=5)
                    raise ModuleNetError("module network exited with %s: %s" % (self.proc.returncode, self.stderr()))
                data += chunk
        finally:
            sel.close()
        return data.split(b"\n", 1)[0].decode()

    def stderr(self):
        try:
            return (self.state_dir / "modulenet.stderr").read_text(errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=5.0):
        """Stops the network (SIGTERM) and returns its final state."""
        if self.proc is None:
            return self.final_state
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self._kill()
        self.proc.stdout.close()
        self._stderr.close()
        self.proc = None
        try:
            self.final_state = json.loads((self.state_dir / "state.json").read_text())
        except (OSError, ValueError):
            self.final_state = None
        return self.final_state

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # --------------------------------------------------------------- access
    def port(self, serial):
        return self.ports[serial_key(serial)]

    def control(self, request, timeout=5.0):
        if self.proc is None or self.proc.poll() is not None:
            raise ModuleNetError("module network is not running: %s" % self.stderr())
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(self.info["control"])
            sock.sendall(json.dumps(request).encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = sock.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        answer = json.loads(data.decode())
        if not answer.get("ok"):
            raise ModuleNetError(answer.get("error", "control request failed"))
        return answer

    def state(self):
        """Live state of every module: {"modules": {"SERIAL": {...}}, "discovery_requests": n}."""
        if self.proc is None and self.final_state is not None:
            return self.final_state
        return self.control({"cmd": "state"})["state"]

    def module(self, serial):
        return self.state()["modules"][serial_key(serial)]

    def usb_environment(self):
        """Environment entries under which a program sees the emulated USB modules (start with usb=True)."""
        usb = self.info.get("usb")
        if not usb:
            raise ModuleNetError("the module network was started without USB")
        return {"UMOCKDEV_DIR": usb["umockdev_dir"], "LD_PRELOAD": usb["preload"]}

    def usb_state(self):
        """Per USB device: claims, drops, transfer counts, OUT transfer sizes, ioctl counts."""
        return self.control({"cmd": "usb_state"})["usb"]

    def set_fault(self, serial, name, value):
        self.control({"cmd": "set_fault", "serial": serial_key(serial), "name": name, "value": value})

    def drop(self, serial, reset=False):
        """Drops every open connection of a directly reachable module; returns how many."""
        return self.control({"cmd": "drop", "serial": serial_key(serial), "reset": reset})["dropped"]

    def flash(self, serial):
        """The module's whole flash as it is now (erased bytes are 0xFF)."""
        path = self.control({"cmd": "dump_flash", "serial": serial_key(serial)})["path"]
        return pathlib.Path(path).read_bytes()

    def wait_for(self, predicate, timeout=5.0, interval=0.05):
        """Polls the state until predicate(state) is true; returns that state."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.state()
            if predicate(state):
                return state
            if time.monotonic() >= deadline:
                raise TimeoutError("module network state did not reach the condition in %.1f s" % timeout)
            time.sleep(interval)


def start_network(config, **kwargs):
    return ModuleNet(config, **kwargs).start()


# --------------------------------------------------------------- namespaces
def netns_unavailable_reason():
    """None when private network namespaces can be made here, else why not."""
    if os.geteuid() != 0:
        return "private network namespaces need root"
    if not shutil.which("ip") or not shutil.which("unshare"):
        return "the ip and unshare tools are missing"
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        return "unshare -n failed: %s" % probe.stderr.decode(errors="replace").strip()
    return None


def skip_unless_netns():
    reason = netns_unavailable_reason()
    if reason:
        import pytest
        pytest.skip(reason)


def run_in_private_netns(cmd, timeout=30, **kwargs):
    """Runs cmd (a list) in a fresh network namespace that has only loopback, up."""
    wrapped = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + list(cmd)
    return subprocess.run(wrapped, timeout=timeout, **kwargs)


class NetnsPair:
    """Two network namespaces made by the test, joined by a veth pair, deleted afterwards.

    host side:   namespace `host_ns`,   address HOST_ADDR/24 on its veth
    module side: namespace `module_ns`, address MODULE_ADDR/24 on its veth
    Both have loopback up and a multicast route (224.0.0.0/4) on their veth.
    """

    HOST_ADDR = "10.250.0.1"
    MODULE_ADDR = "10.250.0.2"

    def __init__(self, tag=None):
        tag = tag or "%d%03d" % (os.getpid() % 100000, int(time.monotonic() * 1000) % 1000)
        self.host_ns = "qlh%s" % tag
        self.module_ns = "qlm%s" % tag
        self._veth_host = "qvh%s" % tag[-8:]
        self._veth_module = "qvm%s" % tag[-8:]
        self.created = []

    def _ip(self, *args):
        subprocess.run(["ip"] + list(args), check=True, capture_output=True, timeout=10)

    def create(self):
        reason = netns_unavailable_reason()
        if reason:
            raise ModuleNetError(reason)
        try:
            for ns in (self.host_ns, self.module_ns):
                self._ip("netns", "add", ns)
                self.created.append(ns)
            self._ip("link", "add", self._veth_host, "netns", self.host_ns, "type", "veth",
                     "peer", "name", self._veth_module, "netns", self.module_ns)
            for ns, dev, addr in ((self.host_ns, self._veth_host, self.HOST_ADDR),
                                  (self.module_ns, self._veth_module, self.MODULE_ADDR)):
                self._ip("-n", ns, "link", "set", "lo", "up")
                self._ip("-n", ns, "addr", "add", addr + "/24", "dev", dev)
                self._ip("-n", ns, "link", "set", dev, "up", "multicast", "on")
                self._ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
            detail = getattr(e, "stderr", b"") or b""
            self.destroy()
            raise ModuleNetError("cannot build the namespaces: %s %s" % (e, detail.decode(errors="replace")))
        return self

    def destroy(self):
        while self.created:
            ns = self.created.pop()
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=10)

    def command(self, ns, cmd):
        return ["ip", "netns", "exec", ns] + list(cmd)

    def run(self, ns, cmd, timeout=30, **kwargs):
        return subprocess.run(self.command(ns, cmd), timeout=timeout, **kwargs)

    def popen(self, ns, cmd, **kwargs):
        return subprocess.Popen(self.command(ns, cmd), **kwargs)

    def module_net(self, config, **kwargs):
        """A ModuleNet inside the module namespace, bound to MODULE_ADDR and answering discovery."""
        kwargs.setdefault("bind", self.MODULE_ADDR)
        kwargs.setdefault("discovery_interface", self.MODULE_ADDR)
        return ModuleNet(config, netns=self.module_ns, **kwargs)

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.destroy()
