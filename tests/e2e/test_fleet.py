"""-U --all: every module found over TCP/IP (or behind a router) is updated, side by side, and
each verified; a module that refuses its firmware, one that reboots into its old firmware and
one that never comes back fail on their own while the others end updated and verified."""
import json
import re

from fixtures_update import ROUTER, bird_bytes

MODEL = 0x13  # QuadPD-Hub
OTHER_MODEL = 0x04  # Quad2Hub
SHORT_WAIT = {"UPDATER_TEST_VERIFY_WAIT_MS": "3000"}


def module(serial, address, **extra):
    cfg = {"serial": serial, "model": MODEL, "address": address, "serial_offset": 0x40, "descriptor_offset": 0x48}
    cfg.update(extra)
    return cfg


def summary_rows(text):
    return {line.split()[0]: line for line in text.splitlines() if re.match(r"^[0-9A-F]{8}  ", line)}


def test_fleet_from_the_server_updates_the_good_modules_and_reports_each_failure(update_rig):
    good = ["1000000A", "1000000C", "1000000E"]
    config = {"modules": [
        module("1000000A", 2), module("1000000C", 4), module("1000000E", 6),
        module("20000002", 8, faults={"prepare_error": "firmware"}),   # refuses the firmware
        module("20000004", 10, faults={"boot_old_firmware": True}),    # reboots into the old firmware
        module("20000006", 12, faults={"no_return": True}),            # never comes back
        module("30000000", 14, version="2.16.0", build=1500),          # already runs the target
    ]}
    net = update_rig.network(config)
    update_rig.server({1500: ("2.16.0", bird_bytes(build=1500, version="2.16.0", generic=True))}, 1500)

    r = update_rig.run("-G", "-U", "--all", "-t", "TCP", "--jobs", "4", "--json", env=SHORT_WAIT, timeout=300)

    assert r.returncode == 1, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["command"] == "update" and doc["exit_status"] == 1 and doc["ok"] is False
    results = {m["serial"]: m for m in doc["modules"]}
    assert set(results) == {m["serial"] for m in config["modules"]}
    for serial in good:
        entry = results[serial]
        assert entry["result"] == "verified", entry
        assert entry["from"] == {"version": "2.10.4", "build": 1000}
        assert entry["to"] == entry["runs"] == {"version": "2.16.0", "build": 1500}
        state = net.module(serial)
        assert (state["build"], state["version_text"], state["protocol_errors"]) == (1500, "2.16.0", [])
        assert state["flash"]["serial_word"] == int(serial, 16), "each module got its own serial number"
        settings = update_rig.settings(int(serial, 16))
        assert settings["LATEST_VERIFIED"] == "1500.bird" and settings["LATEST_DOWNLOAD"] == "1500.bird"
    assert results["20000002"]["result"] == "failed" and results["20000002"]["error"]
    assert net.module("20000002")["build"] == 1000
    old = results["20000004"]
    assert old["result"] == "wrong_firmware" and old["runs"] == {"version": "2.10.4", "build": 1000}
    assert results["20000006"]["result"] == "no_return"
    assert "did not come back" in results["20000006"]["error"]
    assert results["30000000"]["result"] == "up_to_date"
    assert net.module("30000000")["upgrade"]["prepares"] == [] and net.module("30000000")["reboots"] == 0
    for serial in ("20000004", "20000006", "30000000"):
        assert "LATEST_VERIFIED" not in update_rig.settings(int(serial, 16))
    # The human summary went to standard error, one row per module.
    rows = summary_rows(r.stderr)
    assert set(rows) == set(results)
    assert re.search(r"2\.10\.4 \(1000\)\s+2\.16\.0 \(1500\)\s+verified\s+\d+\.\d s$", rows["1000000A"])
    assert "3 of 7 modules failed" in doc["errors"]


def test_fleet_from_a_file_leaves_other_models_and_current_modules_alone(update_rig, tmp_path):
    net = update_rig.network({"modules": [
        module("1000000A", 2), module("1000000C", 4, version="2.15.7", build=1234),
        module("40000000", 6, model=OTHER_MODEL)]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", generic=True))

    r = update_rig.run("-U", "--all", "-t", "TCP", "-f", str(path), timeout=300)

    assert r.returncode == 0, r.stdout + r.stderr
    rows = summary_rows(r.stdout)
    assert re.search(r"2\.10\.4 \(1000\)\s+2\.15\.7 \(1234\)\s+verified", rows["1000000A"])
    assert re.search(r"up_to_date", rows["1000000C"]) and re.search(r"other_model", rows["40000000"])
    assert "[1000000A] Verified: module 1000000A runs 2.15.7 (build 1234)" in r.stdout.splitlines()
    assert net.module("1000000A")["build"] == 1234
    assert net.module("40000000")["connections"] == 1, "read by the discovery, never updated"
    assert net.module("1000000C")["reboots"] == 0


def test_fleet_behind_a_router_updates_its_modules_one_at_a_time(update_rig, tmp_path):
    behind = [module("5000000%d" % n, 4 + 2 * n) for n in range(3)]
    behind[1]["faults"] = {"boot_old_firmware": True}
    net = update_rig.network({"modules": [{"serial": "%08X" % ROUTER, "model": 0x19, "address": 2, "bus": behind}]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", generic=True))

    r = update_rig.run("-U", "--all", "-r", "%08X" % ROUTER, "-t", "TCP", "-f", str(path), "--jobs", "8",
                       "--json", env=SHORT_WAIT, timeout=300)

    assert r.returncode == 1, r.stdout + r.stderr
    results = {m["serial"]: m["result"] for m in json.loads(r.stdout)["modules"]}
    assert results == {"50000000": "verified", "50000001": "wrong_firmware", "50000002": "verified"}
    assert "Updating 3 of 3 modules, 1 at a time" in r.stderr
    assert net.module("50000000")["build"] == 1234 and net.module("50000002")["build"] == 1234
    assert net.module("%08X" % ROUTER)["build"] == 1000
