"""Firmware updates end to end: "-U" and "-G -U" against the virtual module network over
TCP/IP, inside private network namespaces, with a local update server."""
import re
import time

import pytest

from fixtures_common import run_on_terminal
from fixtures_update import (MODEL, ROUTED, ROUTER, SERIAL, SERIAL_TEXT, bird_bytes, module_config)

UPDATE_TIME = re.compile(r"^Update time: \d+\.\d{4} sec$", re.M)


def one_module(**extra):
    return {"modules": [module_config(**extra)]}


def assert_runs(state, build, version):
    assert state["mode"] == "firmware"
    assert state["build"] == build
    assert state["version_text"] == version
    assert not state["boot_failed"]
    assert state["protocol_errors"] == []


@pytest.mark.parametrize("uei", ["1", "0"], ids=["uei-bytes", "data-packets"])
def test_update_from_a_file_writes_the_firmware_and_records_the_transfer(update_rig, tmp_path, uei):
    net = update_rig.network(one_module())
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, 20000)]))

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-m", uei)

    assert r.returncode == 0, r.stderr
    assert "Updating from Birdfile: %s" % path in r.stdout
    assert UPDATE_TIME.search(r.stdout)
    module = net.module(SERIAL)
    assert_runs(module, 1234, "2.15.7")
    assert module["reboots"] == 1
    upgrade = module["upgrade"]
    if uei == "1":
        assert upgrade["uei_transfers"]
    else:
        assert not upgrade["uei_transfers"]
    settings = update_rig.settings()
    assert settings["LATEST_TRANSFER"] == str(path)
    assert time.strptime(settings["LAST_TRANSFER_DATE"], "%a %b %d %H:%M:%S %Y")


def test_progress_bar_is_drawn_on_a_terminal_only(update_rig, tmp_path):
    update_rig.network(one_module())
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, 20000)]))
    args = ("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path))

    status, seen, err = run_on_terminal(update_rig.command(*args), update_rig.env(), timeout=120)
    assert status == 0, err
    percents = [int(p) for p in re.findall(rb"\r\[=*>? *\] \( *(\d+)% \) ", seen)]
    assert percents, seen[-2000:]
    assert percents == sorted(percents), "the bar never goes back"
    assert percents[-1] == 100

    r = update_rig.run(*args)
    assert r.returncode == 0, r.stderr
    assert "\r" not in r.stdout and "%" not in r.stdout


@pytest.mark.parametrize("drops, passes", [(True, range(0, 3)), (False, range(10, 22))],
                         ids=["module-closes-its-link", "link-stays-open"])
def test_reboot_wait_ends_when_the_module_closes_its_link(update_rig, tmp_path, drops, passes):
    net = update_rig.network(one_module(drop_at_reboot=drops))
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, 4000)]))

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-X", "0x400")

    assert r.returncode == 0, r.stderr
    assert_runs(net.module(SERIAL), 1234, "2.15.7")
    # One pass of the wait every 250 ms: a closed connection ends it at once; a link
    # that stays open is given up after about five seconds.
    assert r.stderr.count("Waiting for link to drop.") in passes


# Which build "-U" without -b and -f writes: (files in the store, settings, server current,
# expected lines, build written or None for a refusal).
BUILD_CHOICES = [
    pytest.param({1300: "2.15.9", 1200: "2.15.8"}, {"LATEST_DOWNLOAD": "1200.bird"}, 1300, [], 1300,
                 id="server-current-in-store"),
    pytest.param({1200: "2.15.8"}, {"LATEST_DOWNLOAD": "1200.bird", "LATEST_TRANSFER": "1100.bird"}, 1300,
                 ["New firmware is available.  Updater will proceed if valid firmware is found locally.",
                  "Updating with the Latest Download"], 1200, id="latest-download"),
    pytest.param({1100: "2.15.6"}, {"LATEST_TRANSFER": "1100.bird"}, None,
                 ["Updating with the Latest Transfer"], 1100, id="latest-transfer-server-down"),
    pytest.param({}, {}, 1300,
                 ["New firmware is available.  Updater will proceed if valid firmware is found locally."], None,
                 id="nothing-usable"),
]


@pytest.mark.parametrize("files, settings, current, lines, written", BUILD_CHOICES)
def test_update_chooses_the_build_from_server_then_download_then_transfer(update_rig, files, settings, current,
                                                                          lines, written):
    net = update_rig.network(one_module())
    for build, version in files.items():
        update_rig.put_bird(build, bird_bytes(build=build, version=version))
    if settings:
        update_rig.write_settings(settings)
    if current is not None:
        update_rig.server({current: ("2.15.9", bird_bytes(build=current, version="2.15.9"))}, current)

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP")

    for line in lines:
        assert line in r.stdout
    if written is None:
        assert r.returncode == 1
        assert "Could not find valid build for this device." in r.stderr
        assert net.module(SERIAL)["build"] == 1000
        return
    assert r.returncode == 0, r.stderr
    assert "Updating firmware with build: %d" % written in r.stdout
    assert net.module(SERIAL)["build"] == written
    assert update_rig.settings()["LATEST_TRANSFER"] == "%d.bird" % written


def test_get_and_update_in_one_run_writes_the_downloaded_build(update_rig):
    net = update_rig.network(one_module())
    update_rig.server({1500: ("2.16.0", bird_bytes(build=1500, version="2.16.0", generic=True))}, 1500)

    r = update_rig.run("-G", "-U", "-d", SERIAL_TEXT, "-t", "TCP")

    assert r.returncode == 0, r.stdout + r.stderr
    assert_runs(net.module(SERIAL), 1500, "2.16.0")
    settings = update_rig.settings()
    assert settings["LATEST_DOWNLOAD"] == "1500.bird"
    assert settings["LATEST_TRANSFER"] == "1500.bird"
    assert (update_rig.folder() / "1500.bird").exists()


def test_update_through_a_router_reaches_the_module_behind_it(update_rig, tmp_path):
    config = {"modules": [{"serial": "%08X" % ROUTER, "model": 0x19, "address": 2,
                           "bus": [{"serial": "%08X" % ROUTED, "model": MODEL, "address": 6}]}]}
    net = update_rig.network(config)
    path = tmp_path / "routed.bird"
    path.write_bytes(bird_bytes(build=1777, version="2.15.5", serial=ROUTED))

    r = update_rig.run("-U", "-d", "%08X" % ROUTED, "-r", "%08X" % ROUTER, "-t", "TCP", "-f", str(path))

    assert r.returncode == 0, r.stdout + r.stderr
    assert_runs(net.module(ROUTED), 1777, "2.15.5")
    assert net.module(ROUTER)["build"] == 1000
    assert net.module(ROUTER)["protocol_errors"] == []


def test_model_mismatch_is_refused_unless_overridden(update_rig, tmp_path):
    net = update_rig.network(one_module())
    path = tmp_path / "other-model.bird"
    path.write_bytes(bird_bytes(build=1400, version="2.15.4", model_name="Quad3Hub", model=0x17))

    refused = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path))
    assert refused.returncode == 1
    assert "Connected device model and Bird file model do not match [QuadPD-Hub]" in refused.stderr
    assert "Birdfile failed validation" in refused.stderr
    assert net.module(SERIAL)["upgrade"]["prepares"] == []
    assert net.module(SERIAL)["mode"] == "firmware"

    accepted = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-OVERRIDE")
    assert accepted.returncode == 0, accepted.stderr
    assert net.module(SERIAL)["build"] == 1400


def test_generic_image_reaches_the_module_with_its_serial_number(update_rig, tmp_path):
    net = update_rig.network(one_module())
    path = tmp_path / "generic.bird"
    path.write_bytes(bird_bytes(build=1600, version="2.15.2", generic=True))

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path))

    assert r.returncode == 0, r.stderr
    flash = net.module(SERIAL)["flash"]
    assert flash["serial_word"] == SERIAL
    assert flash["descriptor_text"] == SERIAL_TEXT
    assert net.module(SERIAL)["build"] == 1600


def run_with_checksum_fault_in_loader(rig, net, count, *args):
    """Runs the update and spoils the next `count` sums once the module runs its loader. The
    module does not answer LOAD, so the host waits about two seconds before the firmware
    goes: time enough to set the fault before the first firmware sum."""
    net.set_fault(SERIAL, "silent_at_load", True)
    proc = rig.popen(*args)
    try:
        net.wait_for(lambda s: s["modules"][SERIAL_TEXT]["mode"] == "loader", timeout=30, interval=0.02)
        net.set_fault(SERIAL, "wrong_checksum", count)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, out, err


@pytest.mark.parametrize("uei", ["1", "0"], ids=["uei-bytes", "data-packets"])
def test_a_corrupted_checksum_is_retried_then_the_update_succeeds(update_rig, tmp_path, uei):
    net = update_rig.network(one_module())
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234))

    rc, out, err = run_with_checksum_fault_in_loader(update_rig, net, 1, "-U", "-d", SERIAL_TEXT, "-t", "TCP",
                                                     "-f", str(path), "-m", uei)

    assert rc == 0, out + err
    assert "  Retry 1" in out
    assert "  Retry 2" not in out
    assert_runs(net.module(SERIAL), 1234, "2.15.7")


def test_five_failures_of_one_block_end_the_update(update_rig, tmp_path):
    net = update_rig.network(one_module())
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234))
    update_rig.write_settings({"LATEST_TRANSFER": "1000.bird"})

    rc, out, err = run_with_checksum_fault_in_loader(update_rig, net, 100, "-U", "-d", SERIAL_TEXT, "-t", "TCP",
                                                     "-f", str(path), "-m", "0")

    assert rc == 1, out + err
    assert "  Retry 4" in out
    assert "  Retry 5" not in out
    assert "Update time" not in out
    module = net.module(SERIAL)
    assert len(module["upgrade"]["sums"]) >= 5
    assert module["reboots"] == 0
    assert module["build"] == 1000
    assert update_rig.settings()["LATEST_TRANSFER"] == "1000.bird"


def test_a_dropped_link_ends_the_update_in_bounded_time_and_keeps_the_settings(update_rig, tmp_path):
    net = update_rig.network(one_module())
    path = tmp_path / "big.bird"
    path.write_bytes(bird_bytes(build=1234, firmware=[(0, 200000)]))
    update_rig.write_settings({"LATEST_TRANSFER": "1000.bird", "LAST_TRANSFER_DATE": "Mon Jan  1 00:00:00 2024"})
    before = (update_rig.folder() / ".settings").read_bytes()

    proc = update_rig.popen("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-m", "0")
    try:
        net.wait_for(lambda s: s["modules"][SERIAL_TEXT]["mode"] == "loader"
                     and s["modules"][SERIAL_TEXT]["upgrade"]["writes"], timeout=30, interval=0.02)
        started = time.monotonic()
        net.set_fault(SERIAL, "refuse", True)
        net.drop(SERIAL)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 1, out + err
    assert time.monotonic() - started < 30
    assert "Update time" not in out
    assert (update_rig.folder() / ".settings").read_bytes() == before
    assert net.module(SERIAL)["reboots"] == 0
