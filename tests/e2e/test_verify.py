"""After an update the program finds the module again and reads what it runs: the update
counts only when that is the file's version and build. Directly over TCP/IP and through a
routing module, against the virtual module network's reboot faults."""
import time

import pytest

from fixtures_update import ROUTED, ROUTER, SERIAL, SERIAL_TEXT, bird_bytes, module_config

# Long enough for a module that does come back; short enough that "never" ends soon.
SHORT_WAIT = {"UPDATER_TEST_VERIFY_WAIT_MS": "3000"}


def direct(fault=None):
    return {"modules": [module_config(faults={fault: True} if fault else {})]}


def routed(fault=None):
    behind = {"serial": "%08X" % ROUTED, "model": 0x13, "address": 6, "faults": {fault: True} if fault else {}}
    return {"modules": [{"serial": "%08X" % ROUTER, "model": 0x19, "address": 2, "bus": [behind]}]}


# (network, serial, extra words, fault, --no-verify, expected status, expected line, stream)
CASES = [
    pytest.param(direct, SERIAL, [], None, False, 0, "Verified: module 40F5849A runs 2.15.7 (build 1234)", "out",
                 id="direct-verified"),
    pytest.param(direct, SERIAL, [], "boot_old_firmware", False, 1,
                 "Verification failed: module 40F5849A runs 2.10.4 (build 1000), not 2.15.7 (build 1234)", "err",
                 id="direct-old-firmware"),
    pytest.param(direct, SERIAL, [], "no_return", False, 1,
                 "Verification failed: module 40F5849A did not come back within 3.0 s", "err", id="direct-no-return"),
    pytest.param(direct, SERIAL, [], "boot_old_firmware", True, 0, None, None, id="direct-no-verify"),
    pytest.param(routed, ROUTED, ["-r", "%08X" % ROUTER], None, False, 0,
                 "Verified: module 55667788 runs 2.15.7 (build 1234)", "out", id="routed-verified"),
    pytest.param(routed, ROUTED, ["-r", "%08X" % ROUTER], "boot_old_firmware", False, 1,
                 "Verification failed: module 55667788 runs 2.10.4 (build 1000), not 2.15.7 (build 1234)", "err",
                 id="routed-old-firmware"),
    pytest.param(routed, ROUTED, ["-r", "%08X" % ROUTER], "no_return", False, 1,
                 "Verification failed: module 55667788 did not come back within 3.0 s", "err", id="routed-no-return"),
]


@pytest.mark.parametrize("network, serial, extra, fault, no_verify, status, line, stream", CASES)
def test_update_is_verified_by_reading_the_module_back(update_rig, tmp_path, network, serial, extra, fault,
                                                       no_verify, status, line, stream):
    net = update_rig.network(network(fault))
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", serial=serial))
    words = ["-U", "-d", "%08X" % serial, "-t", "TCP", "-f", str(path)] + extra
    if no_verify:
        words.append("--no-verify")

    started = time.monotonic()
    r = update_rig.run(*words, env=SHORT_WAIT)
    took = time.monotonic() - started

    assert r.returncode == status, r.stdout + r.stderr
    module = net.module(serial)
    assert module["reboots"] == 1 and module["fwinfo"]["build"] == 1234, "the firmware was written every time"
    out_lines, err_lines = r.stdout.splitlines(), r.stderr.splitlines()
    verdicts = [x for x in out_lines + err_lines if x.startswith(("Verified:", "Verification failed:"))]
    if line is None:
        assert verdicts == []
    else:
        assert verdicts == [line], "exactly one line says how it ended"
        assert line in (out_lines if stream == "out" else err_lines)
    settings = update_rig.settings(serial)
    # The transfer happened in every case; only a module read back running the file counts as verified.
    assert settings["LATEST_TRANSFER"] == str(path)
    if status == 0 and not no_verify:
        assert settings["LATEST_VERIFIED"] == "1234.bird"
        assert time.strptime(settings["LAST_VERIFIED_DATE"], "%a %b %d %H:%M:%S %Y")
    else:
        assert "LATEST_VERIFIED" not in settings and "LAST_VERIFIED_DATE" not in settings
    if fault == "no_return":
        assert took < 60, "the wait for a module that never returns is bounded"
