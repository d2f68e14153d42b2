"""Fixtures for firmware updates (-U, -G -U): a private pair of network namespaces with the
virtual module network on one side and, on the other, the program under test and a local
update server, so TCP/IP discovery and HTTP stay inside namespaces the test made."""
import json
import os
import pathlib
import selectors
import subprocess
import sys
import time

import pytest

import birdmaker
from fixtures_common import LOOPBACK_SERVER, ProgramRig, read_settings
from qlnet.harness import NetnsPair, netns_unavailable_reason

SIM_DIR = pathlib.Path(__file__).resolve().parents[1] / "sim"

SERIAL = 0x40F5849A
SERIAL_TEXT = "%08X" % SERIAL
MODEL = 0x13  # QuadPD-Hub
MODEL_NAME = "QuadPD-Hub"
ROUTER = 0x11223344
ROUTED = 0x55667788


def module_config(**extra):
    module = {"serial": SERIAL_TEXT, "model": MODEL, "serial_offset": 0x40, "descriptor_offset": 0x48}
    module.update(extra)
    return module


def bird_bytes(build=1234, version="2.15.7", serial=SERIAL, model_name=MODEL_NAME, generic=False,
               firmware=None, model=MODEL):
    spec = birdmaker.BirdSpec(build=build, version=version, serial=0 if generic else serial, model=model,
                              model_name=model_name, generic=generic, seed=build)
    if firmware is not None:
        spec.firmware = firmware
    data, _ = birdmaker.build_bird(spec)
    return data


class UpdateRig(ProgramRig):
    """One namespace pair; `network(config)` starts the modules, `server(builds)` the update
    server beside the program, `run(...)` the program with its store and HOME in tmp_path."""

    def __init__(self, pair, tmp_path, updater):
        super().__init__(tmp_path, updater)
        self.pair = pair
        self.server_proc = None
        self.url = LOOPBACK_SERVER  # until server() starts one, the server is unreachable

    def network(self, config):
        self.net = self.pair.module_net(config, state_dir=self.tmp / "qlnet")
        self.net.start()
        return self.net

    def server(self, builds, current, devices=None):
        """builds: {build: (version, bird bytes)}; current: the build the server calls current."""
        root = self.tmp / "server"
        root.mkdir(exist_ok=True)
        index = {"current": current, "firmware": "QX-STD", "builds": {}, "jwt": "a.b.c"}
        for build, (version, data) in builds.items():
            (root / ("%d.bird" % build)).write_bytes(data)
            index["builds"][str(build)] = version
        (root / "index.json").write_text(json.dumps(index))
        cmd = self.pair.command(self.pair.host_ns, [sys.executable, str(SIM_DIR / "update_server.py"), str(root)])
        self.server_proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                            stdin=subprocess.DEVNULL)
        sel = selectors.DefaultSelector()
        sel.register(self.server_proc.stdout, selectors.EVENT_READ)
        if not sel.select(10):
            raise RuntimeError("update server did not start")
        port = int(self.server_proc.stdout.readline().decode().split()[-1])
        self.url = "http://127.0.0.1:%d/cgi/u" % port
        return self.url

    def command(self, *args):
        return self.pair.command(self.pair.host_ns, [self.updater, "-u", self.url, "-i", str(self.store), *args])

    def env(self, **extra):
        env = dict(os.environ)
        env["HOME"] = str(self.home)
        env.update(extra)
        return env

    def run(self, *args, timeout=120, env=None):
        return subprocess.run(self.command(*args), env=self.env(**(env or {})), capture_output=True, text=True,
                              timeout=timeout)

    def popen(self, *args):
        return subprocess.Popen(self.command(*args), env=self.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def folder(self, serial=SERIAL):
        return self.store / "updater" / ("%08X" % serial)

    def put_bird(self, build, data, serial=SERIAL):
        folder = self.folder(serial)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / ("%d.bird" % build)).write_bytes(data)

    def write_settings(self, entries, serial=SERIAL):
        folder = self.folder(serial)
        folder.mkdir(parents=True, exist_ok=True)
        (folder / ".settings").write_text("".join("%s=%s\n" % kv for kv in sorted(entries.items())))

    def settings(self, serial=SERIAL):
        return read_settings(self.folder(serial))

    def close(self):
        if self.server_proc is not None:
            self.server_proc.terminate()
            try:
                self.server_proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.server_proc.kill()
                self.server_proc.wait(timeout=5)
            self.server_proc.stdout.close()
        if self.net is not None:
            self.net.cleanup()


@pytest.fixture
def update_rig(tmp_path, updater_bin):
    reason = netns_unavailable_reason()
    if reason:
        pytest.skip(reason)
    with NetnsPair() as pair:
        rig = UpdateRig(pair, tmp_path, updater_bin)
        try:
            yield rig
        finally:
            rig.close()
