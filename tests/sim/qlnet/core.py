"""Protocol core of the virtual module network, free of any transport.

A `Network` holds the modules. A transport (TCP today, emulated USB later)
opens one `Session` per host connection to a directly reachable module,
feeds it the bytes the host sent and gives it two callables: one that sends
bytes to the host and one that drops the connection. `Session.poll` drives
the module's own timed traffic (heartbeats) and returns its next deadline.

Modules behind a routing module live on the router's I2C bus and answer on
the router's connection, by module address, while a route is active.

Nothing here is thread-safe: the transport calls in from one thread.
"""
import hashlib
import os
import struct
import time

from . import wire
from .wire import packet

RECEIVED_LOG_LIMIT = 4000
EVENT_LOG_LIMIT = 2000

DEFAULT_FLASH_SIZE = 256 * 1024
DEFAULT_LOAD_BASE = 0x20000000
DEFAULT_LOADER_RAM = 64 * 1024
DEFAULT_BLOCK_SIZE = 512
PROTOCOL_FEATURES = 0x00000001
POOLED_PACKETS_BIT = 0x80000000

# Status bytes of the upgrade entity's status replies (0 is success).
ST_OK = 0
ST_NOT_READY = 1  # no INIT before PREPARE, WRITE before the loader runs, or a forced error
ST_RANGE = 2  # address outside the flash
ST_BAD_WRITE = 3  # WRITE count differs from the bytes received, or out of range

# System entity (command 3) options: kind and access ("r", "w", "rw", "call").
SYSTEM_OPTIONS = {
    1: ("u8", "r"), 2: ("u8", "rw"), 3: ("u8", "rw"), 4: ("u8", "rw"), 6: ("u8", "rw"),
    7: ("u32", "r"), 8: ("u8", "r"), 9: ("u32", "r"), 10: ("void", "call"), 11: ("void", "call"),
    12: ("u32", "r"), 13: ("u8", "r"), 14: ("u8", "r"), 15: ("u8", "rw"), 16: ("u8", "r"),
    20: ("u8", "w"), 21: ("u32", "r"), 22: ("u32", "r"), 23: ("u32", "r"), 24: ("void", "call"),
    25: ("u32", "r"), 26: ("u32", "r"), 27: ("u32", "r"), 28: ("u32", "r"), 29: ("u8", "r"),
    30: ("u8", "rw"), 31: ("bytes", "rw"), 32: ("bytes", "rw"), 33: ("u32", "r"), 34: ("u32", "rw"),
    35: ("u32", "r"), 36: ("void", "call"), 37: ("void", "call"), 38: ("u8", "rw"),
    39: ("u32", "r"), 40: ("u32", "r"), 41: ("u32", "r"), 42: ("u8", "rw"), 43: ("u32", "r"),
    45: ("u32", "r"),
}
SUBINDEXED_OPTIONS = {39: 4}  # option: number of subindices
VALUE_SIZES = {"u8": 1, "u16": 2, "u32": 4}

SYSTEM_DEFAULTS = {
    3: 10, 4: 1, 6: 0, 12: 5000000, 13: 0, 14: 2, 15: 0, 16: 0, 21: 250000, 23: 45000000,
    25: 5000000, 26: 300000, 27: 38000000, 28: 20000000, 29: 1, 30: 0, 31: b"", 33: 10000,
    34: 10000, 35: 0, 38: 0, 40: 0x01000000, 41: 0, 42: 255,
}

KNOWN_FAULTS = {
    "refuse": False, "reset_connections": 0, "silent": False, "silent_commands": [],
    "error_replies": [], "wrong_checksum": 0, "data_wrong_count": 0, "prepare_error": None,
    "silent_at_load": False, "drop_mid_transfer": 0, "no_discovery": False,
    "boot_old_firmware": False, "no_return": False,
    # A packet with one of these commands is not answered; the module floods the link instead
    # with packets that answer nothing ("mismatch") or with heartbeats while it ignores all
    # that the host sends ("heartbeat").
    "flood_on": [], "flood_kind": "mismatch",
    # Junk datagrams (5 bytes) sent to the discovery reply port each second after a request.
    "junk_datagrams": 0,
    # Discovery replies, each with another serial number, sent with forged source addresses
    # that no host has, after each request.
    "spoofed_replies": 0,
}


def _sum32(data):
    return sum(data) & 0xFFFFFFFF


class ConfigError(ValueError):
    pass


class Module:
    """One virtual module: identity, system entity, I2C bus, upgrade entity and flash."""

    def __init__(self, cfg, network, router=None):
        self.network = network
        self.router = router
        try:
            serial = cfg["serial"]
        except KeyError:
            raise ConfigError("every module needs a serial number") from None
        self.serial = int(serial, 16) if isinstance(serial, str) else int(serial)
        self.model = int(cfg.get("model", 0))
        self.address = int(cfg.get("address", 2))
        if self.address == 0 or self.address & 1 or self.address > 0xFE:
            raise ConfigError("module %08X: address %d is not even and non-zero" % (self.serial, self.address))
        self.version = wire.version_from_config(cfg.get("version", "2.10.4"))
        self.build = int(cfg.get("build", 1000)) & 0xFFFFFFFF
        self.name = str(cfg.get("name", "")).encode("utf-8")
        uid = cfg.get("unique_id", [self.serial, 0x51444C45, self.model, 0x00000001])
        if len(uid) != 4:
            raise ConfigError("module %08X: unique_id needs four words" % self.serial)
        self.unique_id = [int(w) & 0xFFFFFFFF for w in uid]
        self.port = int(cfg.get("port", 0))
        # How the USB transport presents the module: {"product_id": N, "serial_text": "..."}
        # override the defaults (the model code, the eight hex digits of the serial number);
        # {"claim_errno": N} makes every claim of its interface fail (see usb.py).
        self.usb = dict(cfg.get("usb") or {})
        self.heartbeat_ms = int(cfg.get("heartbeat_ms", 1000 if router is None else 0))
        self.uei_data = bool(cfg.get("uei_data", True))
        self.pooled_packets = bool(cfg.get("pooled_packets", True))
        self.flash_size = int(cfg.get("flash_size", DEFAULT_FLASH_SIZE))
        self.flash_base = int(cfg.get("flash_base", 0))
        self.load_base = int(cfg.get("load_base", DEFAULT_LOAD_BASE))
        self.loader_ram = int(cfg.get("loader_ram", DEFAULT_LOADER_RAM))
        self.block_size = int(cfg.get("block_size", DEFAULT_BLOCK_SIZE))
        self.serial_offset = cfg.get("serial_offset")
        self.descriptor_offset = cfg.get("descriptor_offset")
        self.load_behaviour = cfg.get("load_behaviour", "reply")
        if self.load_behaviour not in ("reply", "reply_drop", "drop"):
            raise ConfigError("module %08X: load_behaviour must be reply, reply_drop or drop" % self.serial)
        self.drop_at_reboot = bool(cfg.get("drop_at_reboot", True))
        self.drop_reset = bool(cfg.get("drop_reset", False))
        self.faults = dict(KNOWN_FAULTS)
        for key, value in cfg.get("faults", {}).items():
            self.set_fault(key, value)
        self.sys = dict(SYSTEM_DEFAULTS)
        self.sys[2] = router.address if router else 0
        for key, value in cfg.get("system", {}).items():
            option = int(key)
            self.sys[option] = value.encode() if isinstance(value, str) else value
        self.bus = None  # list of modules when this module routes
        if "bus" in cfg:
            self.bus = [Module(sub, network, router=self) for sub in cfg["bus"]]
            seen = {self.address}
            for sub in self.bus:
                if sub.address in seen:
                    raise ConfigError("router %08X: address %d used twice" % (self.serial, sub.address))
                seen.add(sub.address)
        self.started = time.monotonic()
        self.flash = bytearray(b"\xff" * self.flash_size)
        self._reset_upgrade_state()
        # "loader": the module starts in its live loader, as after a recovery, and takes firmware at once.
        self.mode = cfg.get("mode", "firmware")
        if self.mode not in ("firmware", "loader"):
            raise ConfigError("module %08X: mode must be firmware or loader" % self.serial)
        self.boot_failed = False
        self.fwinfo = None
        self.announce_load = False
        # what tests read
        self.received = []
        self.received_count = 0
        self.command_counts = {}
        self.events = []
        self.protocol_errors = []
        self.connections = 0
        self.refused_resets = 0
        self.address_queries = 0
        self.heartbeats_sent = 0
        self.heartbeat_answers = []
        self.force_route = False
        self.route_to_me = False
        self.route_history = []
        self.i2c_probed = []
        self.i2c_speed = None
        self.loader_blocks = []
        self.loader_started = 0
        self.prepares = []
        self.writes = []
        self.sums = []
        self.data_packets = 0
        self.uei_transfers = 0
        self.reboots = 0
        self.written = []  # merged [start, end) address ranges
        self.flashed_images = []
        self._uei_in = {}

    # ----------------------------------------------------------------- helpers
    @property
    def serial_text(self):
        return "%08X" % self.serial

    def all_modules(self):
        yield self
        for sub in self.bus or ():
            yield from sub.all_modules()

    def routing_active(self):
        return self.force_route or self.route_to_me

    def bus_module(self, address):
        for sub in self.bus or ():
            if sub.address == address:
                return sub
        return None

    def set_fault(self, name, value):
        if name in ("uei_data", "pooled_packets"):
            setattr(self, name, bool(value))
            return
        if name not in KNOWN_FAULTS:
            known = sorted(list(KNOWN_FAULTS) + ["uei_data", "pooled_packets"])
            raise ConfigError("unknown fault %r (known: %s)" % (name, ", ".join(known)))
        if name == "prepare_error" and value not in (None, False, "loader", "firmware", "any"):
            raise ConfigError("prepare_error must be loader, firmware, any or null")
        if name in ("wrong_checksum", "data_wrong_count", "drop_mid_transfer", "reset_connections"):
            value = int(value)  # true counts as once
        self.faults[name] = value

    def event(self, kind, **details):
        details["event"] = kind
        details["t"] = round(time.monotonic() - self.started, 4)
        if len(self.events) < EVENT_LOG_LIMIT:
            self.events.append(details)

    def protocol_error(self, text):
        if len(self.protocol_errors) < EVENT_LOG_LIMIT:
            self.protocol_errors.append(text)

    def record(self, address, payload):
        self.received_count += 1
        if len(self.received) < RECEIVED_LOG_LIMIT:
            self.received.append(packet(address, payload).hex())
        if payload:
            key = str(payload[0])
            self.command_counts[key] = self.command_counts.get(key, 0) + 1

    def reply(self, session, payload):
        session.send(packet(self.address, payload))

    def _silent_for(self, payload):
        return self.faults["silent"] or (payload and payload[0] in self.faults["silent_commands"])

    def _forced_error(self, command, option):
        for rule in self.faults["error_replies"]:
            if int(rule.get("command", -1)) != command:
                continue
            if "option" in rule and int(rule["option"]) != option:
                continue
            return int(rule.get("code", wire.ERR_INVALID_OPTION))
        return None

    # ----------------------------------------------------------- connections
    def connection_opened(self, session):
        self.connections += 1
        self.event("connected", connection=self.connections)
        if self.announce_load:
            # The loader says it has started on the first link after the restart.
            self.announce_load = False
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_LOAD, 0)))

    def address_query(self, session):
        self.address_queries += 1
        if not self.faults["silent"]:
            session.send(packet(self.address, b""))

    def force_route_request(self, on):
        self.force_route = bool(on)
        self.route_history.append("force_route:%d" % on)
        self.event("force_route", on=on)

    # -------------------------------------------------------------- dispatch
    def handle(self, session, payload):
        self.record(self.address, payload)
        if not payload:
            self.protocol_error("empty packet to module address %02X" % self.address)
            return
        if payload[0] in self.faults["flood_on"]:
            if session.flooding is None:
                self.event("fault_flood", flood=self.faults["flood_kind"])
            session.flooding = self.faults["flood_kind"]
            return
        if self._silent_for(payload):
            return
        command = payload[0]
        if command == wire.CMD_HEARTBEAT:
            self._heartbeat(payload)
        elif command == wire.CMD_UPGRADE and len(payload) >= 2 and payload[1] & wire.OP_MASK:
            self._uei(session, payload)
        elif command == wire.CMD_UPGRADE:
            self._upgrade(session, payload)
        elif command == wire.CMD_I2C:
            self._i2c(session, payload)
        elif command == wire.CMD_MODULE_INFO:
            self._module_info(session, payload)
        elif command == wire.CMD_DEBUG:
            self.reply(session, payload)
        elif len(payload) >= 3 and payload[1] & wire.OP_MASK in (wire.OP_GET, wire.OP_SET):
            self._uei(session, payload)
        else:
            self.protocol_error("unhandled packet %s" % payload.hex())

    def _heartbeat(self, payload):
        if len(payload) == 2 and payload[1] in (2, 3):
            self.heartbeat_answers.append(payload[1])
        else:
            self.protocol_error("unexpected heartbeat packet %s" % payload.hex())

    # ------------------------------------------------------------------- UEI
    def _uei(self, session, payload):
        if len(payload) < 3:
            self.protocol_error("UEI packet shorter than 3 bytes: %s" % payload.hex())
            return
        command, opbyte, spec = payload[0], payload[1], payload[2]
        op, option, index = opbyte & wire.OP_MASK, opbyte & wire.OPTION_MASK, spec & wire.SPEC_INDEX_MASK
        value = payload[3:]
        if not spec & wire.SPEC_FROM_HOST:
            self.protocol_error("UEI request without the host bit: %s" % payload.hex())
        reply_op = wire.OP_VALUE if op == wire.OP_GET else wire.OP_ACK

        def error(code):
            self.reply(session, bytes((command, reply_op | option, index | wire.SPEC_ERROR, code)))

        if op not in (wire.OP_GET, wire.OP_SET):
            self.protocol_error("UEI packet with operation %02X from the host" % op)
            return
        forced = self._forced_error(command, option)
        if forced is not None:
            self._uei_in.pop((command, option, index), None)
            error(forced)
            return
        if command == wire.CMD_SYSTEM:
            self._system(session, op, option, index, value, error)
        elif command == wire.CMD_UPGRADE and option == wire.UPG_DATA_UEI_OPTION:
            if not self.uei_data:
                error(wire.ERR_INVALID_OPTION)
            elif index != 0:
                error(wire.ERR_INDEX_RANGE)
            elif op != wire.OP_SET:
                error(wire.ERR_MODE)
            else:
                self._uei_bytes_in(session, command, option, index, value, error, self._upgrade_uei_data)
        elif command == wire.CMD_UPGRADE:
            error(wire.ERR_INVALID_OPTION)
        else:
            error(wire.ERR_INVALID_ENTITY)

    def _uei_bytes_in(self, session, command, option, index, value, error, complete):
        """Collects one multi-packet byte value; `complete(bytes)` returns an error code or 0."""
        if not value:
            self.protocol_error("byte transfer packet without sequence byte")
            error(wire.ERR_PACKET)
            return
        key = (command, option, index)
        seq_byte = value[-1]
        seq, more = seq_byte & 0x7F, bool(seq_byte & wire.SEQ_CONTINUE)
        collected = self._uei_in.get(key)
        expected = 0 if collected is None else collected[0]
        if seq != expected:
            self._uei_in.pop(key, None)
            self.protocol_error("byte transfer %d/%d: sequence %d where %d was due" % (command, option, seq, expected))
            error(wire.ERR_PACKET)
            return
        if len(value) - 1 > wire.UEI_CHUNK:
            self.protocol_error("byte transfer packet with %d value bytes" % (len(value) - 1))
        data = collected[1] if collected else bytearray()
        data += value[:-1]
        if command == wire.CMD_UPGRADE and self._count_transfer_packet(session):
            self._uei_in.pop(key, None)
            return
        if more:
            self._uei_in[key] = (expected + 1, data)
            return
        self._uei_in.pop(key, None)
        code = complete(bytes(data))
        if code:
            error(code)
        else:
            self.reply(session, bytes((command, wire.OP_ACK | option, index)))

    def _uei_bytes_out(self, session, command, option, index, data):
        chunks = [data[i:i + wire.UEI_CHUNK] for i in range(0, len(data), wire.UEI_CHUNK)] or [b""]
        for seq, chunk in enumerate(chunks):
            more = wire.SEQ_CONTINUE if seq < len(chunks) - 1 else 0
            self.reply(session, bytes((command, option, index)) + chunk + bytes(((seq & 0x7F) | more,)))

    def _system_value(self, option, subindex):
        if option == 1:
            return self.address
        if option == 7:
            return self.version
        if option == 8:
            return self.model
        if option == 9:
            return self.serial
        if option == 22:
            return int(time.monotonic() - self.started)
        if option == 32:
            return self.name
        if option == 39:
            return self.unique_id[subindex]
        if option == 43:
            return self.build
        if option == 45:
            return PROTOCOL_FEATURES | (POOLED_PACKETS_BIT if self.pooled_packets else 0)
        return self.sys.get(option, 0)

    def _system(self, session, op, option, index, value, error):
        if index != 0:
            error(wire.ERR_INDEX_RANGE)
            return
        if option not in SYSTEM_OPTIONS:
            error(wire.ERR_INVALID_OPTION)
            return
        kind, access = SYSTEM_OPTIONS[option]
        subindex = 0
        if option in SUBINDEXED_OPTIONS:
            if not value or value[0] >= SUBINDEXED_OPTIONS[option]:
                error(wire.ERR_INDEX_RANGE)
                return
            subindex, value = value[0], value[1:]
        if op == wire.OP_GET:
            if "r" not in access:
                error(wire.ERR_MODE)
            elif kind == "bytes":
                self._uei_bytes_out(session, wire.CMD_SYSTEM, option, index, bytes(self._system_value(option, 0)))
            else:
                number = self._system_value(option, subindex) & 0xFFFFFFFF
                size = VALUE_SIZES[kind]
                raw = number.to_bytes(4, "big")[4 - size:]
                self.reply(session, bytes((wire.CMD_SYSTEM, option, index)) + raw)
            return
        if access == "r":
            error(wire.ERR_MODE)
            return
        if kind == "bytes":
            self._uei_bytes_in(session, wire.CMD_SYSTEM, option, index, value, error,
                               lambda data: self._system_set_bytes(option, data))
            return
        if kind == "void":
            if value:
                self.protocol_error("call of system option %d with a value" % option)
            self._system_call(session, option)
            return
        if len(value) != VALUE_SIZES[kind]:
            error(wire.ERR_SIZE)
            return
        number = int.from_bytes(value, "big")
        self._system_set(option, number)
        self.reply(session, bytes((wire.CMD_SYSTEM, wire.OP_ACK | option, index)))

    def _system_set(self, option, number):
        if option == 20:
            self.route_to_me = bool(number)
            self.route_history.append("route_to_me:%d" % int(bool(number)))
            self.event("route_to_me", on=int(bool(number)))
            if self.bus is None:
                self.protocol_error("routeToMe sent to module %08X, which routes nothing" % self.serial)
            return
        if option == 4:
            number = 1 if number else 0
        self.sys[option] = number
        self.event("system_set", option=option, value=number)

    def _system_set_bytes(self, option, data):
        if option == 32:
            self.name = data
        else:
            self.sys[option] = data
        self.event("system_set", option=option, value=data.hex())
        return 0

    def _system_call(self, session, option):
        self.event("system_call", option=option)
        self.reply(session, bytes((wire.CMD_SYSTEM, wire.OP_ACK | option, 0)))
        if option == 11:
            self._reboot(session, "reset")

    # -------------------------------------------------------------- command 73
    def _has_uei(self, command, option, index, flags):
        if command == wire.CMD_SYSTEM:
            if index != 0:
                return wire.ERR_INDEX_RANGE
            if option not in SYSTEM_OPTIONS:
                return wire.ERR_INVALID_OPTION
            access = SYSTEM_OPTIONS[option][1]
            if flags & wire.OP_GET and "r" not in access:
                return wire.ERR_MODE
            if flags & wire.OP_SET and access == "r":
                return wire.ERR_MODE
            return 0
        if command == wire.CMD_UPGRADE:
            if option != wire.UPG_DATA_UEI_OPTION or not self.uei_data:
                return wire.ERR_INVALID_OPTION
            if index != 0:
                return wire.ERR_INDEX_RANGE
            return wire.ERR_MODE if flags & wire.OP_GET else 0
        return wire.ERR_INVALID_ENTITY

    def _module_info(self, session, payload):
        sub = payload[1] if len(payload) > 1 else None
        args = payload[2:]
        if sub == wire.INFO_BUILD and not args:
            self.reply(session, bytes((wire.CMD_MODULE_INFO, wire.INFO_BUILD)) + wire.u32be(self.build))
        elif sub == wire.INFO_HAS_UEI and len(args) == 4:
            code = self._has_uei(*args)
            # The code takes the place of the flags: [73, 1, cmd, option, index, code].
            self.reply(session, payload[:5] + bytes((code,)))
        elif sub == wire.INFO_CLASS_QUANTITY and len(args) == 1:
            count = 1 if args[0] in (wire.CMD_SYSTEM, wire.CMD_I2C, wire.CMD_UPGRADE) else 0
            self.reply(session, payload + bytes((count,)))
        elif sub in (wire.INFO_SUBCLASS_QUANTITY, wire.INFO_ENTITY_GROUP) and len(args) == 2:
            self.reply(session, payload + bytes((0,)))
        else:
            self.protocol_error("module information request %s not understood" % payload.hex())

    # --------------------------------------------------------------------- I2C
    def _i2c(self, session, payload):
        if len(payload) == 4 and payload[2] == 1:
            self.event("i2c_pullup", bus=payload[1], on=payload[3])
            self.reply(session, payload[:3] + bytes((0, 0)))
            return
        if len(payload) < 5:
            self.protocol_error("I2C request too short: %s" % payload.hex())
            return
        bus, address, length, speed = payload[1], payload[2], payload[3], payload[4]
        self.i2c_speed = speed
        reading = bool(address & 1)
        data = payload[5:]
        device = None
        if bus == 0 and self.bus is not None:
            device = self.bus_module(address & 0xFE)
        if not reading:
            self.i2c_probed.append(address)
            if len(data) != length:
                self.protocol_error("I2C write of %d bytes announces %d" % (len(data), length))
        if address & 0xFE == self.address:
            self.protocol_error("I2C transfer to the router's own address %02X" % address)
        if length > 23 or bus != 0:
            status = 0x80 | (wire.ERR_SIZE if length > 23 else wire.ERR_INDEX_RANGE)
        else:
            status = 0 if device is not None else 0x80 | wire.ERR_NOT_FOUND
        if reading and status == 0:
            self.reply(session, payload[:3] + bytes((length, 0)) + bytes(length))
        else:
            self.reply(session, payload[:3] + bytes((0, status)))

    # ---------------------------------------------------------------- upgrade
    def _reset_upgrade_state(self):
        self.init_done = False
        self.pending = None  # bytes of the current block transfer
        self.cursor = None  # flash address the next WRITE goes to (loader)
        self.pending_info = None

    def _status(self, session, status, extra=b""):
        self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_STATUS, status)) + extra)

    def _upgrade(self, session, payload):
        if len(payload) < 2:
            self.protocol_error("upgrade packet without sub-command")
            return
        sub, args = payload[1], payload[2:]
        handler = {
            wire.UPG_INIT: self._upg_init, wire.UPG_DATA: self._upg_data, wire.UPG_LOAD: self._upg_load,
            wire.UPG_PREPARE: self._upg_prepare, wire.UPG_SUM: self._upg_sum, wire.UPG_WRITE: self._upg_write,
            wire.UPG_REBOOT: self._upg_reboot,
        }.get(sub)
        if handler is None:
            self.protocol_error("unknown upgrade sub-command %d" % sub)
            return
        handler(session, args)

    def _upg_init(self, session, args):
        if self.mode == "firmware":
            self.loader_blocks = []
        self.init_done = True
        self.event("upgrade_init", mode=self.mode)
        self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_INIT)) + wire.u32be(self.load_base))

    def _upg_prepare(self, session, args):
        if len(args) != 5:
            self.protocol_error("PREPARE with %d argument bytes" % len(args))
            self._status(session, ST_NOT_READY, wire.u16be(0))
            return
        flags, address = args[0], struct.unpack(">I", args[1:5])[0]
        stage = "loader" if self.mode == "firmware" else "firmware"
        self.prepares.append({"stage": stage, "flags": flags, "address": address})
        self.event("upgrade_prepare", stage=stage, flags=flags, address=address)
        if self.faults["prepare_error"] in (stage, "any"):
            self._status(session, ST_NOT_READY, wire.u16be(0))
            return
        if stage == "loader":
            if not self.init_done:
                self.protocol_error("PREPARE before INIT")
                self._status(session, ST_NOT_READY, wire.u16be(0))
                return
            block = {"address": address, "flags": flags, "data": bytearray()}
            self.loader_blocks.append(block)
            self.pending = block["data"]
            self._status(session, ST_OK, wire.u16be(self.block_size))
            return
        if not self.flash_base <= address < self.flash_base + self.flash_size:
            self.protocol_error("PREPARE at %08X outside the flash" % address)
            self.pending = self.cursor = None
            self._status(session, ST_RANGE, wire.u16be(0))
            return
        self.cursor = address
        self.pending = bytearray()
        self.pending_info = {"flags": flags, "address": address}
        self._status(session, ST_OK, wire.u16be(self.block_size))

    def _room(self):
        if self.mode == "firmware":
            used = sum(len(b["data"]) for b in self.loader_blocks)
            return self.loader_ram - used
        return self.block_size - len(self.pending)

    def _count_transfer_packet(self, session):
        """Counts one data-carrying packet; True when the link was dropped here."""
        self.data_packets += 1
        if self.mode == "loader" and self.faults["drop_mid_transfer"]:
            self.faults["drop_mid_transfer"] -= 1
            if not self.faults["drop_mid_transfer"]:
                self.event("fault_drop_mid_transfer")
                self.pending = bytearray() if self.pending is not None else None
                self._drop(session, flush=False)
                return True
        return False

    def _upg_data(self, session, args):
        if self._count_transfer_packet(session):
            return
        if not 1 <= len(args) <= 26:
            self.protocol_error("DATA with %d bytes" % len(args))
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_DATA, 0)))
            return
        if self.faults["data_wrong_count"]:
            self.faults["data_wrong_count"] -= 1
            self.event("fault_data_wrong_count")
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_DATA, len(args) - 1)))
            return
        accepted = self._accept_data(args)
        self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_DATA, len(args) if accepted else 0)))

    def _accept_data(self, data):
        if self.pending is None:
            self.protocol_error("data before PREPARE")
            return False
        if len(data) > self._room():
            self.protocol_error("data beyond the %s buffer" % ("loader" if self.mode == "firmware" else "unit"))
            return False
        self.pending += data
        return True

    def _upgrade_uei_data(self, data):
        self.uei_transfers += 1
        self.event("upgrade_uei_data", length=len(data))
        if self.pending is None:
            self.protocol_error("UEI data before PREPARE")
            return wire.ERR_MODE
        if not self._accept_data(data):
            return wire.ERR_SIZE
        return 0

    def _upg_sum(self, session, args):
        total = _sum32(self.pending or b"")
        reported = total
        if self.faults["wrong_checksum"]:
            self.faults["wrong_checksum"] -= 1
            reported = (total + 1) & 0xFFFFFFFF
            self.event("fault_wrong_checksum")
        self.sums.append({"count": len(self.pending or b""), "sum": total, "reported": reported})
        self._status(session, ST_OK, wire.u32be(reported))

    def _upg_write(self, session, args):
        if len(args) != 2:
            self.protocol_error("WRITE with %d argument bytes" % len(args))
            self._status(session, ST_BAD_WRITE)
            return
        count = struct.unpack(">H", args)[0]
        if self.mode != "loader":
            self.protocol_error("WRITE before the loader runs")
            self._status(session, ST_NOT_READY)
            return
        if self.pending is None or self.cursor is None:
            self.protocol_error("WRITE without PREPARE")
            self._status(session, ST_NOT_READY)
            return
        if count != len(self.pending):
            self.protocol_error("WRITE of %d bytes after %d received" % (count, len(self.pending)))
            self._status(session, ST_BAD_WRITE)
            return
        offset = self.cursor - self.flash_base
        if offset + count > self.flash_size:
            self.protocol_error("WRITE at %08X of %d bytes beyond the flash" % (self.cursor, count))
            self._status(session, ST_BAD_WRITE)
            return
        self.flash[offset:offset + count] = self.pending
        self._mark_written(self.cursor, self.cursor + count)
        self.writes.append({"address": self.cursor, "count": count, "sum": _sum32(self.pending)})
        self.event("upgrade_write", address=self.cursor, count=count)
        self.cursor += count
        self.pending = bytearray()
        self._status(session, ST_OK)

    def _mark_written(self, start, end):
        ranges = sorted(self.written + [[start, end]])
        merged = []
        for lo, hi in ranges:
            if merged and lo <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], hi)
            else:
                merged.append([lo, hi])
        self.written = merged

    def _upg_load(self, session, args):
        if self.mode == "loader":
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_LOAD, 0)))
            return
        if not any(b["data"] for b in self.loader_blocks):
            self.protocol_error("LOAD without loader blocks")
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_LOAD, 1)))
            return
        self._start_loader()
        if self.faults["silent_at_load"]:
            self.event("fault_silent_at_load")
            return
        behaviour = self.load_behaviour if self.router is None else "reply"
        if behaviour in ("reply", "reply_drop"):
            self.reply(session, bytes((wire.CMD_UPGRADE, wire.UPG_LOAD, 0)))
        if behaviour == "drop":
            self.announce_load = True
        if behaviour != "reply":
            self._drop(session, flush=True)

    def _start_loader(self):
        self.mode = "loader"
        self.loader_started += 1
        self.pending = self.cursor = None
        self.init_done = False
        blocks = []
        for n, block in enumerate(self.loader_blocks):
            data = bytes(block["data"])
            path = self.network.dump_file("loader-%s-%d.bin" % (self.serial_text, n), data)
            blocks.append({"address": block["address"], "flags": block["flags"], "length": len(data),
                           "sum": _sum32(data), "sha256": hashlib.sha256(data).hexdigest(), "path": path})
        self.loader_blocks_info = blocks
        self.event("loader_started", blocks=len(blocks))

    def _upg_reboot(self, session, args):
        self._reboot(session, "reboot")

    def _reboot(self, session, why):
        self.reboots += 1
        self._reset_upgrade_state()
        self._uei_in.clear()
        if self.mode == "loader":
            self._boot_from_flash(why)
        else:
            self.event(why, mode=self.mode)
        if self.router is None and self.drop_at_reboot:
            self._drop(session, flush=True)

    def _boot_from_flash(self, why):
        if self.faults["no_return"]:
            # Never boots: nothing answers again, not even discovery, until the fault is cleared.
            self.faults["silent"] = True
            self.faults["no_discovery"] = True
            self.event("fault_no_return")
        at = self.flash.find(wire.FWINFO_TAG)
        path = self.network.dump_file("flash-%s.bin" % self.serial_text, bytes(self.flash))
        image = {"reason": why, "path": path, "sha256": hashlib.sha256(self.flash).hexdigest(),
                 "written": [list(r) for r in self.written], "serial_word": self._serial_word(),
                 "descriptor_text": self._descriptor_text(), "fwinfo": None}
        if 0 <= at <= len(self.flash) - wire.FWINFO_SIZE:
            version, build, model = struct.unpack("<III", self.flash[at + 8:at + 20])
            self.fwinfo = {"offset": at, "address": self.flash_base + at, "version": version,
                           "version_text": wire.version_text(version), "build": build, "model": model}
            image["fwinfo"] = self.fwinfo
            if self.faults["boot_old_firmware"]:
                # The boot code falls back to the image it ran before: the new one is in the
                # flash but does not run.
                version, build = self.version, self.build
                self.event("fault_boot_old_firmware")
            self.version, self.build = version, build
            self.mode = "firmware"
            self.boot_failed = False
            if model != self.model:
                self.protocol_error("flashed image is for model %d, module is model %d" % (model, self.model))
            self.event("booted", version=version, build=build)
        else:
            # Without the firmware-info record nothing runs: the loader stays in charge.
            self.boot_failed = True
            self.event("boot_failed")
        self.flashed_images.append(image)

    def _serial_word(self):
        if self.serial_offset is None:
            return None
        offset = int(self.serial_offset) - self.flash_base
        if not 0 <= offset <= self.flash_size - 4:
            return None
        return struct.unpack("<I", self.flash[offset:offset + 4])[0]

    def _descriptor_text(self):
        if self.descriptor_offset is None:
            return None
        offset = int(self.descriptor_offset) - self.flash_base
        if not 0 <= offset <= self.flash_size - 16:
            return None
        return bytes(self.flash[offset:offset + 16:2]).decode("latin-1")

    def _drop(self, session, flush):
        self.event("link_dropped", flushed=flush)
        session.drop(flush=flush, reset=self.drop_reset)

    # ------------------------------------------------------------------ state
    def state(self):
        written_bytes = sum(hi - lo for lo, hi in self.written)
        return {
            "serial": self.serial_text, "serial_number": self.serial, "model": self.model,
            "address": self.address, "port": self.port, "name": self.name.decode("utf-8", "replace"),
            "router": self.router.serial_text if self.router else None, "is_router": self.bus is not None,
            "bus": [m.serial_text for m in self.bus or ()],
            "mode": self.mode, "version": self.version, "version_text": wire.version_text(self.version),
            "build": self.build, "boot_failed": self.boot_failed, "fwinfo": self.fwinfo,
            "connections": self.connections, "refused_resets": self.refused_resets,
            "address_queries": self.address_queries,
            "heartbeats_sent": self.heartbeats_sent, "heartbeat_answers": list(self.heartbeat_answers),
            "force_route": self.force_route, "route_to_me": self.route_to_me,
            "route_history": list(self.route_history),
            "i2c_probed": list(self.i2c_probed), "i2c_speed": self.i2c_speed,
            "received": list(self.received), "received_count": self.received_count,
            "command_counts": dict(self.command_counts),
            "events": list(self.events), "protocol_errors": list(self.protocol_errors),
            "loader": {"blocks": getattr(self, "loader_blocks_info", []), "started": self.loader_started,
                       "pending_blocks": [{"address": b["address"], "flags": b["flags"], "length": len(b["data"])}
                                          for b in self.loader_blocks]},
            "upgrade": {"prepares": list(self.prepares), "writes": list(self.writes), "sums": list(self.sums),
                        "data_packets": self.data_packets, "uei_transfers": self.uei_transfers},
            "flash": {"base": self.flash_base, "size": self.flash_size, "written": [list(r) for r in self.written],
                      "written_bytes": written_bytes, "serial_word": self._serial_word(),
                      "descriptor_text": self._descriptor_text()},
            "flashed_images": list(self.flashed_images), "reboots": self.reboots,
            "faults": dict(self.faults), "uei_data": self.uei_data, "pooled_packets": self.pooled_packets,
        }


class Session:
    """One host connection to a directly reachable module.

    `send(bytes)` writes to the host; `drop(flush, reset)` ends the connection
    (after the queued bytes when `flush`, with a reset instead of an orderly
    close when `reset`).
    """

    def __init__(self, network, entry, send, drop, clock=time.monotonic):
        self.network = network
        self.entry = entry
        self._send = send
        self._drop = drop
        self._clock = clock
        self._assembler = wire.Assembler()
        self.dropped = False
        self.flooding = None  # the kind of flood this session sends (fault "flood_on")
        self._next_heartbeat = None
        if entry.heartbeat_ms > 0:
            self._next_heartbeat = clock() + entry.heartbeat_ms / 1000.0
        entry.connection_opened(self)

    def send(self, data):
        if not self.dropped:
            self._send(data)

    def drop(self, flush=True, reset=False):
        if not self.dropped:
            self.dropped = True
            self._drop(flush, reset)

    def feed(self, data):
        if self.flooding == "heartbeat":
            return
        for item in self._assembler.feed(data):
            if self.dropped:
                return
            if item[0] == "error":
                self.entry.protocol_error(item[1])
                continue
            self._packet(item[1], item[2])

    def _packet(self, address, payload):
        entry = self.entry
        if address == wire.LINK_SYNC:
            entry.record(address, payload)
            if payload:
                entry.protocol_error("address query with a payload: %s" % payload.hex())
            entry.address_query(self)
            return
        if address == wire.FORCE_ROUTE:
            entry.record(address, payload)
            if len(payload) != 1 or payload[0] not in (0, 1):
                entry.protocol_error("force-route packet %s" % payload.hex())
                return
            entry.force_route_request(payload[0])
            return
        if address == entry.address:
            entry.handle(self, payload)
            return
        target = entry.bus_module(address)
        if target is None:
            entry.record(address, payload)
            entry.protocol_error("packet for address %02X, where no module answers" % address)
            return
        if not entry.routing_active():
            entry.record(address, payload)
            entry.protocol_error("packet for %02X behind the router while no route is active" % address)
            return
        target.handle(self, payload)

    def poll(self, now=None):
        """Sends what is due; returns the next deadline (clock seconds) or None."""
        if self.flooding and not self.dropped:
            entry = self.entry
            if self.flooding == "heartbeat":
                burst = packet(entry.address, bytes((wire.CMD_HEARTBEAT, 0)))
            else:
                burst = packet(entry.address, bytes((wire.CMD_DEBUG, 0xEE, 0xEE)))
            # Enough that the host's side of the link is never empty for long.
            self.send(burst * 512)
            return self._clock() if now is None else now
        if self.dropped or self._next_heartbeat is None:
            return None
        now = self._clock() if now is None else now
        if now >= self._next_heartbeat:
            entry = self.entry
            if not entry.faults["silent"]:
                entry.heartbeats_sent += 1
                self.send(packet(entry.address, bytes((wire.CMD_HEARTBEAT, 0))))
            self._next_heartbeat = now + entry.heartbeat_ms / 1000.0
        return self._next_heartbeat


class Network:
    """All modules of one simulated network, built from the configuration."""

    def __init__(self, config, state_dir=None):
        if not isinstance(config, dict) or not isinstance(config.get("modules"), list):
            raise ConfigError("the configuration needs a list \"modules\"")
        self.state_dir = state_dir
        self.direct = [Module(cfg, self) for cfg in config["modules"]]
        self.by_serial = {}
        for top in self.direct:
            for module in top.all_modules():
                if module.serial in self.by_serial:
                    raise ConfigError("serial number %08X used twice" % module.serial)
                self.by_serial[module.serial] = module
        self.discovery_requests = 0

    def module(self, serial):
        if isinstance(serial, str):
            serial = int(serial, 16)
        try:
            return self.by_serial[serial]
        except KeyError:
            raise ConfigError("no module %08X" % serial) from None

    def open_session(self, serial, send, drop, clock=time.monotonic):
        """A new host connection to a directly reachable module, for any transport."""
        module = self.module(serial)
        if module.router is not None:
            raise ConfigError("module %s sits behind router %s" % (module.serial_text, module.router.serial_text))
        return Session(self, module, send, drop, clock)

    def dump_file(self, name, data):
        if not self.state_dir:
            return None
        path = os.path.join(self.state_dir, name)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        return path

    def dump_flash(self, serial):
        module = self.module(serial)
        return self.dump_file("flash-now-%s.bin" % module.serial_text, bytes(module.flash))

    def state(self):
        return {"modules": {serial_text: m.state() for serial_text, m in
                            sorted((m.serial_text, m) for m in self.by_serial.values())},
                "discovery_requests": self.discovery_requests}
