"""Self-tests of the firmware-file maker: the bytes it writes follow the documented layout."""

import os
import struct
import subprocess
import sys
import zlib

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import birdmaker  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse(data):
    assert data[:4] == b"bird"
    body = zlib.decompress(data[6:])
    count = struct.unpack_from(">I", body, 0)[0]
    pos, blocks = 4, []
    while pos < len(body) - 4:
        tf, length = struct.unpack_from(">BI", body, pos)
        blocks.append((tf & 0x1F, tf >> 5, body[pos + 5:pos + 5 + length]))
        pos += 5 + length
    assert pos == len(body) - 4
    assert struct.unpack_from(">I", body, pos)[0] == zlib.crc32(body[:pos])
    return count, blocks


def test_blocks_follow_the_documented_layout():
    spec = birdmaker.BirdSpec(build=99528558, version="2.15.3", serial=0x40F5849A, model=0x13,
                              model_name="QuadHub", loaders=[(0x20000000, 64, 3)],
                              firmware=[(0x1000, 1024, 5), (0x8000, 64)], loader_start=0x20000101)
    data, images = birdmaker.build_bird(spec)
    assert data[4:6] == b"\x01\x01"
    count, blocks = parse(data)
    assert count == len(blocks) == 5
    assert [(t, f) for t, f, _ in blocks] == [(0, 3), (5, 0), (4, 0), (1, 5), (1, 0)]
    assert blocks[1][2] == struct.pack(">I", 0x20000101)
    info = blocks[2][2]
    assert info == b"99528558".ljust(16) + b"2.15.3".ljust(16) + b"40F5849A".ljust(16) + b"QuadHub".ljust(16)
    assert blocks[3][2][:4] == struct.pack(">I", 0x1000) and blocks[3][2][4:] == images.firmware[0]


def test_first_image_carries_the_firmware_info_record():
    spec = birdmaker.BirdSpec(build=4242, version="2.15.3", model=0x13, firmware=[(0, 2048)])
    _, images = birdmaker.build_bird(spec)
    image = images.firmware[0]
    at = image.find(b"QLFWINFO")
    assert at == images.fwinfo_offset >= 32
    assert struct.unpack_from("<III", image, at + 8) == (0x2F020F03, 4242, 0x13)


def test_old_versions_pack_in_the_legacy_layout():
    assert birdmaker.pack_version("2.14.3") == 0x2E000003
    assert birdmaker.pack_version("2.15.3") == 0x2F020F03


def test_generic_image_holds_placeholders_clear_of_the_info_record():
    spec = birdmaker.BirdSpec(generic=True, firmware=[(0x1000, 96)])
    data, images = birdmaker.build_bird(spec)
    _, blocks = parse(data)
    (offsets,) = [d for t, _, d in blocks if t == 2]
    s, d = struct.unpack(">II", offsets)
    image = images.firmware[0]
    assert struct.unpack_from("<I", image, s - 0x1000)[0] == 0xFFFFFFFF
    assert image[d - 0x1000:d - 0x1000 + 16] == "FFFFFFFF".encode("utf-16-le")
    at = images.fwinfo_offset
    assert not (at < d - 0x1000 + 16 and s - 0x1000 < at + 20)


def test_scrambled_blocks_descramble_to_the_plain_image():
    key = [0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x0BADF00D]
    data, images = birdmaker.build_bird(birdmaker.BirdSpec(scramble_key=key, firmware=[(0, 512), (0x4000, 300)]))
    _, blocks = parse(data)
    firmware = [d[4:] for t, _, d in blocks if t == 1]
    assert firmware[0] != images.firmware[0]
    assert [birdmaker.descramble(f, key) for f in firmware] == images.firmware


def test_vector_checksum_of_an_image_at_address_zero_adds_up():
    _, images = birdmaker.build_bird(birdmaker.BirdSpec(firmware=[(0, 512)]))
    w = struct.unpack_from("<8I", images.firmware[0])
    assert (w[0] + w[1] + w[2] + w[3] + w[4] + w[6] + w[7]) & 0xFFFFFFFF == 0


def test_too_small_first_image_is_refused():
    with pytest.raises(ValueError):
        birdmaker.build_bird(birdmaker.BirdSpec(firmware=[(0, 40)]))


def test_command_line_writes_file_and_images(tmp_path):
    out = tmp_path / "7.bird"
    subprocess.run([sys.executable, os.path.join(HERE, "birdmaker.py"), str(out), "--build", "7",
                    "--firmware", "0x2000:0x200:2", "--generic", "--scramble-key", "1,2,3,4",
                    "--images-dir", str(tmp_path / "img")], check=True, timeout=30)
    _, blocks = parse(out.read_bytes())
    fw = [d for t, _, d in blocks if t == 1][0]
    assert birdmaker.descramble(fw[4:], [1, 2, 3, 4]) == (tmp_path / "img" / "fw0.bin").read_bytes()
    assert (tmp_path / "img" / "loader0.bin").exists()


def test_damage_switches_empty_the_firmware_or_stretch_the_last_record():
    empty, _ = birdmaker.build_bird(birdmaker.BirdSpec(empty_firmware=True))
    _, blocks = parse(empty)
    assert all(len(d) == 4 for t, _, d in blocks if t == 1)
    stretched, _ = birdmaker.build_bird(birdmaker.BirdSpec(overlong_last=3))
    body = zlib.decompress(stretched[6:])
    good = zlib.decompress(birdmaker.build_bird(birdmaker.BirdSpec())[0][6:])
    assert len(body) == len(good)
    # Only the last record's length differs: it now reaches 3 bytes into the checksum.
    diff = [i for i in range(len(body)) if body[i] != good[i]]
    assert diff and all(len(good) - 4 - 4096 - 4 - 5 <= i < len(good) - 4 for i in diff)
