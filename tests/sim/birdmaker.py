#!/usr/bin/env python3
"""Makes BIRD firmware files for tests, from a short description.

Written from the file format alone (standard library only), so that the tests
built on it catch mistakes of the reader instead of repeating them.

File layout (every integer big-endian):
    "bird"  two format-version bytes (1, 1)  zlib stream of the body
Body:
    u32 block count, the block records back to back, u32 file checksum
    (this maker uses the CRC-32 of everything in front of the checksum)
Block record:
    u8 type | flags << 5, u32 length L, L data bytes
Block types:
    0 LOADER         u32 load address + boot-loader code
    1 FIRMWARE       u32 load address + firmware image
    2 SERIAL_OFFSETS u32 address of the serial-number word, u32 address of the
                     USB serial-number string (8 UTF-16LE characters)
    4 INFO           four 16-byte space-padded ASCII fields: build (decimal),
                     version text, serial number (8 hex digits), model name
    5 LOADER_START   u32 start address of the loader

Words inside images are little-endian.

Firmware-info record (team convention, the virtual module simulator relies on
it): every firmware image made here embeds, inside the data of the first
FIRMWARE block, the 20-byte record
    b"QLFWINFO" + u32 LE packed firmware version + u32 LE build + u32 LE model
matching the INFO fields of the file. It sits at image offset 0x100 when the
image is large enough, otherwise at the first 4-aligned offset past the
vector table (32 bytes) that collides neither with the serial-number word nor
with the serial-number string. A module simulator that scans the flashed image
for b"QLFWINFO" learns which firmware it now runs. The packed version follows
the device family's rule: major > 2, or major 2 with minor >= 15, packs as
0x2F000000 | major << 16 | minor << 8 | patch, anything older as
major << 28 | (minor & 0xF) << 24 | (patch & 0xFF).

Generic images (with a SERIAL_OFFSETS block) carry the placeholder serial
number word 0xFFFFFFFF at the serial-number address and the UTF-16LE string
"FFFFFFFF" at the string address; the updater writes the module's serial
number over both. By default the word sits at image offset 0x40 and the
string at 0x48 of the first FIRMWARE block.

Scrambling (recovery images for one chip) uses four 32-bit key words taken
most significant byte first as a 16-byte key stream: for every FIRMWARE block,
scrambled = plain ^ key[k] ^ previous plain byte (0 for the first), k cycling
through 0..15 and restarting with each block. The load address is not
scrambled; the firmware-info record is placed before scrambling.

Command line:
    birdmaker.py OUT.bird [--build N] [--version X.Y.Z] [--serial HEX]
        [--model CODE] [--model-name NAME] [--loader ADDR:SIZE[:FLAGS]]...
        [--firmware ADDR:SIZE[:FLAGS]]... [--generic | --serial-offsets S,D]
        [--loader-start ADDR] [--scramble-key K0,K1,K2,K3] [--seed N]
        [--no-info] [--images-dir DIR]
Numbers accept a 0x prefix. Without --firmware one 4 KiB image at address 0
is made. --images-dir writes each plain (unscrambled, unpatched) firmware
image as fw<N>.bin and each loader as loader<N>.bin, for comparison.

Module use:
    spec = BirdSpec(build=1234, version="2.15.3", firmware=[(0, 4096)])
    data, images = build_bird(spec)
The lower-level helpers (block constructors, pack_body, wrap_body) make
deliberately malformed files for tests of bad input.
"""

import argparse
import os
import random
import struct
import sys
import zlib
from dataclasses import dataclass, field
from typing import List, Optional, Sequence, Tuple

LOADER = 0
FIRMWARE = 1
SERIAL_OFFSETS = 2
INFO = 4
LOADER_START = 5

SIGNATURE = b"bird"
FORMAT_VERSION = b"\x01\x01"

FWINFO_TAG = b"QLFWINFO"
FWINFO_SIZE = 20
FWINFO_PREFERRED_OFFSET = 0x100
VECTOR_TABLE_SIZE = 32
GENERIC_SERIAL_WORD_OFFSET = 0x40
GENERIC_STRING_OFFSET = 0x48
PLACEHOLDER_SERIAL = 0xFFFFFFFF


@dataclass
class Block:
    type: int
    data: bytes
    flags: int = 0

    def record(self) -> bytes:
        if not 0 <= self.type <= 0x1F or not 0 <= self.flags <= 7:
            raise ValueError("block type must be 0..31 and flags 0..7")
        return struct.pack(">BI", self.type | (self.flags << 5), len(self.data)) + bytes(self.data)


def loader_block(address: int, code: bytes, flags: int = 0) -> Block:
    return Block(LOADER, struct.pack(">I", address) + bytes(code), flags)


def firmware_block(address: int, image: bytes, flags: int = 0) -> Block:
    return Block(FIRMWARE, struct.pack(">I", address) + bytes(image), flags)


def serial_offsets_block(serial_address: int, string_address: int) -> Block:
    return Block(SERIAL_OFFSETS, struct.pack(">II", serial_address, string_address))


def _field(text: str) -> bytes:
    raw = text.encode("ascii")
    if len(raw) > 16:
        raise ValueError("INFO field longer than 16 characters: %r" % text)
    return raw.ljust(16, b" ")


def info_block(build: int, version: str, serial: int, model_name: str) -> Block:
    return Block(INFO, _field("%d" % build) + _field(version) + _field("%08X" % serial) + _field(model_name))


def loader_start_block(address: int) -> Block:
    return Block(LOADER_START, struct.pack(">I", address))


def pack_body(blocks: Sequence[Block], reported_count: Optional[int] = None,
              checksum: Optional[int] = None, trailing: bytes = b"") -> bytes:
    """The inflated body; the overrides make inconsistent bodies for tests."""
    count = len(blocks) if reported_count is None else reported_count
    body = struct.pack(">I", count) + b"".join(b.record() for b in blocks)
    if checksum is None:
        checksum = zlib.crc32(body)
    return body + struct.pack(">I", checksum) + trailing


def wrap_body(body: bytes, signature: bytes = SIGNATURE, format_version: bytes = FORMAT_VERSION,
              level: int = 9) -> bytes:
    return signature + format_version + zlib.compress(body, level)


def pack_version(text: str) -> int:
    major, minor, patch = (int(p) for p in text.split("."))
    if major > 2 or (major == 2 and minor >= 15):
        return 0x2F000000 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF)
    return (major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFF)


def fwinfo_record(version_packed: int, build: int, model: int) -> bytes:
    return FWINFO_TAG + struct.pack("<III", version_packed, build & 0xFFFFFFFF, model & 0xFFFFFFFF)


def key_stream(key_words: Sequence[int]) -> bytes:
    if len(key_words) != 4:
        raise ValueError("the scrambling key is four 32-bit words")
    return b"".join(struct.pack(">I", w & 0xFFFFFFFF) for w in key_words)


def scramble(image: bytes, key_words: Sequence[int]) -> bytes:
    key = key_stream(key_words)
    out = bytearray(len(image))
    prev = 0
    for i, plain in enumerate(image):
        out[i] = plain ^ key[i & 15] ^ prev
        prev = plain
    return bytes(out)


def descramble(image: bytes, key_words: Sequence[int]) -> bytes:
    key = key_stream(key_words)
    out = bytearray(len(image))
    prev = 0
    for i, b in enumerate(image):
        prev = b ^ key[i & 15] ^ prev
        out[i] = prev
    return bytes(out)


def vector_checksum(image: bytes) -> int:
    """Word 7 that makes words 0-4, 6 and 7 add up to 0 (word 5 is left out)."""
    words = struct.unpack_from("<8I", image, 0)
    return (-(words[0] + words[1] + words[2] + words[3] + words[4] + words[6])) & 0xFFFFFFFF


def make_image(size: int, address: int, seed: int) -> bytearray:
    """Code-like filler: a small vocabulary of words, so it compresses the way firmware does."""
    rng = random.Random(seed)
    vocabulary = [struct.pack("<I", rng.getrandbits(32)) for _ in range(48)]
    words = rng.choices(vocabulary, k=(size + 3) // 4)
    image = bytearray(b"".join(words)[:size])
    if size >= VECTOR_TABLE_SIZE:
        handlers = [0x20008000] + [(address + 0x101 + 8 * i) & 0xFFFFFFFF for i in range(7)]
        struct.pack_into("<8I", image, 0, *handlers)
        if address == 0:
            struct.pack_into("<I", image, 28, vector_checksum(image))
    return image


def _collides(start: int, size: int, busy: List[Tuple[int, int]]) -> bool:
    return any(start < b_end and b_start < start + size for b_start, b_end in busy)


def place_fwinfo(image_size: int, busy: List[Tuple[int, int]]) -> int:
    """Image offset of the firmware-info record (see the module docstring)."""
    busy = busy + [(0, VECTOR_TABLE_SIZE)]
    candidates = [FWINFO_PREFERRED_OFFSET] + list(range(VECTOR_TABLE_SIZE, image_size, 4))
    for offset in candidates:
        if offset + FWINFO_SIZE <= image_size and not _collides(offset, FWINFO_SIZE, busy):
            return offset
    raise ValueError("first firmware image (%d bytes) has no room for the firmware-info record" % image_size)


@dataclass
class BirdSpec:
    build: int = 1000
    version: str = "2.15.3"
    serial: int = 0
    model: int = 0
    model_name: str = "Quadrelle"
    loaders: List[Tuple] = field(default_factory=lambda: [(0x20000000, 512)])  # (address, size[, flags])
    firmware: List[Tuple] = field(default_factory=lambda: [(0, 4096)])  # (address, size[, flags])
    generic: bool = False
    serial_offsets: Optional[Tuple[int, int]] = None  # explicit addresses; implies generic
    loader_start: Optional[int] = None
    scramble_key: Optional[Sequence[int]] = None
    seed: int = 1
    info: bool = True
    extra_blocks: List[Block] = field(default_factory=list)  # appended after the standard ones
    # Damage for tests of readers: firmware blocks that hold only their load address, and a
    # last record whose length claims this many bytes of what follows it (the checksum).
    empty_firmware: bool = False
    overlong_last: int = 0


@dataclass
class BirdImages:
    firmware: List[bytes]  # plain images as they must reach the module (before serial patching)
    loaders: List[bytes]
    fwinfo_offset: int
    serial_offsets: Optional[Tuple[int, int]]


def _unpack_entry(entry: Tuple) -> Tuple[int, int, int]:
    address, size = entry[0], entry[1]
    flags = entry[2] if len(entry) > 2 else 0
    return address, size, flags


def build_bird(spec: BirdSpec) -> Tuple[bytes, BirdImages]:
    if not spec.firmware:
        raise ValueError("at least one firmware image is needed")
    fw_entries = [_unpack_entry(e) for e in spec.firmware]
    first_address, first_size, _ = fw_entries[0]

    offsets = spec.serial_offsets
    if offsets is None and spec.generic:
        offsets = (first_address + GENERIC_SERIAL_WORD_OFFSET, first_address + GENERIC_STRING_OFFSET)

    images = [make_image(size, address, spec.seed + i) for i, (address, size, _) in enumerate(fw_entries)]

    busy: List[Tuple[int, int]] = []
    if offsets is not None:
        serial_address, string_address = offsets
        for image, (address, size, _) in zip(images, fw_entries):
            if address <= serial_address and serial_address + 4 <= address + size:
                struct.pack_into("<I", image, serial_address - address, PLACEHOLDER_SERIAL)
            if address <= string_address and string_address + 16 <= address + size:
                image[string_address - address:string_address - address + 16] = "FFFFFFFF".encode("utf-16-le")
        busy += [(serial_address - first_address, serial_address - first_address + 4),
                 (string_address - first_address, string_address - first_address + 16)]
    fw_offset = place_fwinfo(first_size, busy)
    images[0][fw_offset:fw_offset + FWINFO_SIZE] = fwinfo_record(pack_version(spec.version), spec.build, spec.model)
    if first_address == 0 and first_size >= VECTOR_TABLE_SIZE:
        struct.pack_into("<I", images[0], 28, vector_checksum(images[0]))

    loaders = []
    blocks: List[Block] = []
    for i, entry in enumerate(spec.loaders):
        address, size, flags = _unpack_entry(entry)
        code = bytes(make_image(size, address, spec.seed + 1000 + i))
        loaders.append(code)
        blocks.append(loader_block(address, code, flags))
    if spec.loader_start is not None:
        blocks.append(loader_start_block(spec.loader_start))
    if offsets is not None:
        blocks.append(serial_offsets_block(*offsets))
    if spec.info:
        blocks.append(info_block(spec.build, spec.version, spec.serial, spec.model_name))
    for image, (address, _, flags) in zip(images, fw_entries):
        payload = scramble(bytes(image), spec.scramble_key) if spec.scramble_key else bytes(image)
        blocks.append(firmware_block(address, b"" if spec.empty_firmware else payload, flags))
    blocks += spec.extra_blocks

    body = pack_body(blocks)
    if spec.overlong_last:
        last = blocks[-1].record()
        at = len(body) - 4 - len(last)
        claimed = len(last) - 5 + spec.overlong_last
        body = body[:at + 1] + struct.pack(">I", claimed) + body[at + 5:]
    data = wrap_body(body)
    return data, BirdImages([bytes(i) for i in images], loaders, fw_offset, offsets)


def write_bird(path: str, spec: BirdSpec) -> BirdImages:
    data, images = build_bird(spec)
    with open(path, "wb") as out:
        out.write(data)
    return images


def _number(text: str) -> int:
    return int(text, 0)


def _region(text: str) -> Tuple[int, int, int]:
    parts = [_number(p) for p in text.split(":")]
    if len(parts) not in (2, 3):
        raise argparse.ArgumentTypeError("expected ADDR:SIZE[:FLAGS], got %r" % text)
    return tuple(parts) if len(parts) == 3 else (parts[0], parts[1], 0)


def _words(text: str) -> List[int]:
    words = [_number(p) for p in text.split(",")]
    if len(words) != 4:
        raise argparse.ArgumentTypeError("expected four comma-separated words")
    return words


def _pair(text: str) -> Tuple[int, int]:
    parts = [_number(p) for p in text.split(",")]
    if len(parts) != 2:
        raise argparse.ArgumentTypeError("expected S,D")
    return parts[0], parts[1]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Makes a BIRD firmware file for tests.")
    parser.add_argument("out")
    parser.add_argument("--build", type=_number, default=1000)
    parser.add_argument("--version", default="2.15.3")
    parser.add_argument("--serial", type=lambda t: int(t, 16), default=0, help="hexadecimal")
    parser.add_argument("--model", type=_number, default=0, help="model code for the firmware-info record")
    parser.add_argument("--model-name", default="Quadrelle")
    parser.add_argument("--loader", type=_region, action="append", default=None)
    parser.add_argument("--no-loader", action="store_true")
    parser.add_argument("--firmware", type=_region, action="append", default=None)
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--generic", action="store_true")
    group.add_argument("--serial-offsets", type=_pair)
    parser.add_argument("--loader-start", type=_number)
    parser.add_argument("--scramble-key", type=_words)
    parser.add_argument("--seed", type=_number, default=1)
    parser.add_argument("--no-info", action="store_true")
    parser.add_argument("--images-dir")
    args = parser.parse_args(argv)

    spec = BirdSpec(build=args.build, version=args.version, serial=args.serial, model=args.model,
                    model_name=args.model_name, generic=args.generic, serial_offsets=args.serial_offsets,
                    loader_start=args.loader_start, scramble_key=args.scramble_key, seed=args.seed,
                    info=not args.no_info)
    if args.firmware:
        spec.firmware = args.firmware
    if args.no_loader:
        spec.loaders = []
    elif args.loader:
        spec.loaders = args.loader
    try:
        images = write_bird(args.out, spec)
    except ValueError as e:
        print("birdmaker: %s" % e, file=sys.stderr)
        return 2
    if args.images_dir:
        os.makedirs(args.images_dir, exist_ok=True)
        for i, image in enumerate(images.firmware):
            with open(os.path.join(args.images_dir, "fw%d.bin" % i), "wb") as out:
                out.write(image)
        for i, code in enumerate(images.loaders):
            with open(os.path.join(args.images_dir, "loader%d.bin" % i), "wb") as out:
                out.write(code)
    return 0


if __name__ == "__main__":
    sys.exit(main())
