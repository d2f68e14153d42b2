"""The update server commands end to end: build/Updater against the local update server,
with the store and HOME in temporary folders."""
import re
import time

import pytest

from fixtures_common import project_version, read_settings, run_on_terminal
from fixtures_server import BUILDS, FIRMWARE_ID, JWT, SERIAL, UNLISTED_BUILD, make_bird

PING = "/cgi/u?op=hi&rv=2&"
QUERY = f"/cgi/u?op=qu&sn={SERIAL}&"
LIST = f"/cgi/u?op=builds&sn={SERIAL}&"


def bird_url(build):
    return f"/cgi/u?bld={build}&fw={FIRMWARE_ID}&no_cal=false&op=bird&sn={SERIAL}&"


def assert_nothing_downloaded(folder):
    assert not list(folder.glob("*.bird")) if folder.exists() else True
    settings = read_settings(folder)
    assert "LATEST_DOWNLOAD" not in settings
    assert "LAST_DOWNLOAD_DATE" not in settings


# ---- -G


def test_get_latest_build_stores_the_file_and_records_it(update_server, run_updater, device_folder):
    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-X", "0x10000")
    assert r.returncode == 0, r.stderr
    for line in (f"Retrieving firmware for device with serial number {SERIAL}", "No build specified",
                 "Using Latest build", "Retrieving build 123", "Validating build 123 with server",
                 "Build 123 is valid"):
        assert line in r.stdout.splitlines()
    assert "Could not find device in our update history." in r.stderr
    assert update_server.urls() == [PING, QUERY, LIST, bird_url(123)]
    assert update_server.user_agents == [f"Updater/{project_version()}"] * 4
    assert (device_folder / "123.bird").read_bytes() == make_bird(123, BUILDS[123])
    settings = read_settings(device_folder)
    assert settings["LATEST_DOWNLOAD"] == "123.bird"
    # ctime() without its newline: "Sat Dec 12 18:28:46 2026"
    assert re.fullmatch(r"\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}", settings["LAST_DOWNLOAD_DATE"])


def test_get_named_builds_overwrites_the_record_each_time(update_server, run_updater, device_folder):
    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", "124")
    assert r.returncode == 0, r.stderr
    assert "Retrieving firmware build 124" in r.stdout
    assert update_server.urls() == [PING, QUERY, LIST, bird_url(124)]
    assert read_settings(device_folder)["LATEST_DOWNLOAD"] == "124.bird"

    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", "99")
    assert r.returncode == 0, r.stderr
    assert (device_folder / "124.bird").read_bytes() == make_bird(124, BUILDS[124])
    assert (device_folder / "99.bird").read_bytes() == make_bird(99, BUILDS[99])
    assert read_settings(device_folder)["LATEST_DOWNLOAD"] == "99.bird"


def test_unlisted_build_is_refused_unless_overridden(update_server, run_updater, device_folder):
    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", str(UNLISTED_BUILD))
    assert r.returncode == 1
    assert f"No valid build {UNLISTED_BUILD}" in r.stderr
    assert update_server.urls() == [PING, QUERY, LIST]
    assert_nothing_downloaded(device_folder)

    update_server.requests.clear()
    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", str(UNLISTED_BUILD), "-OVERRIDE")
    assert r.returncode == 0, r.stderr
    assert f"Override specified, skipping validation of build {UNLISTED_BUILD}" in r.stdout
    assert update_server.urls() == [PING, QUERY, bird_url(UNLISTED_BUILD)]
    assert (device_folder / f"{UNLISTED_BUILD}.bird").read_bytes() == make_bird(UNLISTED_BUILD, "3.0.0")


def test_non_numeric_build_option_reads_as_build_0_which_means_latest(update_server, run_updater,
                                                                      device_folder):
    # The command line turns a -b value that is not a number into "0", and build 0 is "latest".
    r = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", "abc")
    assert r.returncode == 0, r.stderr
    assert "Retrieving firmware build 0" in r.stdout
    assert "Retrieving build 123" in r.stdout
    assert update_server.urls()[-1] == bird_url(123)
    assert read_settings(device_folder)["LATEST_DOWNLOAD"] == "123.bird"


def test_server_that_is_down_fails_every_server_command(down_url, run_updater, device_folder):
    for command in (["-G"], ["-B"], ["-J"]):
        r = run_updater(down_url, *command, "-d", SERIAL, timeout=30)
        assert r.returncode == 1, command
        assert f"Server request failed for {down_url}" in r.stderr, command
    assert not device_folder.exists()


@pytest.mark.parametrize("mode, op, message", [
    ("status404", "hi", "Server request failed for"),
    ("not_ok", "hi", "Server request failed for"),
    ("drop", "hi", "Server request failed for"),
    ("status404", "qu", "No build information for device"),
    ("not_ok", "qu", "No build information for device"),
    ("not_ok", "builds", "No valid build 123"),
    ("status404", "bird", "Failed to retrieve a valid BIRD file"),
    ("not_ok", "bird", "Failed to retrieve a valid BIRD file"),
    ("drop", "bird", "Failed to retrieve a valid BIRD file"),
    ("truncated", "bird", "Failed to retrieve a valid BIRD file"),
    ("short_base64", "bird", "Failed to decode the BIRD file sent by the server"),
    ("bad_base64", "bird", "Failed to decode the BIRD file sent by the server"),
    # The firmware line must end with a bare line feed: a CR makes it no base64 text.
    ("crlf", "bird", "Failed to decode the BIRD file sent by the server"),
])
def test_failed_download_says_why_and_writes_nothing(update_server, run_updater, device_folder, mode, op,
                                                     message):
    update_server.set_failure(mode, ops=[op])
    r = run_updater(update_server.url, "-G", "-d", SERIAL, timeout=30)
    assert r.returncode == 1, r.stdout
    assert message in r.stderr
    assert_nothing_downloaded(device_folder)


def test_stalled_download_is_abandoned_in_bounded_time(update_server, run_updater, device_folder):
    update_server.set_failure("stall_body", ops=["bird"])
    started = time.monotonic()
    r = run_updater(update_server.url, "-G", "-d", SERIAL, timeout=90)
    assert r.returncode == 1
    assert "Download failed" in r.stderr
    assert "Failed to retrieve a valid BIRD file" in r.stderr
    assert time.monotonic() - started < 60
    assert_nothing_downloaded(device_folder)


def test_spinner_turns_on_a_terminal_only(update_server, updater_bin, private_env, run_updater):
    update_server.delays["bird"] = 1.0
    cmd = [updater_bin, "-u", update_server.url, "-i", str(private_env["store"]), "-G", "-d", SERIAL]
    status, seen, err = run_on_terminal(cmd, private_env["env"], timeout=30)
    assert status == 0, err
    frames = re.findall(rb"\r \(Downloading\) (\.+) {6}\r", seen)
    assert len(frames) >= 3, seen
    assert frames[:3] == [b".", b"..", b"..."]
    assert b"\r" + b" " * 88 + b"\r" in seen

    r = run_updater(update_server.url, "-G", "-d", SERIAL)
    assert r.returncode == 0
    assert "\r" not in r.stdout and "Downloading" not in r.stdout


# ---- -B, -L, -J


def test_build_list_shows_highest_version_first(update_server, run_updater):
    update_server.index["builds"].update({"125": "2.0.1", "126": "not.a.version", "127": "1.2.300"})
    r = run_updater(update_server.url, "-B", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    assert update_server.urls() == [PING, LIST]
    lines = r.stdout.splitlines()
    start = lines.index(f"Build List for device [{SERIAL}]:")
    assert lines[start + 2] == "Build          \tVersion        "
    rows = [line.split("\t") for line in lines[start + 3:]]
    assert [(b.strip(), v.strip()) for b, v in rows] == [
        # 1.2.300 ranks as 1.2.44: each part counts modulo 256, as on the device.
        ("125", "2.0.1"), ("124", "1.10.0"), ("127", "1.2.300"), ("123", "1.2.3"), ("99", "0.9.9"),
        ("126", "not.a.version")]


def test_build_list_failures(update_server, run_updater):
    update_server.set_failure("not_ok", ops=["builds"])
    r = run_updater(update_server.url, "-B", "-d", SERIAL)
    assert r.returncode == 1
    assert f"Failed to retrieve builds for {SERIAL}" in r.stderr
    assert f"No builds found for device [{SERIAL}]" in r.stdout

    update_server.clear_failure()
    update_server.index["builds"].clear()
    r = run_updater(update_server.url, "-B", "-d", SERIAL)
    assert f"No builds found for device [{SERIAL}]" in r.stdout


def test_build_list_survives_crlf_line_ends(update_server, run_updater):
    update_server.set_failure("crlf")
    r = run_updater(update_server.url, "-B", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    assert "124            \t1.10.0         " in r.stdout.splitlines()
    assert "\r" not in r.stdout


def test_local_build_list_shows_bird_versions_and_other_files(down_url, run_updater, device_folder):
    device_folder.mkdir(parents=True)
    (device_folder / "100.bird").write_bytes(make_bird(100, "2.15.3"))
    (device_folder / "notes.txt").write_text("not firmware\n")
    (device_folder / "101.bird").write_bytes(b"damaged")
    r = run_updater(down_url, "-L", "-d", SERIAL)  # the store alone, no server
    assert r.returncode == 0, r.stderr
    rows = [line.split("\t") for line in r.stdout.splitlines() if "\t" in line][1:]
    assert sorted((b.strip(), v.strip()) for b, v in rows) == [("100", "2.15.3"), ("101", ""), ("notes.txt", "")]


def test_local_build_list_of_unknown_device_is_empty(down_url, run_updater):
    r = run_updater(down_url, "-L", "-d", SERIAL)
    assert r.returncode == 0
    assert f"No builds found for device [{SERIAL}]" in r.stdout


def test_jwt_is_printed(update_server, run_updater):
    r = run_updater(update_server.url, "-J", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    assert update_server.urls() == [PING, f"/cgi/u?json=false&op=ent_jwt&sn={SERIAL}&"]
    assert JWT in r.stdout.splitlines()


@pytest.mark.parametrize("token", ["only.two", "a.bb.cc"])
def test_malformed_jwt_is_a_failure(update_server, run_updater, token):
    update_server.index["jwt"] = token
    r = run_updater(update_server.url, "-J", "-d", SERIAL)
    assert r.returncode == 1
    assert f"Failed to retrieve jwt for {SERIAL}" in r.stderr
    assert token not in r.stdout


def test_jwt_with_crlf_line_ends_has_no_carriage_return(update_server, run_updater):
    update_server.set_failure("crlf")
    r = run_updater(update_server.url, "-J", "-d", SERIAL)
    assert r.returncode == 0, r.stderr
    assert JWT + "\n" in r.stdout
    assert "\r" not in r.stdout
