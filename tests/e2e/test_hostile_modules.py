"""Hostile firmware files and hostile modules over TCP/IP, inside private network namespaces:
a file that could not be sent whole is refused before the module hears of it, and no wait
outlasts its deadline, however much the module or anyone else sends."""
import time

import pytest

import birdmaker
from fixtures_update import MODEL, MODEL_NAME, SERIAL, SERIAL_TEXT, bird_bytes, module_config
from qlnet import wire

# Generous for a loaded machine; without the deadlines these runs never end.
HANG_BOUND_S = 60


def one_module(**extra):
    return {"modules": [module_config(**extra)]}


def damaged_bird(generic=False, **damage):
    spec = birdmaker.BirdSpec(build=1234, serial=0 if generic else SERIAL, model=MODEL, model_name=MODEL_NAME,
                              generic=generic, seed=1234, **damage)
    return birdmaker.build_bird(spec)[0]


@pytest.mark.parametrize("damage, message", [
    ({"empty_firmware": True}, "Failed to load bird file: it holds no firmware"),
    ({"overlong_last": 3}, "Failed to load bird file"),
    ({"generic": True, "serial_offsets": (0x100000, 0x100010)},
     "Failed to load bird file: its serial number offsets lie outside the firmware image"),
    ({"generic": True, "serial_offsets": (0xFFFFFFFE, 0)},
     "Failed to load bird file: its serial number offsets lie outside the firmware image"),
], ids=["empty-firmware-blocks", "record-into-checksum", "offsets-outside", "offset-wrapping"])
def test_file_that_cannot_be_sent_whole_is_refused_before_the_module_hears_of_it(update_rig, tmp_path, damage,
                                                                                 message):
    net = update_rig.network(one_module())
    path = tmp_path / "damaged.bird"
    path.write_bytes(damaged_bird(**damage))

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "-OVERRIDE")

    assert r.returncode == 1, r.stdout
    assert message in r.stderr
    assert "Update time" not in r.stdout
    module = net.module(SERIAL)
    assert module["upgrade"]["prepares"] == []
    assert module["mode"] == "firmware"
    assert "LATEST_TRANSFER" not in update_rig.settings()


@pytest.mark.parametrize("kind", ["mismatch", "heartbeat"])
def test_module_that_floods_instead_of_answering_does_not_hold_the_update(update_rig, tmp_path, kind):
    net = update_rig.network(one_module(faults={"flood_on": [wire.CMD_UPGRADE], "flood_kind": kind}))
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234))

    started = time.monotonic()
    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), timeout=HANG_BOUND_S + 60)
    elapsed = time.monotonic() - started

    assert r.returncode == 1, r.stdout
    assert elapsed < HANG_BOUND_S, r.stdout
    assert any(e["event"] == "fault_flood" for e in net.module(SERIAL)["events"])
    assert "LATEST_TRANSFER" not in update_rig.settings()


def test_junk_datagrams_do_not_prolong_the_discovery_window(update_rig):
    # Thirty junk datagrams, one a second: a window restarted by each would last half a minute.
    update_rig.network(one_module(faults={"junk_datagrams": 30}))
    started = time.monotonic()
    r = update_rig.run("-D", "-t", "TCP", timeout=HANG_BOUND_S)
    elapsed = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert SERIAL_TEXT in r.stdout
    assert elapsed < 15


def test_module_name_reaches_the_terminal_without_control_characters(update_rig):
    update_rig.network(one_module(version="2.15.3", name="Hub\x1b]0;owned\x07\x1b[2J"))
    r = update_rig.run("-D", "-t", "TCP")
    assert r.returncode == 0, r.stderr
    assert SERIAL_TEXT in r.stdout
    assert "Hub?]0;owned??[2J" in r.stdout
    assert "\x1b" not in r.stdout and "\x07" not in r.stdout


def test_replies_from_unreachable_sources_do_not_stretch_the_search_without_end(update_rig):
    # A hundred replies whose sources no host has: each costs a connect time-out of seconds,
    # about 40 s even when eight are read side by side.
    update_rig.network(one_module(faults={"spoofed_replies": 100}))
    started = time.monotonic()
    r = update_rig.run("-D", "-t", "TCP", timeout=HANG_BOUND_S + 60)
    elapsed = time.monotonic() - started
    assert r.returncode == 0, r.stderr
    assert SERIAL_TEXT in r.stdout
    assert "DEAD0063" in r.stdout, "every reply gets its row"
    assert elapsed < 25  # the search window and the bound of its reading
