"""Fixtures every end-to-end test can use: the program under test and private folders."""
import os
import pathlib
import pty
import re
import select
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UPDATER = pathlib.Path(os.environ.get("UPDATER_BIN", ROOT / "build" / "Updater"))
# Nothing listens here: for runs that must never reach an update server.
LOOPBACK_SERVER = "http://127.0.0.1:9/cgi/u"


def project_version():
    """The one version of the program and the library, as the CMake project states it."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(Updater VERSION (\d+\.\d+\.\d+)", text).group(1)


@pytest.fixture
def updater_bin():
    if not UPDATER.exists():
        pytest.fail(f"{UPDATER} is missing: build it with scripts/build.sh")
    return str(UPDATER)


class ProgramRig:
    """The program with its store and HOME in folders of their own under tmp_path; subclasses
    start the modules (`net`) it talks to."""

    def __init__(self, tmp_path, updater):
        self.tmp = tmp_path
        self.updater = updater
        self.store = tmp_path / "store"
        self.home = tmp_path / "home"
        self.store.mkdir()
        self.home.mkdir()
        self.net = None


@pytest.fixture
def private_env(tmp_path):
    """HOME and the store base in temporary folders, so no test touches the user's files."""
    home = tmp_path / "home"
    store = tmp_path / "store"
    home.mkdir()
    store.mkdir()
    env = dict(os.environ)
    env["HOME"] = str(home)
    return {"env": env, "home": home, "store": store}


def run_on_terminal(cmd, env, timeout=60):
    """Runs cmd with its standard output on a pseudo-terminal; returns (status, output bytes,
    standard error bytes)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    seen = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the master reports EIO once the program has closed its side
                break
            if not chunk:
                break
            seen += chunk
        elif proc.poll() is not None:
            break
    os.close(master)
    try:
        status = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = proc.wait()
    err = proc.stderr.read()
    proc.stderr.close()
    return status, seen, err


def read_settings(folder):
    """The .settings file of a device folder as a dict; empty when there is none."""
    settings = {}
    path = folder / ".settings"
    if path.exists():
        for line in path.read_text().splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                settings[key] = value
    return settings
