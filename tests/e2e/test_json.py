"""--json: one JSON document on standard output, parsed and checked here field by field;
the lines a person reads go to standard error, and the exit status is what it is without it."""
import json

import pytest

from fixtures_recovery import DEFAULT_UID
from fixtures_server import BUILDS, JWT, SERIAL
from fixtures_update import SERIAL as MODULE, SERIAL_TEXT, bird_bytes, module_config


def document(r):
    """The whole of standard output is the one document."""
    doc = json.loads(r.stdout)
    assert isinstance(doc, dict)
    assert doc["exit_status"] == r.returncode
    assert doc["ok"] is (r.returncode == 0)
    assert all(line in r.stderr.splitlines() for line in doc["errors"])
    return doc


def test_discovery_document_lists_each_module_with_its_readings(module_netns, run_updater_netns, tmp_path):
    modules = [{"serial": "40F5849A", "model": 0x04, "address": 2, "version": "2.11.5", "build": 4321,
                "name": "Bench hub"},
               {"serial": "0BADF00D", "model": 0x06, "address": 4, "faults": {"refuse": True}}]
    with module_netns.module_net({"modules": modules}, state_dir=tmp_path / "net"):
        status, out, err, _ = run_updater_netns(module_netns, "-D", "-t", "TCP", "--json")

    class R:
        returncode, stdout, stderr = status, out, err
    doc = document(R)
    assert status == 0
    assert "Discovered Devices: (TCPIP)" in err, "the table goes to standard error"
    assert doc["command"] == "discover" and doc["router"] is None
    by_serial = {d["serial"]: d for d in doc["devices"]}
    assert set(by_serial) == {"40F5849A", "0BADF00D"}
    hub = by_serial["40F5849A"]
    assert (hub["model"], hub["version"], hub["build"], hub["name"]) == ("Quad2Hub", "2.11.5", 4321, "Bench hub")
    assert (hub["link"], hub["module_address"], hub["router_address"], hub["error"]) == ("TCPIP", 2, 0, 0)
    assert hub["ip"] == module_netns.MODULE_ADDR
    refused = by_serial["0BADF00D"]
    assert refused["error"] != 0 and refused["version"] is None and refused["build"] is None


def test_server_documents_for_builds_local_builds_jwt_and_download(update_server, run_updater, down_url):
    builds = run_updater(update_server.url, "-B", "-d", SERIAL, "--json")
    doc = document(builds)
    assert builds.returncode == 0 and doc["command"] == "builds" and doc["serial"] == SERIAL
    assert doc["builds"] == [{"build": 124, "version": "1.10.0"}, {"build": 123, "version": "1.2.3"},
                             {"build": 99, "version": "0.9.9"}]
    assert "Build List for device [%s]:" % SERIAL in builds.stderr

    got = run_updater(update_server.url, "-G", "-d", SERIAL, "-b", "124", "--json")
    doc = document(got)
    assert got.returncode == 0 and doc["command"] == "download"
    assert doc["download"] == {"serial": SERIAL, "build": 124}

    local = run_updater(update_server.url, "-L", "-d", SERIAL, "--json")
    doc = document(local)
    assert local.returncode == 0 and doc["command"] == "local_builds"
    assert doc["builds"] == [{"build": 124, "version": BUILDS[124]}]

    jwt = run_updater(update_server.url, "-J", "-d", SERIAL, "--json")
    doc = document(jwt)
    assert jwt.returncode == 0 and doc["jwt"] == JWT and jwt.stdout.count(JWT) == 1

    # Failures keep their exit status; the document says what went wrong.
    for words, command in ((["-B", "-d", SERIAL], "builds"), (["-J", "-d", SERIAL], "jwt")):
        failed = run_updater(down_url, *words, "--json")
        doc = document(failed)
        assert failed.returncode == 1 and doc["command"] == command and doc["errors"]
    missing = run_updater(down_url, "-B", "--json")
    doc = document(missing)
    assert missing.returncode == 1 and doc["serial"] is None and doc["builds"] == []
    assert "Error must supply a serial number for the List Builds command" in doc["errors"]


def test_fingerprint_document(recovery_rig):
    rom = recovery_rig.isp()
    r = recovery_rig.run("-N", "-s", rom.slave_path, "--json")
    doc = document(r)
    assert r.returncode == 0 and doc["command"] == "fingerprint"
    assert doc["fingerprint"] == ["%08X" % w for w in DEFAULT_UID]


@pytest.mark.parametrize("fault, status, result", [(None, 0, "verified"), ("boot_old_firmware", 1, "wrong_firmware")])
def test_update_document_reports_from_to_and_what_runs(update_rig, tmp_path, fault, status, result):
    update_rig.network({"modules": [module_config(faults={fault: True} if fault else {})]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7"))

    r = update_rig.run("-U", "-d", SERIAL_TEXT, "-t", "TCP", "-f", str(path), "--json",
                       env={"UPDATER_TEST_VERIFY_WAIT_MS": "1500"})

    doc = document(r)
    assert r.returncode == status and doc["command"] == "update"
    [module] = doc["modules"]
    assert module["serial"] == "%08X" % MODULE and module["model"] == "QuadPD-Hub"
    assert module["from"] == {"version": "2.10.4", "build": 1000}
    assert module["to"] == {"version": "2.15.7", "build": 1234}
    assert module["result"] == result
    assert module["seconds"] > 0
    if fault is None:
        assert module["runs"] == module["to"] and module["error"] is None
        assert "Verified: module %s runs 2.15.7 (build 1234)" % SERIAL_TEXT in r.stderr
    else:
        assert module["runs"] == {"version": "2.10.4", "build": 1000}
        assert module["error"] in doc["errors"]


def test_bad_command_line_and_help_still_give_a_document(run_updater, down_url):
    bad = run_updater(down_url, "-U", "-d", "zz", "--json")
    doc = document(bad)
    assert bad.returncode == 1 and doc["command"] is None
    # Every line of the error stream, the short usage after the parse's own line included.
    assert doc["errors"][0] == "Invalid serial number obtained from argument [zz]"
    assert "Application Usage:" in doc["errors"]
    usage = run_updater(down_url, "--json", "-h")
    doc = document(usage)
    assert usage.returncode == 0 and doc["command"] == "usage"
