"""Recovery and the chip fingerprint end to end: build/Updater on the slave side of a
pseudo-terminal whose master side is a simulated ROM boot loader, with a local update server.

The i.MX path goes on, after the live loader started, to look for it on USB, which cannot
exist here: those tests stop the program once the simulated ROM has jumped into the loader.
The same goes for the i.MX ROM on USB HID (hid_rig), reached through the program's hidapi,
unless the module network's USB transport shares its bus: then the live loader enumerates
after the jump and the recovery runs to the end (rom_with_live_loader)."""
import multiprocessing
import time

import pytest

import birdmaker
from fixtures_common import read_settings
from fixtures_recovery import (FINGERPRINT_TEXT, IMX_BUILD, LPC_BUILD, LPC_OTHER_BUILD, PLACEHOLDER,
                               RECOVERED_SERIAL, imx_bird, lpc_bird)
from isp_rom import DEFAULT_UID, FLASH_SIZE, SECTORS

# Shortens the serial ISP reply budgets (not the line time) where a test waits for one to end.
SHORT_BUDGETS = {"UPDATER_TEST_ISP_BUDGET_PERCENT": "10"}
ERASED_STATE = ("The chip's flash is erased and holds no complete firmware; the chip stays in its boot loader. "
                "Run the recovery again")
UNTOUCHED_STATE = "The chip's flash was not changed; the chip stays in its boot loader"

FIX_QUERY = "/cgi/u?brief=true&fp=%08X%%20%08X%%20%08X%%20%08X&op=fix&" % DEFAULT_UID


def flash_holds(rom, firmware, images):
    """Every block's plain image at its address, and erased flash everywhere else."""
    expected = bytearray(b"\xff" * FLASH_SIZE)
    for (address, size), image in zip(firmware, images):
        expected[address:address + size] = image
    return rom.flash == expected


# ---- LPC: serial ISP


@pytest.mark.parametrize("extra, build", [
    ([], LPC_BUILD),
    (["-b", str(LPC_OTHER_BUILD)], LPC_OTHER_BUILD),  # -b replaces the server's build
    (["-o", "9600"], LPC_BUILD),  # the chip keeps the rate it synchronised at
])
def test_lpc_recovery_writes_the_decoded_image_into_flash_and_restarts(recovery_rig, extra, build):
    rom = recovery_rig.isp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, *extra)
    assert r.returncode == 0, r.stderr
    assert flash_holds(rom, [(0x00000, 5000), (0x10000, 10000), (0x12800, 1000)], recovery_rig.images[build].firmware)
    assert rom.finished.wait(2) and rom.executing == 0
    lines = r.stdout.splitlines()
    for line in ("Transferring firmware block 1 of 3, 5000 bytes", "Transferring firmware block 2 of 3, 10000 bytes",
                 "Transferring firmware block 3 of 3, 1000 bytes", "Transferred 3 blocks, 16000 total bytes",
                 "Rebooting Device"):
        assert line in lines
    assert lines[-1].startswith("Update time: ")
    assert FIX_QUERY in recovery_rig.server.urls()
    assert (recovery_rig.folder(RECOVERED_SERIAL) / f"{build}.bird").exists()
    # A 10000-byte block at 0x10000 is staged in RAM at once (40 pages) and copied in runs the
    # chip takes: two of 4096 bytes, then the last eight pages as two runs of 1024 (the pages
    # beyond belong to the next block), each into sector 16; no page is programmed twice.
    copies = [e[1:] for e in rom.events if e[0] == "copy"]
    assert [c for c in copies if 0x10000 <= c[0] < 0x12800] == [
        (0x10000, 0x10001000, 4096), (0x11000, 0x10002000, 4096), (0x12000, 0x10003000, 1024),
        (0x12400, 0x10003400, 1024)]
    assert set(rom.programmed.values()) == {1}
    assert rom.commands[:5] == ["N", "U 91251", "P 0 29", "E 0 29", "A 0"]
    assert rom.commands[-2:] == ["A 1", "G 0 T"]


def test_lpc_fingerprint_is_shown_without_touching_the_flash(recovery_rig):
    rom = recovery_rig.isp()
    r = recovery_rig.run("-N", "-s", rom.slave_path)
    assert r.returncode == 0, r.stderr
    assert FINGERPRINT_TEXT in r.stdout.splitlines()
    assert rom.commands == ["N"]
    assert rom.flash == b"\xff" * FLASH_SIZE
    assert recovery_rig.server.urls() == []


@pytest.mark.parametrize("firmware", [
    [(0x20000, 1810)],  # ends inside a page: the page's tail stays erased
    [(0x10010, 3000)],  # starts inside a page: the page's head stays erased
    [(0x10010, 3000), (0x10BD0, 500), (0x20000, 1810)],  # two blocks share page 0x10B00
], ids=["ragged_end", "ragged_start", "shared_page"])
def test_blocks_off_page_boundaries_land_byte_exact_with_every_page_programmed_once(recovery_rig, tmp_path,
                                                                                     firmware):
    data, images = lpc_bird(LPC_BUILD, firmware=firmware)
    path = tmp_path / "unaligned.bird"
    path.write_bytes(data)
    rom = recovery_rig.isp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, "-f", str(path), "-d", RECOVERED_SERIAL)
    assert r.returncode == 0, r.stderr
    assert flash_holds(rom, firmware, images.firmware)
    assert set(rom.programmed.values()) == {1}
    assert rom.finished.wait(2)
    assert recovery_rig.server.urls() == []  # with -f the server is not asked


def end_block(address=0x3000):
    """The 8-byte block (an address and one word) that ends the firmware."""
    return birdmaker.firmware_block(address, b"\x00" * 4)


def hand_made_bird(*firmware_blocks):
    return birdmaker.wrap_body(birdmaker.pack_body(
        [birdmaker.info_block(LPC_BUILD, "2.15.3", int(RECOVERED_SERIAL, 16), "Quadrelle"), *firmware_blocks]))


@pytest.mark.parametrize("data, message", [
    (lpc_bird(LPC_BUILD, firmware=[(0x1000, 256), (0x7FF00, 300)])[0],  # runs past the end of the flash
     "Firmware image does not fit the chip's flash"),
    (lpc_bird(LPC_BUILD, firmware=[(0x1000, 600), (0x1200, 256)])[0], "Firmware blocks 1 and 2 overlap at 0x00001200"),
    (hand_made_bird(birdmaker.firmware_block(0x0, b""), birdmaker.firmware_block(0x1000, b"")),
     "The recovery image holds no firmware"),
    (hand_made_bird(end_block(), birdmaker.firmware_block(0x0, bytes(birdmaker.make_image(4096, 0, 1)))),
     "The recovery image holds no firmware"),
], ids=["past_flash_end", "overlap", "empty_blocks", "end_block_first"])
def test_an_image_that_cannot_be_written_is_refused_before_the_erase(recovery_rig, tmp_path, data, message):
    path = tmp_path / "refused.bird"
    path.write_bytes(data)
    rom = recovery_rig.isp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, "-f", str(path), "-d", RECOVERED_SERIAL)
    assert r.returncode == 1
    assert r.stderr.splitlines() == [message, UNTOUCHED_STATE]
    assert rom.commands == ["N"]
    assert "Rebooting Device" not in r.stdout


@pytest.mark.parametrize("faults, message, state", [
    ({"status": {"E": 8}}, "Recovery Error transfering data to device ==> [2, aErrParam]", UNTOUCHED_STATE),
    ({"silent_after": "E"}, "Recovery Error transfering data to device ==> [11, aErrNotReady]",
     "The chip's flash may be partly erased; the chip stays in its boot loader. Run the recovery again"),
    ({"resend": 3}, "Recovery Error transfering data to device ==> [18, aErrTimeout]", ERASED_STATE),
    ({"silent_after": "W"}, "Recovery Error transfering data to device ==> [11, aErrNotReady]", ERASED_STATE),
    ({"silent_after": "C"}, "Recovery Error transfering data to device ==> [11, aErrNotReady]", ERASED_STATE),
    ({"status": {"U": 16}}, "Recovery Error transfering data to device ==> [2, aErrParam]", UNTOUCHED_STATE),
])
def test_lpc_failures_end_with_a_message_that_says_what_the_chip_holds(recovery_rig, faults, message, state):
    rom = recovery_rig.isp(**faults)
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, env=SHORT_BUDGETS)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2:] == [message, state]
    assert not rom.finished.wait(0.3)
    assert not any(c.startswith("G") for c in rom.commands)


# Slow chips: a sector erase of about 100 ms (150 ms and 1 s here, a chip at temperature or an
# old part) and 1 ms per 256-byte page. Their replies come well after the line time.
@pytest.mark.parametrize("erase_delay, pace", [
    (0.15, None),
    (1.0, None),
    (0.15, 115200),  # and every byte takes its time on the line, as on a real UART
])
def test_a_slow_chip_is_recovered(recovery_rig, erase_delay, pace):
    rom = recovery_rig.isp(erase_delay=erase_delay, page_delay=0.001, pace=pace)
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path)
    assert r.returncode == 0, r.stderr
    assert flash_holds(rom, [(0x00000, 5000), (0x10000, 10000), (0x12800, 1000)], recovery_rig.images[LPC_BUILD].firmware)
    assert rom.finished.wait(2) and rom.executing == 0


def _spin(stop):
    while not stop.is_set():
        pass


def test_a_slow_chip_is_recovered_while_the_host_is_busy(recovery_rig):
    stop = multiprocessing.Event()
    spinners = [multiprocessing.Process(target=_spin, args=(stop,), daemon=True)
                for _ in range(multiprocessing.cpu_count())]
    for spinner in spinners:
        spinner.start()
    try:
        rom = recovery_rig.isp(erase_delay=0.15, page_delay=0.001, pace=115200)
        r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path)
    finally:
        stop.set()
        for spinner in spinners:
            spinner.join(5)
    assert r.returncode == 0, r.stderr
    assert flash_holds(rom, [(0x00000, 5000), (0x10000, 10000), (0x12800, 1000)], recovery_rig.images[LPC_BUILD].firmware)


# A peer that, after a correct handshake, sends without end: every read ends by its deadline,
# the chip counts as not answering, and the i.MX attempt that follows ends too.
@pytest.mark.parametrize("flood", ["floodFLOOD0123456789", "\n"])
@pytest.mark.parametrize("command, message", [
    (["-N"], "Got no response from chip"),
    (["-U", "-t", "RECOVER"], "Could not get Device Identifier"),
])
def test_a_peer_that_floods_after_the_handshake_does_not_hold_the_program(recovery_rig, flood, command, message):
    rom = recovery_rig.isp(flood=flood)
    r = recovery_rig.run(*command, "-s", rom.slave_path, timeout=60)
    assert r.returncode == 1
    assert message in r.stderr.splitlines()
    assert rom.flash == b"\xff" * FLASH_SIZE


def test_two_resends_within_one_write_still_succeed(recovery_rig):
    rom = recovery_rig.isp(resend=2)
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path)
    assert r.returncode == 0, r.stderr
    assert sum(1 for e in rom.events if e[0] == "resend") == 2
    assert rom.finished.wait(2) and rom.executing == 0


def test_unknown_chip_and_generic_image_are_refused_before_any_write(recovery_rig, tmp_path):
    recovery_rig.server.index["fingerprints"].clear()
    rom = recovery_rig.isp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path)
    assert r.returncode == 1
    assert "Failed to retrieve recovery information from Vantorix server" in r.stderr.splitlines()
    assert rom.commands == ["N"]

    data, _ = lpc_bird(LPC_BUILD, generic=True)
    path = tmp_path / "generic.bird"
    path.write_bytes(data)
    rom = recovery_rig.isp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, "-f", str(path), "-d", RECOVERED_SERIAL)
    assert r.returncode == 1
    assert "Updater does not support offline recovery" in r.stderr.splitlines()
    assert rom.commands == ["N"]


@pytest.mark.parametrize("faults", [
    {"id_lines": 2},  # a chip that does not give all four words has no fingerprint
    {"sync_reply": "Synchronised?\r\n"},  # another device answered the handshake
    {"no_ok": True},
])
def test_no_fingerprint_from_a_half_answering_chip(recovery_rig, faults):
    recovery_rig.server.set_failure("not_ok")  # and no default recovery image either
    rom = recovery_rig.isp(**faults)
    r = recovery_rig.run("-N", "-s", rom.slave_path)
    assert r.returncode == 1
    assert "Got no response from chip" in r.stderr.splitlines()
    assert "[ " not in r.stdout


# ---- i.MX: serial download protocol


def wait_for_jump(rom, proc, seconds=15):
    try:
        return rom.jump_event.wait(seconds)
    finally:
        proc.kill()
        proc.communicate()


@pytest.mark.parametrize("loader_start, jump", [
    (None, 0x20000400),
    (0x20000800, 0x20000800),
])
def test_imx_live_loader_is_written_and_started_from_the_default_recovery_image(recovery_rig, loader_start, jump):
    recovery_rig.serve_imx_image(loader_start)
    rom = recovery_rig.sdp()
    proc = recovery_rig.popen("-N", "-s", rom.slave_path)
    assert wait_for_jump(rom, proc)
    assert rom.jumped == jump
    assert rom.loads == [(0x20000000, recovery_rig.imx_images.loaders[0]),
                         (0x20200000, recovery_rig.imx_images.loaders[1])]
    folder = recovery_rig.folder(PLACEHOLDER)
    assert read_settings(folder)["LATEST_DOWNLOAD"] == f"{IMX_BUILD}.bird"


def test_a_store_folder_left_by_a_failed_download_does_not_block_the_live_loader(recovery_rig):
    # The download of the file fails after the folder was made: a folder without a usable image.
    recovery_rig.server.set_failure("not_ok", ops=["bird"])
    rom = recovery_rig.sdp()
    r = recovery_rig.run("-N", "-s", rom.slave_path, timeout=30)
    assert r.returncode == 1 and rom.loads == []
    folder = recovery_rig.folder(PLACEHOLDER)
    assert folder.is_dir() and "LATEST_DOWNLOAD" not in read_settings(folder)

    recovery_rig.server.clear_failure()
    rom = recovery_rig.sdp()
    proc = recovery_rig.popen("-N", "-s", rom.slave_path)
    assert wait_for_jump(rom, proc)
    assert rom.loads[0] == (0x20000000, recovery_rig.imx_images.loaders[0])
    assert read_settings(folder)["LATEST_DOWNLOAD"] == f"{IMX_BUILD}.bird"


@pytest.mark.parametrize("faults", [{"no_complete": True}, {"early_error": True}, {"silent": True}])
def test_imx_loader_faults_end_in_bounded_time(recovery_rig, faults):
    rom = recovery_rig.sdp(**faults)
    start = time.monotonic()
    r = recovery_rig.run("-N", "-s", rom.slave_path, timeout=20)
    assert r.returncode == 1
    assert "Got no response from chip" in r.stderr.splitlines()
    assert rom.jumped is None
    # The 1 s settling pause of the port, then at most five 100 ms status attempts per block.
    assert time.monotonic() - start < 10


def test_recover_from_a_silent_port_says_so(recovery_rig):
    rom = recovery_rig.sdp(silent=True)
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, timeout=20)
    assert r.returncode == 1
    assert "Could not get Device Identifier" in r.stderr.splitlines()


def test_fingerprint_with_a_bird_file_needs_a_serial_number(recovery_rig, tmp_path):
    path = tmp_path / "loader.bird"
    birdmaker.write_bird(str(path), birdmaker.BirdSpec(loaders=[(0x20000000, 64)]))
    rom = recovery_rig.sdp()
    r = recovery_rig.run("-N", "-s", rom.slave_path, "-f", str(path))
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2:] == [
        "Add serial number or remove the bird filename to use a default recovery image.",
        "Got no response from chip"]
    assert rom.loads == []


def test_fingerprint_of_an_lpc_chip_does_not_use_a_bird_file(recovery_rig, tmp_path):
    # The file only matters for the i.MX live loader; the LPC chip names itself.
    path = tmp_path / "loader.bird"
    birdmaker.write_bird(str(path), birdmaker.BirdSpec(loaders=[(0x20000000, 64)]))
    rom = recovery_rig.isp()
    r = recovery_rig.run("-N", "-s", rom.slave_path, "-f", str(path))
    assert r.returncode == 0, r.stderr
    assert FINGERPRINT_TEXT in r.stdout.splitlines()
    assert rom.commands == ["N"]


def test_an_image_without_a_live_loader_is_not_started(recovery_rig, tmp_path):
    path = tmp_path / "noloader.bird"
    birdmaker.write_bird(str(path), birdmaker.BirdSpec(loaders=[]))
    rom = recovery_rig.sdp()
    r = recovery_rig.run("-U", "-t", "RECOVER", "-s", rom.slave_path, "-f", str(path), "-d", RECOVERED_SERIAL)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2:] == ["The recovery image holds no live loader", "Could not get Device Identifier"]
    assert rom.commands == [] and rom.jumped is None


def test_recover_needs_a_port(recovery_rig):
    r = recovery_rig.run("-U", "-t", "RECOVER")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "Must specify the serial port used for connecting"
    assert recovery_rig.server.urls() == []


def test_usb_port_without_a_rom_on_the_bus(recovery_rig):
    r = recovery_rig.run("-N", "-s", "USB")
    assert r.returncode == 1
    assert r.stderr.splitlines()[-2:] == ["No i.MX ROM loader found on USB (1FC9:0130)", "Got no response from chip"]


# ---- i.MX: serial download protocol on USB HID

STATUS, WRITE_FILE, JUMP = 0x0505, 0x0404, 0x0B0B
COMMAND_REPORT = (1, 17)


def imx_bird_file(tmp_path, loader_start=None):
    data, images = imx_bird(loader_start)
    path = tmp_path / "imx.bird"
    path.write_bytes(data)
    return path, images


# Report 3 holds only the security-mode word, whether the ROM sends it short or padded.
@pytest.mark.parametrize("security_report_size", [5, 65])
def test_imx_live_loader_goes_over_usb_hid_in_reports(hid_rig, tmp_path, security_report_size):
    path, images = imx_bird_file(tmp_path, 0x20000800)
    rom = hid_rig.rom(security_report_size=security_report_size)
    proc = hid_rig.popen(rom, "-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", RECOVERED_SERIAL)
    assert wait_for_jump(rom, proc)
    assert rom.jumped == 0x20000800
    assert rom.loads == [(0x20000000, images.loaders[0]), (0x20200000, images.loaders[1])]
    assert [c[0] for c in rom.commands] == [STATUS, WRITE_FILE, STATUS, WRITE_FILE, JUMP]
    # Commands in report 1 (ID and 16 bytes), the image in report 2 with at most 1024 bytes each.
    assert rom.reports == [COMMAND_REPORT, COMMAND_REPORT, (2, 1025), (2, 1025), (2, 453),
                           COMMAND_REPORT, COMMAND_REPORT, (2, 701), COMMAND_REPORT]
    assert rom.events == [("jump", 0x20000800)]


@pytest.mark.parametrize("faults, reports", [
    # No answer to any of the five status checks: nothing else is sent.
    ({"silent": True}, [COMMAND_REPORT] * 5),
    # The error the ROM sends after the first 1024 bytes is seen before the next data report.
    ({"mid_error": True}, [COMMAND_REPORT, COMMAND_REPORT, (2, 1025)]),
    ({"no_complete": True}, [COMMAND_REPORT, COMMAND_REPORT, (2, 1025), (2, 1025), (2, 453)]),
])
def test_imx_rom_faults_over_usb_hid_end_the_recovery(hid_rig, tmp_path, faults, reports):
    path, _ = imx_bird_file(tmp_path)
    rom = hid_rig.rom(**faults)
    r = hid_rig.run(rom, "-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", RECOVERED_SERIAL)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1] == "Could not get Device Identifier"
    assert rom.reports == reports
    assert rom.jumped is None


# ---- i.MX: the whole recovery, ROM on USB HID, then the live loader on USB

def live_loader(serial, **changes):
    """The module as its live loader runs it: in the loader, under `serial`, old firmware."""
    return dict({"serial": serial, "mode": "loader", "version": "1.0.0", "build": 1}, **changes)


# With a BIRD file the live loader is looked for under the module's number: first for the
# fingerprint, then for the firmware. One that enumerates 1.5 s after the jump shows up only
# in a fresh USB library context (no hotplug event reaches the program): the third round's.
@pytest.mark.parametrize("delay", [0, 1.5])
def test_imx_recovery_over_usb_ends_with_the_new_firmware_running(hid_rig, tmp_path, delay):
    serial = RECOVERED_SERIAL
    path, images = imx_bird_file(tmp_path)
    rom, network = hid_rig.rom_with_live_loader(live_loader(serial), delay=delay)
    r = hid_rig.run(rom, "-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", RECOVERED_SERIAL)
    assert r.returncode == 0, r.stderr
    assert rom.jumped == 0x20000400
    assert rom.loads == [(0x20000000, images.loaders[0]), (0x20200000, images.loaders[1])]
    with rom.bridge.lock:
        module = network.state()["modules"][serial]
        flash = bytes(network.module(serial).flash)
    assert module["protocol_errors"] == []
    assert (module["mode"], module["version_text"], module["build"]) == ("firmware", "2.15.3", IMX_BUILD)
    assert [(image["reason"], image["written"]) for image in module["flashed_images"]] == [
        ("reboot", [[0, len(images.firmware[0])]])]
    assert flash[:len(images.firmware[0])] == images.firmware[0]
    lines = r.stdout.splitlines()
    assert "Transferring firmware block 1 of 1, %d bytes" % (len(images.firmware[0]) + 4) in lines
    assert any(line.startswith("Update time: ") for line in lines)


def test_imx_recovery_fails_when_the_live_loader_refuses_the_firmware(hid_rig, tmp_path):
    path, _ = imx_bird_file(tmp_path)
    rom, network = hid_rig.rom_with_live_loader(live_loader(RECOVERED_SERIAL, faults={"prepare_error": "firmware"}))
    r = hid_rig.run(rom, "-U", "-t", "RECOVER", "-s", "USB", "-f", path, "-d", RECOVERED_SERIAL)
    assert r.returncode == 1
    assert "Failed to transfer firmware" in r.stderr.splitlines()
    with rom.bridge.lock:
        module = network.state()["modules"][RECOVERED_SERIAL]
    assert (module["mode"], module["build"], module["flashed_images"]) == ("loader", 1, [])
    assert len(module["upgrade"]["prepares"]) == 1 and module["upgrade"]["writes"] == []
    assert any(line.startswith("Update time: ") for line in r.stdout.splitlines())
