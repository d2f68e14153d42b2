"""Self-tests of the simulated i.MX serial download ROM, driven over its pseudo-terminal with
frames built here from the wire format."""
import struct
import time

import pytest

from rawport import RawPort
from sdp_rom import DEFAULT_FUSES, FUSE_CFG0, FUSE_CFG1, HAB_OPEN, SdpRom

HAB = struct.pack("<I", HAB_OPEN)


def frame(kind, address=0, fmt=0, count=0):
    return struct.pack(">HIBIIB", kind, address, fmt, count, 0, 0)


@pytest.fixture
def rom():
    with SdpRom() as r:
        yield r


def test_status_and_fuse_registers(rom):
    with RawPort(rom.slave_path) as port:
        port.write(frame(0x0505))
        assert port.read(8) == HAB + b"\xf0\xf0\xf0\xf0"
        port.write(frame(0x0101, FUSE_CFG0, 0x20, 4))
        assert port.read(8) == HAB + struct.pack("<I", DEFAULT_FUSES[0])
        port.write(frame(0x0101, FUSE_CFG1, 0x20, 4))
        assert port.read(8) == HAB + struct.pack("<I", DEFAULT_FUSES[1])


def test_write_file_lands_at_its_address_and_completes_silently_until_the_end(rom):
    image = bytes((i * 7) & 0xFF for i in range(2500))
    with RawPort(rom.slave_path) as port:
        port.write(frame(0x0404, 0x20000000, 0x20, len(image)))
        port.write(image[:2000])
        assert port.quiet(0.1)
        port.write(image[2000:])
        assert port.read(8) == HAB + b"\x88\x88\x88\x88"
        port.write(frame(0x0B0B, 0x20000400))
        assert port.read(4) == HAB
        port.write(frame(0x0505))
        assert port.quiet()  # the ROM left the protocol
    assert rom.read_memory(0x20000000, 2500) == image
    assert rom.loads == [(0x20000000, image)]
    assert rom.jumped == 0x20000400


def test_write_file_outside_ram_is_refused_before_any_data(rom):
    with RawPort(rom.slave_path) as port:
        port.write(frame(0x0404, 0x60000000, 0x20, 16))
        assert port.read(8) == HAB + struct.pack("<I", 0x12345678)


def test_a_stale_partial_frame_is_dropped_after_silence(rom):
    with RawPort(rom.slave_path) as port:
        port.write(b"?")
        time.sleep(0.3)
        port.write(frame(0x0505))
        assert port.read(8) == HAB + b"\xf0\xf0\xf0\xf0"
    assert ("dropped", b"?") in rom.events


def test_another_rate_is_not_understood(rom):
    with RawPort(rom.slave_path, baud=9600) as port:
        port.write(frame(0x0505))
        assert port.quiet()


@pytest.mark.parametrize("fault, reply", [
    ("silent", b""),
    ("short_reply", HAB),
])
def test_status_faults(fault, reply):
    with SdpRom(faults={fault: True}) as rom, RawPort(rom.slave_path) as port:
        port.write(frame(0x0505))
        assert port.read(8, timeout=0.3) == reply


@pytest.mark.parametrize("fault, after_command, after_data", [
    ("early_error", HAB + struct.pack("<I", 0x12345678), b""),
    ("no_complete", b"", HAB + struct.pack("<I", 0x12345678)),
])
def test_write_faults(fault, after_command, after_data):
    with SdpRom(faults={fault: True}) as rom, RawPort(rom.slave_path) as port:
        port.write(frame(0x0404, 0x20000000, 0x20, 8))
        assert port.read(8, timeout=0.2) == after_command
        port.write(b"\x01" * 8)
        assert port.read(8, timeout=0.2) == after_data
