"""An update server that lies, drips or sends terminal control sequences: nothing it sends is
stored unless it is a firmware file that could be sent, no request outlives its deadline, and
its text reaches the terminal with its control characters replaced."""
import time

import pytest

import birdmaker
from fixtures_common import read_settings
from fixtures_server import BUILDS, SERIAL, make_bird

# A short overall request deadline, so the dripping server costs seconds here.
DEADLINE_S = 3
# Generous: the deadline, start-up and a loaded machine; without a deadline the runs last for ever.
HANG_BOUND_S = 40


def damaged_bird(**damage):
    data, _ = birdmaker.build_bird(birdmaker.BirdSpec(build=123, version="1.2.3", seed=123, **damage))
    return data


def keep_good_download(run_updater, update_server, folder):
    """A good 123.bird and its record, which a bad download must leave as they are."""
    r = run_updater(update_server.url, "-G", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    return (folder / "123.bird").read_bytes(), read_settings(folder)


@pytest.mark.parametrize("setup", [
    "junk_bird", "cut_bird",
    "empty_firmware", "overlong_last", "offsets_outside",
])
def test_download_that_is_no_sendable_firmware_file_is_neither_stored_nor_recorded(
        update_server, run_updater, device_folder, setup):
    good, settings = keep_good_download(run_updater, update_server, device_folder)
    if setup in ("junk_bird", "cut_bird"):
        update_server.set_failure(setup, ops=["bird"])
    else:
        damage = {"empty_firmware": {"empty_firmware": True}, "overlong_last": {"overlong_last": 3},
                  "offsets_outside": {"serial_offsets": (0x100000, 0x100008)}}[setup]
        update_server.add_build(123, BUILDS[123], damaged_bird(**damage))
    time.sleep(1.1)  # a record written now would carry another time stamp

    r = run_updater(update_server.url, "-G", "-d", SERIAL)

    assert r.returncode == 1, r.stdout
    assert "Failed to retrieve a valid BIRD file" in r.stderr
    assert (device_folder / "123.bird").read_bytes() == good
    assert read_settings(device_folder) == settings
    assert sorted(p.name for p in device_folder.iterdir()) == [".settings", "123.bird"]


def test_current_build_beyond_32_bits_is_no_answer_for_a_download(update_server, run_updater, device_folder):
    # 2^32 + 123 cut to 32 bits would fetch build 123.
    update_server.index["current"] = 2 ** 32 + 123
    r = run_updater(update_server.url, "-G", "-d", SERIAL)
    assert r.returncode == 1
    assert "No build information for device" in r.stderr
    assert not (device_folder / "123.bird").exists()
    assert all("op=bird" not in u for u in update_server.urls())

    # -U likewise: with build 123 in the store and nothing recorded, no build is chosen.
    device_folder.mkdir(parents=True, exist_ok=True)
    (device_folder / "123.bird").write_bytes(make_bird(123, BUILDS[123]))
    r = run_updater(update_server.url, "-U", "-d", SERIAL)
    assert r.returncode == 1
    assert "Could not find valid build for this device." in r.stderr
    assert "Updating firmware with build" not in r.stdout


@pytest.mark.parametrize("command, op", [
    (["-G"], "bird"), (["-G"], "hi"), (["-B"], "builds"), (["-J"], "ent_jwt"), (["-U"], "qu"),
])
def test_dripping_server_is_given_up_at_the_request_deadline(update_server, run_updater, private_env,
                                                             device_folder, command, op):
    update_server.set_failure("drip", ops=[op])
    private_env["env"]["UPDATER_TEST_HTTP_DEADLINE_S"] = str(DEADLINE_S)
    started = time.monotonic()
    r = run_updater(update_server.url, *command, "-d", SERIAL, timeout=HANG_BOUND_S + 30)
    elapsed = time.monotonic() - started
    update_server.release_stalled()
    assert r.returncode == 1
    assert elapsed < HANG_BOUND_S
    assert "LATEST_DOWNLOAD" not in read_settings(device_folder)


CONTROL = "\x1b]0;owned\x07\x1b[2J\x9b31m"


def test_server_text_reaches_the_terminal_without_control_characters(update_server, run_updater):
    update_server.index["jwt"] = "eyJh" + CONTROL + ".eyJm.c2ln"
    update_server.index["builds"]["125"] = "1.2.3\x1b[2J"
    for command in (["-J"], ["-B"]):
        r = run_updater(update_server.url, *command, "-d", SERIAL)
        assert r.returncode == 0, r.stderr
        printed = r.stdout + r.stderr
        assert "\x1b" not in printed and "\x07" not in printed and "\x9b" not in printed, command
    assert "eyJh" in run_updater(update_server.url, "-J", "-d", SERIAL).stdout
