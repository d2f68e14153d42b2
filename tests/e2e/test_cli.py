"""The command line as a user meets it: exit status, and which stream each message goes to."""
import os
import socket
import stat
import subprocess

import pytest

from fixtures_common import run_on_terminal

TIMEOUT = 20


def run(updater_bin, env, *args, store=None):
    argv = [updater_bin, *args]
    if store is not None:
        argv += ["-i", str(store)]
    return subprocess.run(argv, env=env["env"], capture_output=True, text=True, timeout=TIMEOUT)


@pytest.fixture
def closed_port():
    """A loopback port with nothing listening, so no request ever leaves the machine."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


VERSION = "Updater (Version: 2.11.5 Oct 13 2025)"

# args, exit status, lines expected on stdout, lines expected on stderr
CASES = [
    ([], 0, [VERSION], ["Application Usage:", "-H -h or --help for full usage information."]),
    (["-q"], 0, [VERSION], ["Application Usage:"]),
    (["-h", "-Y", "-d", "nothex"], 0, [VERSION], ["Parameters to commands:", "Sample usage:"]),
    (["--help"], 0, [VERSION], ["Commands:"]),
    (["-X", "0", "-h"], 0, [VERSION], ["Extended Parameters:", "Extended Commands:", "DEBUG_iMXSerial"]),
    (["-Y"], 1, [VERSION], ["Unhandled command: [-Y]", "Application Usage:"]),
    (["-U", "-d", "40F5849G"], 1, [VERSION], ["Invalid serial number obtained from argument [40F5849G]"]),
    (["-D", "-t", "usb"], 1, [VERSION],
     ["Invalid transport type:[usb]", "Must be one of the following: USB, TCPIP, RECOVER"]),
    (["-G"], 1, [VERSION], ["-G must specify a specific device via -d", "--help for usage information"]),
    (["-U"], 1, [VERSION], ["Must specify the specific device to be updated"]),
    (["-N"], 1, [VERSION], ["Must specify the serial port used for connecting"]),
    (["-B"], 1, [VERSION], ["Error must supply a serial number for the List Builds command", "Application Usage:"]),
    (["-L"], 1, [VERSION], ["Error must supply a serial number for the List Local Builds command"]),
    (["-J"], 1, [VERSION], ["Error must supply a serial number for the Get JWT command"]),
    (["-I", "-d", "40F5849A"], 0, [VERSION], []),
    (["-C"], 0, [VERSION], []),
    (["-Z", "x"], 0, [VERSION], []),
]


@pytest.mark.parametrize("args,status,out_lines,err_lines", CASES, ids=[" ".join(c[0]) or "none" for c in CASES])
def test_exit_status_and_stream_of_each_message(updater_bin, private_env, args, status, out_lines, err_lines):
    result = run(updater_bin, private_env, *args, store=private_env["store"])
    assert result.returncode == status, result.stderr
    out = result.stdout.splitlines()
    err = result.stderr.splitlines()
    for line in out_lines:
        assert line in out, result.stdout
        assert line not in err
    for line in err_lines:
        assert any(line in l for l in err), result.stderr
        assert not any(line in l for l in out)
    # Usage and errors never leak onto standard output.
    assert "Application Usage:" not in result.stdout


def test_no_command_touches_no_store(updater_bin, private_env):
    result = run(updater_bin, private_env, "-d", "1", store=private_env["store"])
    assert result.returncode == 0
    assert not (private_env["store"] / "updater").exists()
    assert not (private_env["home"] / ".vantorix").exists()


def test_store_directory_is_made_with_mode_0755_and_missing_parents(updater_bin, private_env):
    base = private_env["store"] / "deep" / "er"
    result = subprocess.run([updater_bin, "-I", "-i", str(base)], env=private_env["env"], capture_output=True,
                            text=True, timeout=TIMEOUT)
    assert result.returncode == 0, result.stderr
    mode = stat.S_IMODE(os.stat(base / "updater").st_mode)
    assert mode == 0o755 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_store_path_that_is_a_file_stops_with_status_one(updater_bin, private_env):
    blocker = private_env["store"] / "updater"
    blocker.write_text("not a directory")
    result = run(updater_bin, private_env, "-I", store=private_env["store"])
    assert result.returncode == 1
    assert f"Could not find updater directory at {blocker}" in result.stderr.splitlines()


def test_download_lines_go_to_stdout_and_a_failed_download_exits_one(updater_bin, private_env, closed_port):
    url = f"http://127.0.0.1:{closed_port}/cgi/u"
    result = run(updater_bin, private_env, "-G", "-d", "0x40F5849A", "-u", url, store=private_env["store"])
    assert result.returncode == 1
    out = result.stdout.splitlines()
    assert "Retrieving firmware for device with serial number 40F5849A" in out
    assert "No build specified" in out and "Using Latest build" in out
    assert result.stderr.strip(), "a failed download says why on standard error"


def test_debug_log_follows_the_package_mask_on_stderr(updater_bin, private_env):
    quiet = run(updater_bin, private_env, "-I", store=private_env["store"])
    loud = run(updater_bin, private_env, "-X", "0x10000", "-I", store=private_env["store"])
    wrong = run(updater_bin, private_env, "-X", "65536", "-I", store=private_env["store"])
    other = run(updater_bin, private_env, "-X", "0x400", "-I", store=private_env["store"])
    assert "Application parameters:[Updater]" not in quiet.stderr
    for result in (loud, wrong):
        assert "Application parameters:[Updater]" in result.stderr
        assert "\t[-I]" in result.stderr
        assert "Application parameters" not in result.stdout
    assert "Application parameters" not in other.stderr


def test_bad_log_mask_is_reported_but_the_command_still_runs(updater_bin, private_env):
    result = run(updater_bin, private_env, "-X", "12abc", "-I", store=private_env["store"])
    assert result.returncode == 0
    assert 'Invalid format for "-X" parameter, unprocessed characters [abc]' in result.stderr.splitlines()


def test_on_a_terminal_messages_arrive_unbuffered_and_without_redraw_debris(updater_bin, private_env):
    status, out, err = run_on_terminal([updater_bin, "-I", "-d", "1", "-i", str(private_env["store"])],
                                       private_env["env"], timeout=TIMEOUT)
    assert status == 0
    assert VERSION.encode() in out
    assert b"\r" + b" " * 88 + b"\r" not in out
    assert err == b""
