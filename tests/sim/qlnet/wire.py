"""Wire constants and byte helpers of the module packet protocol.

Everything here is module-side vocabulary: what travels on a link, how a
module assembles the host's bytes into packets, and the small records of
TCP/IP discovery. Payload numbers are big-endian; discovery replies and the
link specifier use little-endian words.
"""
import struct

MAX_DATA = 28

# Link control bytes, sent where a module address would stand.
LINK_SYNC = 0xAD  # empty packet: "tell me your address"
FORCE_ROUTE = 0xAF  # one byte: 1 force the route to this link, 0 release it

# Command bytes.
CMD_HEARTBEAT = 0
CMD_SYSTEM = 3
CMD_I2C = 8
CMD_DEBUG = 23
CMD_MODULE_INFO = 73
CMD_UPGRADE = 95

# Operation bits of a UEI option byte.
OP_VALUE = 0x00
OP_GET = 0x40
OP_SET = 0x80
OP_ACK = 0xC0
OP_MASK = 0xC0
OPTION_MASK = 0x3F

# Specifier bits.
SPEC_INDEX_MASK = 0x1F
SPEC_FROM_HOST = 0x20
SPEC_STREAM = 0x40
SPEC_ERROR = 0x80

UEI_CHUNK = 24  # value bytes per packet of a multi-packet byte transfer
SEQ_CONTINUE = 0x80

# Upgrade sub-commands.
UPG_INIT = 0
UPG_DATA = 1
UPG_LOAD = 2
UPG_PREPARE = 3
UPG_SUM = 4
UPG_WRITE = 5
UPG_REBOOT = 6
UPG_STATUS = 7
UPG_DATA_UEI_OPTION = 10

# Module-information sub-codes (command 73).
INFO_BUILD = 0xFF
INFO_HAS_UEI = 1
INFO_CLASS_QUANTITY = 4
INFO_SUBCLASS_QUANTITY = 5
INFO_ENTITY_GROUP = 6

# Result codes a module reports in error replies.
ERR_NONE = 0
ERR_NOT_FOUND = 3
ERR_MODE = 7
ERR_SIZE = 14
ERR_PACKET = 24
ERR_INDEX_RANGE = 26
ERR_INVALID_ENTITY = 28
ERR_INVALID_OPTION = 29

# TCP/IP discovery.
DISCOVERY_GROUP = "232.2.2.2"
DISCOVERY_PORT = 9888
DISCOVERY_REPLY_PORT = 9889
DISCOVERY_SIZE = 16

FWINFO_TAG = b"QLFWINFO"
FWINFO_SIZE = 20

LINK_TYPE_TCPIP = 2


def packet(address, payload=b""):
    """Wire image of one packet: address, length, payload."""
    payload = bytes(payload)
    if len(payload) > MAX_DATA:
        raise ValueError("payload of %d bytes does not fit a packet" % len(payload))
    return bytes((address & 0xFF, len(payload))) + payload


class Assembler:
    """Turns the host's byte stream into packets.

    A first byte that is neither an even non-zero module address nor one of
    the two link control bytes, or a length above 28, cannot start a packet:
    the byte is dropped and reported so the simulator can record it, and the
    module waits for the next byte that can start one.
    """

    def __init__(self):
        self._buf = bytearray()
        self._need = None

    def feed(self, data):
        """Yields ("packet", address, payload) and ("error", text) tuples."""
        for byte in data:
            if not self._buf:
                if byte == 0 or (byte & 1 and byte not in (LINK_SYNC, FORCE_ROUTE)):
                    yield ("error", "byte %02X cannot start a packet" % byte)
                    continue
                self._buf.append(byte)
                continue
            if self._need is None:
                if byte > MAX_DATA:
                    yield ("error", "length %d above %d after address %02X" % (byte, MAX_DATA, self._buf[0]))
                    self._buf.clear()
                    continue
                self._need = byte
                if byte == 0:
                    yield from self._finish()
                continue
            self._buf.append(byte)
            if len(self._buf) - 1 == self._need:
                yield from self._finish()

    def _finish(self):
        address = self._buf[0]
        payload = bytes(self._buf[1:])
        self._buf.clear()
        self._need = None
        yield ("packet", address, payload)


def u32be(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def u16be(value):
    return struct.pack(">H", value & 0xFFFF)


def pack_version(major, minor, patch):
    """Packed firmware version: new form from 2.15 on, the legacy form below."""
    if major > 2 or (major == 2 and minor >= 15):
        return 0x2F000000 | (major & 0xFF) << 16 | (minor & 0xFF) << 8 | (patch & 0xFF)
    return ((major & 0xF) << 28 | (minor & 0xF) << 24 | (patch & 0xFF)) & 0xFFFFFFFF


def parse_version(packed):
    """(major, minor, patch) of a packed version."""
    top, nxt = packed >> 28 & 0xF, packed >> 24 & 0xF
    if top < 2 or (top == 2 and nxt < 15):
        return top, nxt, packed & 0xFFFFFF
    return packed >> 16 & 0xFF, packed >> 8 & 0xFF, packed & 0xFF


def version_text(packed):
    return "%d.%d.%d" % parse_version(packed)


def version_from_config(value):
    """A version given as "2.10.4" or as an already packed number."""
    if isinstance(value, str):
        parts = [int(p) for p in value.split(".")]
        if len(parts) != 3:
            raise ValueError("version %r is not MAJOR.MINOR.PATCH" % value)
        return pack_version(*parts)
    return int(value) & 0xFFFFFFFF


def discovery_request():
    return bytes([1]) + bytes(DISCOVERY_SIZE - 1)


def is_discovery_request(data):
    return len(data) == DISCOVERY_SIZE and data[0] == 1 and not any(data[1:])


def discovery_reply(address, port, serial, model):
    """16 bytes: [1] address, [2:4] TCP port LE, [4:8] serial LE, [12] model, rest 0."""
    reply = bytearray(DISCOVERY_SIZE)
    reply[1] = address & 0xFF
    reply[2:4] = struct.pack("<H", port & 0xFFFF)
    reply[4:8] = struct.pack("<I", serial & 0xFFFFFFFF)
    reply[12] = model & 0xFF
    return bytes(reply)


def link_spec(link_type, serial, module_address=0, router_address=0, router_serial=0, model=0,
              ip_address=b"\0\0\0\0", ip_port=0):
    """128-byte link specifier (little-endian words, the IPv4 address as 4 bytes in network order)."""
    head = struct.pack("<6I", link_type, serial, module_address, router_address, router_serial, model)
    return head + bytes(ip_address) + struct.pack("<I", ip_port) + bytes(96)
