"""The program's libusb path against modules served as emulated USB devices: discovery (-D)
reads vendor and product ids and serial-number strings, opens and claims each module and
talks to it over bulk endpoints; an update (-U, USB by default) sends the loader and the
firmware through the same endpoints and reconnects when the module re-enumerates."""
import pytest

from fixtures_update import MODEL_NAME, SERIAL, SERIAL_TEXT, bird_bytes, module_config
from fixtures_usb import USB_HEADING, usb_error_row, usb_row

QUAD2HUB_PRO, QUADETHERHUB = 0x05, 0x06
# A link that cannot be made (here: the claim is refused) ends the connect with aErrConnection.
AERR_CONNECTION = 25


def rows(stdout, heading="Discovered Devices: (USB)"):
    """The indented lines under one transport's heading."""
    lines = stdout.splitlines()
    start = lines.index(heading) + 1
    found = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        found.append(line)
    return found


def test_usb_discovery_lists_the_modules_by_their_usb_identity(usb_rig):
    modules = [
        {"serial": "40F5849A", "model": QUAD2HUB_PRO, "address": 2, "version": "2.11.5", "build": 4321,
         "name": "Bench hub"},
        {"serial": "1A2B3C4D", "model": QUADETHERHUB, "address": 6, "version": "2.15.3", "build": 77,
         "name": "Lab-East"},
        # Held by another program: listed with the claim's error instead of readings.
        {"serial": "0BADCAFE", "model": QUADETHERHUB, "usb": {"claim_errno": 16}},
        # Not modules of the family, or a serial string that is not eight characters: never listed.
        {"serial": "00008013", "model": 0x13, "usb": {"product_id": 0x8013}},
        {"serial": "01A2B3C4", "model": 0x13, "usb": {"serial_text": "1A2B3C4"}},
        {"serial": "1A2B3C4D5", "model": 0x13, "usb": {"serial_text": "1A2B3C4D5"}},
    ]
    net = usb_rig.network({"modules": modules})

    r = usb_rig.run("-D")
    state = net.state()["modules"]
    usb = net.usb_state()

    assert r.returncode == 0, r.stderr
    listed = rows(r.stdout)
    assert listed[0] == USB_HEADING
    assert sorted(listed[1:]) == sorted([
        usb_row(0x40F5849A, 2, 0, "Quad2HubPro", (2, 11, 5), 4321, "Bench hub"),
        usb_row(0x1A2B3C4D, 6, 0, "QuadEtherHub", (2, 15, 3), 77, "Lab-East"),
        usb_error_row(0x0BADCAFE, AERR_CONNECTION),
    ])
    for serial in ("40F5849A", "1A2B3C4D"):
        assert usb[serial]["claims"] == 1
        assert state[serial]["connections"] == 1
        assert state[serial]["protocol_errors"] == []
    assert usb["0BADCAFE"]["refused_claims"] >= 1
    # Devices that are not listed are never claimed.
    for serial in ("0BADCAFE", "00008013", "01A2B3C4", "1A2B3C4D5"):
        assert usb[serial]["claims"] == 0
        assert state[serial]["connections"] == 0


@pytest.mark.parametrize("load_behaviour, claims", [("reply", 2), ("drop", 3), ("reply_drop", 3)],
                         ids=["loader-keeps-link", "loader-re-enumerates",
                              "loader-answers-then-re-enumerates"])
def test_update_over_usb_writes_the_firmware_and_the_module_reports_it(usb_rig, tmp_path, load_behaviour,
                                                                       claims):
    net = usb_rig.network({"modules": [module_config(load_behaviour=load_behaviour)]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, 6000)]))

    r = usb_rig.run("-U", "-d", SERIAL_TEXT, "-f", path)

    assert r.returncode == 0, r.stdout + r.stderr
    assert "Updating from Birdfile: %s" % path in r.stdout
    module = net.module(SERIAL)
    assert module["mode"] == "firmware"
    assert (module["build"], module["version_text"]) == (1234, "2.15.7")
    assert not module["boot_failed"]
    assert module["protocol_errors"] == []
    assert module["upgrade"]["uei_transfers"]
    usb = net.usb_state()[SERIAL_TEXT]
    assert "Verified: module %s runs 2.15.7 (build 1234)" % SERIAL_TEXT in r.stdout
    # One claim per link: the first, after a re-enumeration the reconnection, and the link that
    # reads the module back after its reboot.
    assert usb["claims"] == claims
    # Bulk OUT transfers never carry exactly 512 bytes: a full 512-byte chunk goes as 511.
    sizes = {int(k): v for k, v in usb["out_sizes"].items()}
    assert 511 in sizes and max(sizes) <= 511

    listed = usb_rig.run("-D", "-t", "USB")
    assert listed.returncode == 0, listed.stderr
    assert usb_row(SERIAL, 2, 0, MODEL_NAME, (2, 15, 7), 1234, "") in rows(listed.stdout)


def test_a_device_that_cannot_be_opened_is_named_with_the_error_under_the_network_debug_package(usb_rig):
    """A module whose node this user may not open is passed over; -X 0x100 says which device it
    was and why, and without that package the output stays as it was."""
    net = usb_rig.network({"modules": [
        {"serial": "40F5849A", "model": QUAD2HUB_PRO, "address": 2, "version": "2.11.5", "build": 4321,
         "name": "Bench hub"},
        {"serial": "1A2B3C4D", "model": QUADETHERHUB, "usb": {"node_mode": 0}},
    ]})
    node = net.usb_state()["1A2B3C4D"]["devnode"]
    device = "%s:%s" % tuple(node.split("/")[-2:])
    expected = ("Quadrelle2: USB device %s (3a51:%04x) %s: skipped, open failed: "
                "LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)" % (device, QUADETHERHUB, node))

    loud = usb_rig.run("-D", "-X", "0x100", file_override=False)
    quiet = usb_rig.run("-D", file_override=False)

    for r in (loud, quiet):
        assert r.returncode == 0, r.stderr
        assert rows(r.stdout)[1:] == [usb_row(0x40F5849A, 2, 0, "Quad2HubPro", (2, 11, 5), 4321, "Bench hub")]
    assert expected in loud.stderr.splitlines(), loud.stderr
    assert "Quadrelle2:" not in quiet.stderr
    assert net.usb_state()["1A2B3C4D"]["claims"] == 0


@pytest.mark.parametrize("fault, line", [
    ("boot_old_firmware", "Verification failed: module 40F5849A runs 2.10.4 (build 1000), not 2.15.7 (build 1234)"),
    ("no_return", "Verification failed: module 40F5849A did not come back within 2.0 s"),
])
def test_update_over_usb_is_verified_after_the_reboot(usb_rig, tmp_path, fault, line):
    net = usb_rig.network({"modules": [module_config(load_behaviour="drop", faults={fault: True})]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", firmware=[(0, 3000)]))

    r = usb_rig.run("-U", "-d", SERIAL_TEXT, "-f", path, env={"UPDATER_TEST_VERIFY_WAIT_MS": "2000"})

    assert r.returncode == 1, r.stdout + r.stderr
    assert line in r.stderr.splitlines()
    assert "Verified:" not in r.stdout
    assert net.module(SERIAL)["fwinfo"]["build"] == 1234


def test_fleet_over_usb_updates_every_module_one_at_a_time(usb_rig, tmp_path):
    """USB modules share the USB library's context, which a re-enumeration refreshes: the fleet
    takes them one after another, and each is verified over USB."""
    net = usb_rig.network({"modules": [module_config(serial="40F5849A", load_behaviour="drop"),
                                       module_config(serial="1A2B3C4C", load_behaviour="drop")]})
    path = tmp_path / "fw.bird"
    path.write_bytes(bird_bytes(build=1234, version="2.15.7", generic=True, firmware=[(0, 3000)]))

    r = usb_rig.run("-U", "--all", "-f", path, "--jobs", "4")

    assert r.returncode == 0, r.stdout + r.stderr
    assert "Updating 2 of 2 modules, 1 at a time" in r.stdout
    for serial in ("40F5849A", "1A2B3C4C"):
        assert "[%s] Verified: module %s runs 2.15.7 (build 1234)" % (serial, serial) in r.stdout.splitlines()
        assert net.module(serial)["build"] == 1234
