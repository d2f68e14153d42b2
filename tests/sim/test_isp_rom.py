"""Self-tests of the simulated LPC ISP ROM, driven over its pseudo-terminal by a minimal client
written here from the wire format."""
import binascii
import time

import pytest

from isp_rom import DEFAULT_UID, RAM_BASE, IspRom
from rawport import RawPort


@pytest.fixture
def rom():
    with IspRom() as r:
        yield r


def sync(port):
    port.write("?")
    assert port.read_until(b"\r\n") == b"Synchronized\r\n"
    port.write("Synchronized\r\n")
    assert port.read_until(b"OK\r\n") == b"Synchronized\r\nOK\r\n"
    port.write("14746\r\n")
    assert port.read_until(b"OK\r\n") == b"14746\r\nOK\r\n"


def command(port, text, echo=True):
    port.write(text + "\r\n")
    if echo:
        assert port.read_until(b"\r\n") == (text + "\r\n").encode()
    return port.read_until(b"\r\n").decode().strip()


def write_ram(port, address, data):
    assert command(port, f"W {address} {len(data)}", echo=False) == "0"
    replies = []
    for start in range(0, len(data), 900):
        block = data[start:start + 900]
        for i in range(0, len(block), 45):
            port.write(binascii.b2a_uu(block[i:i + 45], backtick=True).rstrip(b"\n") + b"\r\n")
        port.write(b"%d\r\n" % sum(block))
        replies.append(port.read_until(b"\r\n"))
    return replies


def test_handshake_then_serial_number_words_in_order(rom):
    with RawPort(rom.slave_path) as port:
        sync(port)
        assert command(port, "N") == "0"
        words = [int(port.read_until(b"\r\n")) for _ in range(4)]
    assert tuple(words) == DEFAULT_UID
    assert ("autobaud", 115200) in rom.events


def test_flash_is_written_only_through_prepared_and_unlocked_sectors(rom):
    data = bytes(range(256)) * 4
    with RawPort(rom.slave_path) as port:
        sync(port)
        assert command(port, "A 0") == "0"  # the echo of "A 0" still comes: echo was on
        assert write_ram(port, RAM_BASE + 0x1000, data) == [b"OK\r\n", b"OK\r\n"]
        assert command(port, f"C 4096 {RAM_BASE + 0x1000} 1024", echo=False) == "15"  # locked
        assert command(port, "U 12345", echo=False) == "16"
        assert command(port, "U 91251", echo=False) == "0"
        assert command(port, f"C 4096 {RAM_BASE + 0x1000} 1024", echo=False) == "9"  # not prepared
        assert command(port, "P 1 1", echo=False) == "0"
        assert command(port, f"C 4352 {RAM_BASE + 0x1000} 100", echo=False) == "6"
        assert command(port, f"C 4160 {RAM_BASE + 0x1000} 256", echo=False) == "3"
        assert command(port, f"C 4096 {RAM_BASE + 0x1000} 1024", echo=False) == "0"
        # The copy used the preparation up.
        assert command(port, f"C 4096 {RAM_BASE + 0x1000} 1024", echo=False) == "9"
        assert command(port, "P 30 30", echo=False) == "7"
    assert rom.read_memory(4096, 1024) == data
    assert rom.read_memory(0, 4096) == b"\xff" * 4096


def test_programming_only_clears_bits_until_erased(rom):
    with RawPort(rom.slave_path) as port:
        sync(port)
        assert command(port, "A 0") == "0"
        for value in (0xF0, 0x0F):
            write_ram(port, RAM_BASE + 0x1000, bytes([value]) * 256)
            command(port, "U 91251", echo=False)
            command(port, "P 0 0", echo=False)
            assert command(port, f"C 0 {RAM_BASE + 0x1000} 256", echo=False) == "0"
        assert rom.read_memory(0, 256) == b"\x00" * 256
        command(port, "P 0 0", echo=False)
        assert command(port, "E 0 0", echo=False) == "0"
    assert rom.read_memory(0, 256) == b"\xff" * 256


def test_a_wrong_checksum_drops_the_block_until_it_is_sent_again(rom):
    with RawPort(rom.slave_path) as port:
        sync(port)
        command(port, "A 0")
        assert command(port, f"W {RAM_BASE + 0x1000} 8", echo=False) == "0"
        line = binascii.b2a_uu(b"\x22" * 8, backtick=True).rstrip(b"\n") + b"\r\n"
        port.write(line + b"%d\r\n" % (0x22 * 8 + 1))
        assert port.read_until(b"\r\n") == b"RESEND\r\n"
        assert rom.read_memory(RAM_BASE + 0x1000, 8) == b"\x00" * 8
        port.write(line + b"%d\r\n" % (0x22 * 8))
        assert port.read_until(b"\r\n") == b"OK\r\n"
        assert command(port, f"W {RAM_BASE + 2} 4", echo=False) == "13"
        assert command(port, f"W {RAM_BASE} 6", echo=False) == "6"
    assert rom.read_memory(RAM_BASE + 0x1000, 8) == b"\x22" * 8


def test_read_sends_lines_and_checksum_of_memory(rom):
    rom.flash[0:100] = bytes(range(100))
    with RawPort(rom.slave_path) as port:
        sync(port)
        command(port, "A 0")
        assert command(port, "R 0 100", echo=False) == "0"
        data = b""
        for _ in range(3):
            data += binascii.a2b_uu(port.read_until(b"\r\n").rstrip(b"\r\n"))
        assert int(port.read_until(b"\r\n")) == sum(range(100))
        port.write("OK\r\n")
    assert data == bytes(range(100))


def test_a_host_on_another_rate_is_not_understood(rom):
    with RawPort(rom.slave_path) as port:
        sync(port)
    with RawPort(rom.slave_path, baud=9600) as port:
        port.write("N\r\n")
        assert port.quiet()
    assert any(e[0] == "garbled" for e in rom.events)


@pytest.mark.parametrize("faults, first_reply", [
    ({"silent": True}, b""),
    ({"sync_reply": "Hello\r\n"}, b"Hello\r\n"),
])
def test_faulty_handshake(faults, first_reply):
    with IspRom(faults=faults) as rom, RawPort(rom.slave_path) as port:
        port.write("?")
        assert port.read_until(b"\r\n", timeout=0.3) == first_reply


@pytest.mark.parametrize("faults, text, expected", [
    ({"status": {"E": 8}}, "E 0 1", "8"),
    ({"silent_after": "U"}, "U 91251", ""),
])
def test_injected_command_faults(faults, text, expected):
    with IspRom(faults=faults) as rom, RawPort(rom.slave_path) as port:
        sync(port)
        command(port, "A 0")
        assert command(port, text, echo=False) == expected


def test_bad_echo_and_missing_ok():
    with IspRom(faults={"bad_echo": True, "no_ok": True}) as rom, RawPort(rom.slave_path) as port:
        port.write("?")
        port.read_until(b"\r\n")
        port.write("Synchronized\r\n")
        assert port.read_until(b"OK\r\n", timeout=0.3) == b"Synchronized\r\n"
        port.write("14746\r\n")
        port.read_until(b"OK\r\n")
        port.write("J\r\n")
        assert port.read_until(b"\r\n", timeout=0.3) != b"J\r\n"


@pytest.mark.parametrize("faults, text, seconds", [
    ({"erase_delay": 0.3}, "E 0 1", 0.3),
    ({"page_delay": 0.02}, f"C 0 {RAM_BASE + 0x1000} 4096", 16 * 0.02),
])
def test_slow_erase_and_programming_answer_late(faults, text, seconds):
    with IspRom(faults=faults) as rom, RawPort(rom.slave_path) as port:
        sync(port)
        command(port, "A 0")
        command(port, "U 91251", echo=False)
        command(port, "P 0 1", echo=False)
        start = time.monotonic()
        assert command(port, text, echo=False) == "0"
        assert time.monotonic() - start >= seconds


def test_flood_after_the_handshake_never_ends():
    with IspRom(faults={"flood": "xy"}) as rom, RawPort(rom.slave_path) as port:
        sync(port)
        got = port.read(200000, timeout=3)
    assert len(got) == 200000 and set(got) == {ord("x"), ord("y")}


def test_paced_line_takes_its_character_time_both_ways():
    # 9600 baud: 960 characters a second. The 200-character echo cannot come back before the
    # command has crossed the line, nor faster than the line carries it back.
    with IspRom(pace=9600) as rom, RawPort(rom.slave_path, baud=9600) as port:
        sync(port)
        text = "J" + " " * 197
        start = time.monotonic()
        port.write(text + "\r\n")
        echo = port.read_until(b"\r\n", timeout=3)
        elapsed = time.monotonic() - start
        assert echo == (text + "\r\n").encode()
        assert elapsed >= 200 / 960  # each byte comes back as it arrives, one character later


def test_programming_counts_every_page_until_it_is_erased(rom):
    with RawPort(rom.slave_path) as port:
        sync(port)
        command(port, "A 0")
        write_ram(port, RAM_BASE + 0x1000, b"\x5a" * 512)
        command(port, "U 91251", echo=False)
        for _ in range(2):
            command(port, "P 0 0", echo=False)
            assert command(port, f"C 256 {RAM_BASE + 0x1000} 512", echo=False) == "0"
        assert rom.programmed == {256: 2, 512: 2}
        command(port, "P 0 0", echo=False)
        command(port, "E 0 0", echo=False)
    assert rom.programmed == {}
