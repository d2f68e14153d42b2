"""A hostile or shared store: a settings file that cannot be read is never replaced, links
planted where temporary files go are never written through, files left by killed runs are
cleared away, and two runs on one device keep each other's records."""
import os
import shutil
import stat
import subprocess
import tempfile
import time

import pytest

from fixtures_common import read_settings
from fixtures_server import SERIAL
from fixtures_update import SERIAL_TEXT, bird_bytes, module_config

RECORDS = "CREATED_TIME=Mon Jan  1 00:00:00 2024\nLATEST_DOWNLOAD=99.bird\nLATEST_TRANSFER=98.bird\n"


@pytest.fixture
def shared_base():
    """A store and HOME that an unprivileged user may use (tmp_path is private to root)."""
    base = tempfile.mkdtemp(prefix="updater-store-")
    os.chmod(base, 0o777)
    for name in ("store", "home", "store/updater", "store/updater/" + SERIAL):
        os.mkdir(os.path.join(base, name))
        os.chmod(os.path.join(base, name), 0o777)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def unprivileged(cmd):
    """Runs as nobody when the tests run as root: root reads every file whatever its mode."""
    if os.geteuid() != 0:
        return cmd
    if not shutil.which("setpriv"):
        pytest.skip("setpriv is needed to drop root")
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd


@pytest.mark.parametrize("command", [["-L"], ["-G"]])
def test_settings_file_that_cannot_be_read_is_never_replaced(updater_bin, update_server, shared_base, command):
    folder = os.path.join(shared_base, "store", "updater", SERIAL)
    settings = os.path.join(folder, ".settings")
    with open(settings, "w") as f:
        f.write(RECORDS)
    os.chmod(settings, 0o200)  # its owner may write, nobody may read
    env = dict(os.environ, HOME=os.path.join(shared_base, "home"))
    cmd = unprivileged([updater_bin, "-u", update_server.url, "-i", os.path.join(shared_base, "store"),
                        *command, "-d", SERIAL])
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)
    assert "Cannot read settings file %s" % settings in r.stderr
    with open(settings) as f:
        assert f.read() == RECORDS
    assert stat.S_IMODE(os.stat(settings).st_mode) == 0o200
    assert not [n for n in os.listdir(folder) if n.endswith(".tmp")]


def dead_pid():
    """A process number that no process has now."""
    with open("/proc/sys/kernel/pid_max") as f:
        pid = int(f.read()) - 1
    while os.path.exists("/proc/%d" % pid):
        pid -= 1
    return pid


def test_planted_links_are_not_followed_modes_stay_and_stale_temporaries_go(update_server, run_updater,
                                                                            updater_bin, private_env,
                                                                            device_folder, tmp_path):
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a private process-number space needs root")
    device_folder.mkdir(parents=True)
    (device_folder / ".settings").write_text(RECORDS)
    os.chmod(device_folder / ".settings", 0o600)
    # In a fresh process-number space the program runs as process 1: its old temporary names
    # were foreseeable, so links wait there for it.
    victims = {}
    for name in (".123.bird.1.tmp", "..settings.1.tmp"):
        victim = tmp_path / ("victim" + name)
        victim.write_text("outside the store\n")
        victims[name] = victim
        os.symlink(victim, device_folder / name)
    cmd = ["unshare", "--pid", "--fork", updater_bin, "-u", update_server.url, "-i", str(private_env["store"]),
           "-G", "-d", SERIAL]
    r = subprocess.run(cmd, env=private_env["env"], capture_output=True, text=True, timeout=60)

    assert r.returncode == 0, r.stderr
    for victim in victims.values():
        assert victim.read_text() == "outside the store\n"
    assert not (device_folder / "123.bird").is_symlink()
    assert not (device_folder / ".settings").is_symlink()
    assert read_settings(device_folder)["LATEST_DOWNLOAD"] == "123.bird"
    assert read_settings(device_folder)["LATEST_TRANSFER"] == "98.bird"
    assert stat.S_IMODE(os.stat(device_folder / ".settings").st_mode) == 0o600

    # Left by runs that were killed while saving, in the old and the new form of the name;
    # the one of a run that still goes on stays.
    gone = dead_pid()
    stale = [".77.bird.%d.tmp" % gone, "..settings.%d.0123456789abcdef.tmp" % gone]
    for name in stale:
        (device_folder / name).write_bytes(b"x" * 1000)
    alive = "..settings.%d.fedcba9876543210.tmp" % os.getpid()
    (device_folder / alive).write_bytes(b"busy")
    r = run_updater(update_server.url, "-G", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    for name in stale:
        assert not (device_folder / name).exists(), name
    assert (device_folder / alive).exists()


def test_download_during_an_update_keeps_both_records(update_rig, tmp_path):
    net = update_rig.network({"modules": [module_config()]})
    update_rig.server({123: ("2.15.7", bird_bytes(build=123))}, current=123)
    update_rig.write_settings({"CREATED_TIME": "Mon Jan  1 00:00:00 2024"})
    path = tmp_path / "big.bird"
    path.write_bytes(bird_bytes(build=1234, firmware=[(0, 200000)]))

    update = update_rig.popen("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-m", "0")
    try:
        # The update read the settings long before it reaches the loader.
        net.wait_for(lambda s: s["modules"][SERIAL_TEXT]["mode"] == "loader", timeout=60, interval=0.02)
        got = update_rig.run("-G", "-d", SERIAL_TEXT)
        assert got.returncode == 0, got.stderr
        assert update_rig.settings()["LATEST_DOWNLOAD"] == "123.bird"
        out, err = update.communicate(timeout=120)
    finally:
        if update.poll() is None:
            update.kill()
            update.communicate()
    assert update.returncode == 0, err
    settings = update_rig.settings()
    assert settings["LATEST_TRANSFER"] == str(path)
    assert settings["LATEST_DOWNLOAD"] == "123.bird"
    assert settings["CREATED_TIME"] == "Mon Jan  1 00:00:00 2024"


@pytest.mark.parametrize("name,command", [
    (".settings", ["-L"]), (".settings", ["-G"]), (".settings", ["-U"]),
    ("123.bird", ["-L"]), ("123.bird", ["-U", "-b", "123"]),
])
def test_pipe_in_place_of_a_store_file_is_refused_not_waited_on(update_server, updater_bin, private_env,
                                                               device_folder, name, command):
    device_folder.mkdir(parents=True)
    if name != ".settings":
        (device_folder / ".settings").write_text(RECORDS)
    pipe = device_folder / name
    os.mkfifo(pipe)
    cmd = [updater_bin, "-u", update_server.url, "-i", str(private_env["store"]), *command, "-d", SERIAL]
    # Opening a pipe for reading waits for a writer that never comes: the bound catches a hang.
    r = subprocess.run(cmd, env=private_env["env"], capture_output=True, text=True, timeout=60)
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    if name == ".settings" and "-U" not in command:
        assert "Cannot read settings file %s (not a regular file)" % pipe in r.stderr
