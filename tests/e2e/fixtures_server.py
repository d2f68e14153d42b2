"""Fixtures for the update server commands (-G, -B, -L, -J): a local update server serving
BIRD files made by the firmware-file maker, a URL where nothing listens, and a runner of
the program with its store and HOME in temporary folders."""
import socket
import subprocess

import pytest

import birdmaker
from update_server import UpdateServer

SERIAL = "40F5849A"
FIRMWARE_ID = "QX-STD"
JWT = "eyJhbGciOiJFUzI1NiJ9.eyJmZWF0dXJlcyI6WzEsMl19.c2lnbmF0dXJl"
# Build number -> version of what the server offers by default; 123 is current.
BUILDS = {123: "1.2.3", 124: "1.10.0", 99: "0.9.9"}
UNLISTED_BUILD = 200


def make_bird(build, version):
    data, _ = birdmaker.build_bird(birdmaker.BirdSpec(build=build, version=version, seed=build))
    return data


@pytest.fixture
def update_server(tmp_path):
    server = UpdateServer(tmp_path / "server")
    server.index.update({"current": 123, "firmware": FIRMWARE_ID, "jwt": JWT})
    for build, version in BUILDS.items():
        server.add_build(build, version, make_bird(build, version))
    # Served when asked for, but not in the build list.
    server.add_build(UNLISTED_BUILD, "3.0.0", make_bird(UNLISTED_BUILD, "3.0.0"), listed=False)
    server.start()
    yield server
    server.stop()


@pytest.fixture
def down_url():
    """The update path on a loopback port where nothing listens: connections are refused."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return f"http://127.0.0.1:{port}/cgi/u"


@pytest.fixture
def device_folder(private_env):
    """Where the store keeps the device's files."""
    return private_env["store"] / "updater" / SERIAL


@pytest.fixture
def run_updater(updater_bin, private_env):
    def run(url, *args, timeout=60):
        cmd = [updater_bin, "-u", url, "-i", str(private_env["store"]), *args]
        return subprocess.run(cmd, env=private_env["env"], capture_output=True, text=True, timeout=timeout)

    return run
