"""Self-tests of the virtual module network, through a small raw client.

The client below speaks the packet protocol from its documented wire form
(address, length, payload; big-endian values; UEI option and specifier bits;
multi-packet byte values with sequence bytes; upgrade sub-commands) and
deliberately imports nothing from qlnet but the harness, so a mistake in the
simulator's encoding shows up here instead of being shared.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import time

import pytest

from qlnet.core import Network
from qlnet.harness import MODULENET, ModuleNet, NetnsPair, run_in_private_netns, skip_unless_netns

SERIAL = 0x40F5849A
MODEL = 19
ADDR = 2
TIMEOUT = 2.0

# ---------------------------------------------------------------- raw client


class RawLink:
    """One TCP link to a module: sends packets, assembles replies, answers nothing by itself."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.heartbeats = []

    def close(self):
        self.sock.close()

    def send(self, address, payload=b""):
        self.sock.sendall(bytes([address, len(payload)]) + bytes(payload))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no reply")
        self.sock.settimeout(left)
        try:
            chunk = self.sock.recv(4096)
        except socket.timeout:
            raise TimeoutError("no reply") from None
        if not chunk:
            raise ConnectionError("module closed the link")
        self.buf += chunk

    def packet(self, timeout=TIMEOUT):
        """Next packet (address, payload); heartbeats are set aside."""
        deadline = time.monotonic() + timeout
        while True:
            while len(self.buf) < 2 or len(self.buf) < 2 + self.buf[1]:
                self._fill(deadline)
            n = self.buf[1]
            address, payload, self.buf = self.buf[0], self.buf[2:2 + n], self.buf[2 + n:]
            if len(payload) == 2 and payload[0] == 0:
                self.heartbeats.append((address, payload))
                continue
            return address, payload

    def expect_nothing(self, wait=0.3):
        with pytest.raises(TimeoutError):
            self.packet(timeout=wait)

    def request(self, payload, address=ADDR):
        self.send(address, payload)
        return self.packet()[1]

    # UEI: option byte = op | option, specifier = 0x20 | index from the host.
    def get(self, cmd, option, index=0, sub=None, address=ADDR):
        extra = b"" if sub is None else bytes([sub])
        return self.request(bytes([cmd, 0x40 | option, 0x20 | index]) + extra, address)

    def get_int(self, cmd, option, index=0, sub=None, address=ADDR):
        reply = self.get(cmd, option, index, sub, address)
        assert reply[:3] == bytes([cmd, option, index]), reply.hex()
        return int.from_bytes(reply[3:], "big")

    def set(self, cmd, option, value=b"", index=0, address=ADDR):
        return self.request(bytes([cmd, 0x80 | option, 0x20 | index]) + bytes(value), address)

    def set_bytes(self, cmd, option, data, index=0, address=ADDR):
        chunks = [data[i:i + 24] for i in range(0, len(data), 24)] or [b""]
        for seq, chunk in enumerate(chunks):
            more = 0x80 if seq < len(chunks) - 1 else 0
            self.send(address, bytes([cmd, 0x80 | option, 0x20 | index]) + chunk + bytes([seq | more]))
        return self.packet()[1]

    def get_bytes(self, cmd, option, index=0, address=ADDR):
        self.send(address, bytes([cmd, 0x40 | option, 0x20 | index]))
        data, seqs = b"", []
        while True:
            reply = self.packet()[1]
            assert reply[:3] == bytes([cmd, option, index]), reply.hex()
            seqs.append(reply[-1])
            data += reply[3:-1]
            if not reply[-1] & 0x80:
                return data, seqs


def upg(link, sub, args=b"", address=ADDR):
    return link.request(bytes([95, sub]) + bytes(args), address)


def send_data(link, data, address=ADDR):
    """DATA packets of up to 26 bytes; each reply must count the chunk."""
    for i in range(0, len(data), 26):
        chunk = data[i:i + 26]
        assert upg(link, 1, chunk, address) == bytes([95, 1, len(chunk)])


def send_uei_data(link, data, address=ADDR):
    ack = link.set_bytes(95, 10, data, address=address)
    assert ack == bytes([95, 0xC0 | 10, 0]), ack.hex()


def prepare(link, address, flags=0, module=ADDR):
    reply = upg(link, 3, bytes([flags]) + struct.pack(">I", address), module)
    assert reply[:2] == bytes([95, 7]), reply.hex()
    return reply[2], int.from_bytes(reply[3:5], "big")


def checksum(link, module=ADDR):
    reply = upg(link, 4, b"", module)
    assert reply[:3] == bytes([95, 7, 0]), reply.hex()
    return int.from_bytes(reply[3:7], "big")


def pack_version(major, minor, patch):
    if major > 2 or (major == 2 and minor >= 15):
        return 0x2F000000 | major << 16 | minor << 8 | patch
    return major << 28 | (minor & 0xF) << 24 | patch


def make_image(size=4096, version=(2, 15, 3), build=4321, model=MODEL, info=True):
    image = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    image[0x40:0x44] = struct.pack("<I", SERIAL)
    if info:
        image[0x100:0x114] = b"QLFWINFO" + struct.pack("<III", pack_version(*version), build, model)
    return bytes(image)


def loader_stage(link, loader=bytes(range(256)) * 2, module=ADDR):
    reply = upg(link, 0, b"", module)
    assert reply[:2] == bytes([95, 0]) and len(reply) == 6
    status, _ = prepare(link, 0x20000000, module=module)
    assert status == 0
    send_data(link, loader, module)
    assert checksum(link, module) == sum(loader) & 0xFFFFFFFF
    return loader


def firmware_stage(link, image, base=0, uei=False, module=ADDR):
    status, unit = prepare(link, base, module=module)
    assert status == 0 and unit > 0
    for off in range(0, len(image), unit):
        chunk = image[off:off + unit]
        (send_uei_data if uei else send_data)(link, chunk, module)
        assert checksum(link, module) == sum(chunk) & 0xFFFFFFFF
        assert upg(link, 5, struct.pack(">H", len(chunk)), module) == bytes([95, 7, 0])


def module_cfg(**kw):
    cfg = {"serial": "%08X" % SERIAL, "model": MODEL, "address": ADDR, "version": "2.10.4", "build": 1000,
           "name": "Bench Hub", "heartbeat_ms": 0, "flash_size": 64 * 1024, "serial_offset": 0x40}
    cfg.update(kw)
    return cfg


def modules(config):
    """Runs the test's `net` with this module list instead of one plain module."""
    return pytest.mark.parametrize("net", [config], indirect=True, ids=["net"])


@pytest.fixture
def net(request, tmp_path):
    """A running network (one plain module unless the test says otherwise with `modules`)."""
    modules = getattr(request, "param", None) or [module_cfg()]
    network = ModuleNet({"modules": modules}, state_dir=tmp_path / "net")
    network.start()
    yield network
    network.cleanup()


@pytest.fixture
def link(net):
    links = []

    def connect(serial=SERIAL):
        links.append(RawLink(net.port(serial)))
        return links[-1]

    yield connect
    for item in links:
        item.close()


# ------------------------------------------------------------ link and system


def test_address_queries_are_each_answered_by_an_empty_packet_from_the_module(net, link):
    host = link()
    host.sock.sendall(bytes([0xAD, 0]) * 6)
    assert [host.packet() for _ in range(6)] == [(ADDR, b"")] * 6
    host.expect_nothing()
    assert net.module(SERIAL)["address_queries"] == 6


@modules([module_cfg(heartbeat_ms=100)])
def test_module_sends_heartbeats_and_records_the_answers(net, link):
    host = link()
    deadline = time.monotonic() + TIMEOUT
    while not host.heartbeats and time.monotonic() < deadline:
        with pytest.raises(TimeoutError):
            host.packet(timeout=0.2)
    assert host.heartbeats[0] == (ADDR, bytes([0, 0]))
    host.send(ADDR, bytes([0, 2]))
    state = net.wait_for(lambda s: s["modules"]["%08X" % SERIAL]["heartbeat_answers"] == [2])
    assert state["modules"]["%08X" % SERIAL]["heartbeats_sent"] >= 1


def test_force_route_requests_are_recorded_in_order(net, link):
    host = link()
    host.sock.sendall(bytes([0xAF, 1, 1, 0xAF, 1, 0]))
    state = net.wait_for(lambda s: len(s["modules"]["%08X" % SERIAL]["route_history"]) == 2)
    module = state["modules"]["%08X" % SERIAL]
    assert module["route_history"] == ["force_route:1", "force_route:0"]
    assert module["force_route"] is False


@modules([module_cfg(unique_id=[0x11, 0x22, 0x33, 0x44], system={"12": 5123456})])
def test_system_entity_reports_identity_values(net, link):
    host = link()
    cases = [  # option, subindex, expected reply
        (9, None, bytes([3, 9, 0]) + struct.pack(">I", SERIAL)),
        (8, None, bytes([3, 8, 0, MODEL])),
        (7, None, bytes([3, 7, 0]) + struct.pack(">I", pack_version(2, 10, 4))),
        (43, None, bytes([3, 43, 0]) + struct.pack(">I", 1000)),
        (1, None, bytes([3, 1, 0, ADDR])),
        (2, None, bytes([3, 2, 0, 0])),
        (39, 2, bytes([3, 39, 0]) + struct.pack(">I", 0x33)),
        (12, None, bytes([3, 12, 0]) + struct.pack(">I", 5123456)),
    ]
    for option, sub, expected in cases:
        assert host.get(3, option, sub=sub) == expected, option


def test_system_entity_set_call_and_error_replies(net, link):
    host = link()
    assert host.set(3, 4, b"\x07") == bytes([3, 0xC4, 0])
    assert host.get(3, 4) == bytes([3, 4, 0, 1])  # LED set stores 1 for any non-zero value
    assert host.set(3, 10) == bytes([3, 0xCA, 0])  # save is a call
    errors = [  # request, reply
        (bytes([3, 0x80 | 9, 0x20]) + b"\0\0\0\1", bytes([3, 0xC0 | 9, 0x80, 7])),  # serial is read-only
        (bytes([3, 0x40 | 44, 0x20]), bytes([3, 44, 0x80, 29])),  # no such option
        (bytes([3, 0x40 | 9, 0x21]), bytes([3, 9, 0x81, 26])),  # no entity at index 1
        (bytes([3, 0x80 | 4, 0x20]) + b"\0\1", bytes([3, 0xC4, 0x80, 14])),  # byte option given a short
        (bytes([3, 0x40 | 39, 0x20, 4]), bytes([3, 39, 0x80, 26])),  # subindex out of range
        (bytes([42, 0x40 | 1, 0x20]), bytes([42, 1, 0x80, 28])),  # unknown entity
    ]
    for request, reply in errors:
        assert host.request(request) == reply, request.hex()


def test_name_travels_as_multi_packet_byte_values(net, link):
    host = link()
    assert host.get_bytes(3, 32) == (b"Bench Hub", [0x00])
    long_name = b"A module name longer than one packet"
    assert host.set_bytes(3, 32, long_name) == bytes([3, 0xC0 | 32, 0])
    data, seqs = host.get_bytes(3, 32)
    assert data == long_name and seqs == [0x80, 0x01]
    assert net.module(SERIAL)["name"] == long_name.decode()
    # A sequence byte out of order ends the transfer with an error reply.
    host.send(ADDR, bytes([3, 0x80 | 32, 0x20]) + b"x" * 24 + bytes([0x81]))
    assert host.packet()[1] == bytes([3, 0xC0 | 32, 0x80, 24])
    assert host.set_bytes(3, 32, b"") == bytes([3, 0xC0 | 32, 0])
    assert host.get_bytes(3, 32) == (b"", [0x00])


def test_module_information_and_debug_echo(net, link):
    host = link()
    assert host.request(bytes([73, 0xFF])) == bytes([73, 0xFF]) + struct.pack(">I", 1000)
    cases = [  # request, result code byte
        (bytes([73, 1, 95, 10, 0, 0x80]), 0),
        (bytes([73, 1, 95, 10, 0, 0x40]), 7),
        (bytes([73, 1, 3, 9, 0, 0x40]), 0),
        (bytes([73, 1, 3, 9, 0, 0x80]), 7),
        (bytes([73, 1, 3, 44, 0, 0x40]), 29),
        (bytes([73, 1, 50, 1, 0, 0x40]), 28),
        (bytes([73, 4, 3]), 1),
        (bytes([73, 5, 3, 0]), 0),
    ]
    for request, code in cases:
        # has-UEI answers [73, 1, cmd, option, index, code]: the code takes the flags' place.
        echoed = request[:5] if request[1] == 1 else request
        assert host.request(request) == echoed + bytes([code]), request.hex()
    assert host.request(bytes([23, 1, 2, 3])) == bytes([23, 1, 2, 3])


def test_bytes_that_cannot_start_a_packet_are_skipped_and_recorded(net, link):
    host = link()
    host.sock.sendall(bytes([0x03, 0x00]) + bytes([ADDR, 3, 3, 0x48, 0x20]))
    assert host.packet()[1] == bytes([3, 8, 0, MODEL])
    errors = net.module(SERIAL)["protocol_errors"]
    assert errors == ["byte 03 cannot start a packet", "byte 00 cannot start a packet"]


# --------------------------------------------------------------------- routing

ROUTER = 0x5000AAAA
BEHIND = [0x6000BBBB, 0x6000CCCC]


def routed_net():
    bus = [module_cfg(serial="%08X" % BEHIND[0], address=4, build=2001),
           module_cfg(serial="%08X" % BEHIND[1], address=6, build=2002)]
    return [module_cfg(serial="%08X" % ROUTER, address=2, bus=bus)]


@modules(routed_net())
def test_modules_behind_the_router_answer_by_address_while_a_route_is_active(net, link):
    host = link(ROUTER)
    host.send(4, bytes([73, 0xFF]))
    host.expect_nothing()
    host.send(0xAF, b"\x01")
    assert host.request(bytes([73, 0xFF]), address=4) == bytes([73, 0xFF]) + struct.pack(">I", 2001)
    assert host.get_int(3, 9, address=6) == BEHIND[1]
    assert host.get(3, 2, address=6) == bytes([3, 2, 0, 2])  # its router's address
    host.send(0xAF, b"\x00")
    host.send(6, bytes([73, 0xFF]))
    host.expect_nothing()
    assert host.set(3, 20, b"\x01") == bytes([3, 0xC0 | 20, 0])  # routeToMe
    assert host.get_int(3, 9, address=4) == BEHIND[0]
    assert host.set(3, 20, b"\x00") == bytes([3, 0xC0 | 20, 0])
    state = net.module(ROUTER)
    assert state["route_history"] == ["force_route:1", "force_route:0", "route_to_me:1", "route_to_me:0"]
    assert state["bus"] == ["%08X" % s for s in BEHIND]
    assert net.module(BEHIND[1])["received"] == ["0603034920", "0603034220"]
    assert net.module(ROUTER)["protocol_errors"] == [
        "packet for 04 behind the router while no route is active",
        "packet for 06 behind the router while no route is active"]


@modules(routed_net())
def test_i2c_writes_acknowledge_only_where_a_module_sits(net, link):
    host = link(ROUTER)
    for address in (4, 6, 8, 252):
        reply = host.request(bytes([8, 0, address, 2, 3, 0, 0]))
        assert reply[:4] == bytes([8, 0, address, 0]) and len(reply) == 5
        assert (reply[4] == 0) == (address in (4, 6)), address
        if address not in (4, 6):
            assert reply[4] & 0x80
    reply = host.request(bytes([8, 0, 5, 4, 3]))  # read from the module at 4
    assert reply == bytes([8, 0, 5, 4, 0, 0, 0, 0, 0])
    state = net.module(ROUTER)
    assert state["i2c_probed"] == [4, 6, 8, 252] and state["i2c_speed"] == 3


# --------------------------------------------------------------------- upgrade


@pytest.mark.parametrize("uei", [False, True], ids=["data-packets", "uei-data"])
def test_upgrade_flashes_the_image_and_reboots_into_its_version(net, link, uei):
    host = link()
    loader = loader_stage(host)
    assert upg(host, 2) == bytes([95, 2, 0])
    assert net.module(SERIAL)["mode"] == "loader"
    image = make_image(size=1300)
    firmware_stage(host, image, uei=uei)
    host.send(ADDR, bytes([95, 6]))
    with pytest.raises(ConnectionError):
        host.packet()
    state = net.module(SERIAL)
    assert state["mode"] == "firmware" and state["version"] == pack_version(2, 15, 3)
    assert state["build"] == 4321 and state["version_text"] == "2.15.3"
    assert state["flash"]["written"] == [[0, 1300]]
    assert [w["count"] for w in state["upgrade"]["writes"]] == [512, 512, 276]
    assert state["flashed_images"][0]["serial_word"] == SERIAL
    assert state["fwinfo"]["offset"] == 0x100
    assert state["loader"]["blocks"][0]["length"] == len(loader)
    assert open(state["loader"]["blocks"][0]["path"], "rb").read() == loader
    assert state["upgrade"]["uei_transfers"] == (3 if uei else 0)
    assert state["protocol_errors"] == []
    flash = net.flash(SERIAL)
    assert flash[:1300] == image and flash[1300:] == b"\xff" * (len(flash) - 1300)
    again = link()
    assert again.get_int(3, 7) == pack_version(2, 15, 3)
    assert again.request(bytes([73, 0xFF])) == bytes([73, 0xFF]) + struct.pack(">I", 4321)


@modules(routed_net())
def test_module_behind_a_router_is_upgraded_without_the_link_dropping(net, link):
    host = link(ROUTER)
    host.send(0xAF, b"\x01")
    loader_stage(host, module=4)
    assert upg(host, 2, address=4) == bytes([95, 2, 0])
    firmware_stage(host, make_image(size=600, build=5555), module=4)
    host.send(4, bytes([95, 6]))
    assert host.get_int(3, 43, address=4) == 5555
    assert net.module(BEHIND[0])["reboots"] == 1 and net.module(ROUTER)["reboots"] == 0


def test_firmware_without_its_info_record_leaves_the_loader_in_charge(net, link):
    host = link()
    loader_stage(host)
    upg(host, 2)
    firmware_stage(host, make_image(size=512, info=False))
    host.send(ADDR, bytes([95, 6]))
    state = net.wait_for(lambda s: s["modules"]["%08X" % SERIAL]["reboots"] == 1)["modules"]["%08X" % SERIAL]
    assert state["mode"] == "loader" and state["boot_failed"] and state["version_text"] == "2.10.4"


def test_upgrade_protocol_mistakes_get_error_statuses(net, link):
    host = link()
    assert prepare(host, 0x20000000) == (1, 0)  # no INIT yet
    assert upg(host, 5, b"\x00\x10") == bytes([95, 7, 1])  # WRITE before the loader runs
    assert upg(host, 2) == bytes([95, 2, 1])  # LOAD without a loader
    loader_stage(host)
    upg(host, 2)
    assert prepare(host, 0x00100000) == (2, 0)  # outside the 64 KiB flash
    prepare(host, 0)
    send_data(host, b"\x01" * 30)
    assert upg(host, 5, struct.pack(">H", 31)) == bytes([95, 7, 3])  # count differs from what came
    errors = net.module(SERIAL)["protocol_errors"]
    assert len(errors) == 5 and "WRITE of 31 bytes after 30 received" in errors


# ---------------------------------------------------------------------- faults


@modules([module_cfg(load_behaviour="drop")])
def test_loader_that_drops_the_link_at_load_announces_itself_on_reconnect(net, link):
    host = link()
    loader_stage(host)
    host.send(ADDR, bytes([95, 2]))
    with pytest.raises(ConnectionError):
        host.packet()
    again = link()
    assert again.packet() == (ADDR, bytes([95, 2, 0]))
    assert prepare(again, 0) == (0, 512)
    assert net.module(SERIAL)["connections"] == 2


@modules([module_cfg(faults={"silent_at_load": True})])
def test_silence_at_load_still_starts_the_loader(net, link):
    host = link()
    loader_stage(host)
    host.send(ADDR, bytes([95, 2]))
    host.expect_nothing()
    assert prepare(host, 0) == (0, 512)


@modules([module_cfg(faults={"refuse": True})])
def test_refused_connections_until_the_fault_is_cleared(net):
    with pytest.raises(ConnectionRefusedError):
        RawLink(net.port(SERIAL))
    net.set_fault(SERIAL, "refuse", False)
    host = RawLink(net.port(SERIAL))
    assert host.get_int(3, 9) == SERIAL
    host.close()
    net.set_fault(SERIAL, "refuse", True)
    with pytest.raises(ConnectionRefusedError):
        RawLink(net.port(SERIAL))


@modules([module_cfg(faults={"reset_connections": 1})])
def test_first_connection_is_reset_and_the_next_one_served(net, link):
    with pytest.raises(OSError):  # reset at once: refused options, sends or reads
        first = RawLink(net.port(SERIAL))
        try:
            first.send(ADDR, bytes([3, 0x49, 0x20]))
            first.packet()
        finally:
            first.close()
    assert link().get_int(3, 9) == SERIAL
    assert net.module(SERIAL)["refused_resets"] == 1


@modules([module_cfg(faults={"error_replies": [{"command": 3, "option": 9, "code": 6}]})])
def test_configured_error_replies(net, link):
    host = link()
    assert host.get(3, 9) == bytes([3, 9, 0x80, 6])
    assert host.get(3, 8) == bytes([3, 8, 0, MODEL])


@modules([module_cfg(faults={"silent": True}, heartbeat_ms=50)])
def test_silent_module_answers_nothing_but_records_what_it_got(net, link):
    host = link()
    host.sock.sendall(bytes([0xAD, 0]))
    host.send(ADDR, bytes([3, 0x49, 0x20]))
    host.expect_nothing(0.4)
    assert host.heartbeats == []
    assert net.module(SERIAL)["received"] == ["ad00", "0203034920"]


@modules([module_cfg(faults={"silent_commands": [95]})])
def test_silence_for_one_command(net, link):
    host = link()
    host.send(ADDR, bytes([95, 0]))
    host.expect_nothing()
    assert host.get_int(3, 9) == SERIAL


@modules([module_cfg(faults={"wrong_checksum": 1})])
def test_checksum_is_wrong_once(net, link):
    host = link()
    upg(host, 0)
    prepare(host, 0x20000000)
    send_data(host, b"\x10\x20")
    assert upg(host, 4) == bytes([95, 7, 0]) + struct.pack(">I", 0x31)
    assert checksum(host) == 0x30


@modules([module_cfg(faults={"data_wrong_count": 1})])
def test_data_reply_with_a_wrong_count_discards_the_chunk(net, link):
    host = link()
    upg(host, 0)
    prepare(host, 0x20000000)
    chunk = bytes(range(26))
    assert upg(host, 1, chunk) == bytes([95, 1, 25])
    assert upg(host, 1, chunk) == bytes([95, 1, 26])
    assert checksum(host) == sum(chunk)


@modules([module_cfg(faults={"prepare_error": "firmware"})])
def test_prepare_error_in_the_firmware_stage(net, link):
    host = link()
    loader_stage(host)
    upg(host, 2)
    status, _ = prepare(host, 0)
    assert status != 0


@pytest.mark.parametrize("fault", ["boot_old_firmware", "no_return"])
def test_reboot_faults_keep_the_old_firmware_or_never_answer_again(fault):
    with ModuleNet({"modules": [module_cfg(faults={fault: True})]}) as net:
        host = RawLink(net.port(SERIAL))
        loader_stage(host)
        upg(host, 2)
        firmware_stage(host, make_image(size=600, build=5555))
        host.send(ADDR, bytes([95, 6]))
        state = net.wait_for(lambda s: s["modules"]["%08X" % SERIAL]["reboots"] == 1)["modules"]["%08X" % SERIAL]
        assert state["fwinfo"]["build"] == 5555, "the new image is in the flash either way"
        again = RawLink(net.port(SERIAL))
        if fault == "boot_old_firmware":
            assert state["mode"] == "firmware" and state["build"] == 1000
            assert again.request(bytes([73, 0xFF])) == bytes([73, 0xFF]) + struct.pack(">I", 1000)
        else:
            again.send(0xAD, b"\x00")
            again.expect_nothing()
            assert state["faults"]["no_discovery"] and state["faults"]["silent"]


@modules([module_cfg(faults={"drop_mid_transfer": 3})])
def test_link_drops_in_the_middle_of_a_firmware_transfer(net, link):
    host = link()
    loader_stage(host)  # loader packets do not count
    upg(host, 2)
    prepare(host, 0)
    with pytest.raises(ConnectionError):
        send_data(host, bytes(100))
    assert link().get_int(3, 9) == SERIAL  # the loader takes the next link
    state = net.module(SERIAL)
    assert state["mode"] == "loader" and state["flash"]["written"] == []


@modules([module_cfg(uei_data=False, pooled_packets=False)])
def test_uei_data_and_pooled_packet_support_can_be_switched(net, link):
    host = link()
    assert host.request(bytes([73, 1, 95, 10, 0, 0x80]))[-1] == 29
    assert host.set_bytes(95, 10, b"abc") == bytes([95, 0xCA, 0x80, 29])
    assert host.get_int(3, 45) & 0x80000000 == 0
    net.set_fault(SERIAL, "uei_data", True)
    net.set_fault(SERIAL, "pooled_packets", True)
    assert host.request(bytes([73, 1, 95, 10, 0, 0x80]))[-1] == 0
    assert host.get_int(3, 45) & 0x80000000


# -------------------------------------------------------- launcher and harness


def test_core_runs_without_a_transport():
    out, drops = bytearray(), []
    network = Network({"modules": [module_cfg(heartbeat_ms=100)]})
    clock = [0.0]
    session = network.open_session(SERIAL, out.extend, lambda flush, reset: drops.append(flush),
                                   clock=lambda: clock[0])
    session.feed(bytes([0xAD, 0, ADDR, 3, 3]))  # a packet may arrive in pieces
    session.feed(bytes([0x49, 0x20]))
    assert bytes(out) == bytes([ADDR, 0, ADDR, 7, 3, 9, 0]) + struct.pack(">I", SERIAL)
    out.clear()
    assert session.poll(0.05) == 0.1 and not out
    assert session.poll(0.1) == pytest.approx(0.2) and bytes(out) == bytes([ADDR, 2, 0, 0])
    session.feed(bytes([ADDR, 2, 95, 6]))  # REBOOT drops a direct link
    assert drops == [True]


def test_control_channel_drops_a_modules_links(net, link):
    host = link()
    assert net.drop(SERIAL) == 1
    with pytest.raises(ConnectionError):
        host.packet()
    assert link().get_int(3, 8) == MODEL


def test_private_netns_runner_offers_only_loopback():
    skip_unless_netns()
    done = run_in_private_netns(["ip", "-o", "link", "show"], capture_output=True, text=True)
    assert done.returncode == 0
    assert [line.split(":")[1].strip() for line in done.stdout.splitlines()] == ["lo"]


def test_launcher_refuses_bad_configurations(tmp_path):
    cases = [
        {"modules": [module_cfg(), module_cfg()]},
        {"modules": [module_cfg(address=3)]},
        {"modules": [module_cfg(faults={"no_such_fault": 1})]},
        {"nodes": []},
    ]
    for n, config in enumerate(cases):
        path = tmp_path / ("bad%d.json" % n)
        path.write_text(json.dumps(config))
        done = subprocess.run([sys.executable, str(MODULENET), "--config", str(path)],
                              capture_output=True, text=True, timeout=10)
        assert done.returncode == 2 and done.stderr.startswith("modulenet: "), config


def test_sigterm_stops_cleanly_and_leaves_the_final_state(tmp_path):
    network = ModuleNet({"modules": [module_cfg()]}, state_dir=tmp_path / "n").start()
    proc = network.proc
    host = RawLink(network.port(SERIAL))
    host.send(ADDR, bytes([3, 0x49, 0x20]))
    host.packet()
    final = network.stop()
    host.close()
    assert proc.returncode == 0
    assert final["modules"]["%08X" % SERIAL]["received"] == ["0203034920"]
    assert not os.path.exists(tmp_path / "n" / "control.sock")


def test_discovery_is_refused_outside_a_private_namespace(tmp_path):
    path = tmp_path / "net.json"
    path.write_text(json.dumps({"modules": [module_cfg()]}))
    done = subprocess.run([sys.executable, str(MODULENET), "--config", str(path),
                           "--discovery-interface", "127.0.0.1"], capture_output=True, text=True, timeout=10)
    assert done.returncode == 2 and "private network namespace" in done.stderr


DISCOVERY_CLIENT = r"""
import socket, struct, sys
listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", 9889))
listener.settimeout(2.0)
sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
sender.sendto(bytes([1]) + bytes(15), ("232.2.2.2", 9888))
replies = []
try:
    while True:
        data, (host, _) = listener.recvfrom(64)
        replies.append([host, data.hex()])
except socket.timeout:
    pass
print(replies)
"""


def test_discovery_reply_and_tcp_link_across_a_veth_pair(tmp_path):
    skip_unless_netns()
    modules = [module_cfg(), module_cfg(serial="1A2B3C4D", address=6, model=7)]
    with NetnsPair() as pair:
        with pair.module_net({"modules": modules}, state_dir=tmp_path / "n") as network:
            done = pair.run(pair.host_ns, [sys.executable, "-c", DISCOVERY_CLIENT, pair.HOST_ADDR],
                            capture_output=True, text=True, timeout=20)
            assert done.returncode == 0, done.stderr
            replies = sorted(eval(done.stdout))
            expected = []
            for serial, address, model in ((SERIAL, ADDR, MODEL), (0x1A2B3C4D, 6, 7)):
                reply = bytearray(16)
                reply[1] = address
                reply[2:4] = struct.pack("<H", network.port(serial))
                reply[4:8] = struct.pack("<I", serial)
                reply[12] = model
                expected.append([pair.MODULE_ADDR, reply.hex()])
            assert replies == sorted(expected)
            probe = ("import socket,sys; s=socket.create_connection((sys.argv[1], int(sys.argv[2])), 2);"
                     "s.sendall(bytes([0xAD,0])); print(s.recv(2).hex())")
            done = pair.run(pair.host_ns, [sys.executable, "-c", probe, pair.MODULE_ADDR,
                                           str(network.port(SERIAL))], capture_output=True, text=True)
            assert done.stdout.strip() == "0200"
            assert network.state()["discovery_requests"] == 1
