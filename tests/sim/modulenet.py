#!/usr/bin/env python3
"""Starts the virtual module network described by a JSON configuration.

    modulenet.py --config NET.json [--bind 127.0.0.1] [--discovery-interface ADDR]
                 [--state-dir DIR] [--usb]

Prints one JSON line on standard output once every port listens:
    {"ports": {"SERIAL": port, ...}, "control": PATH, "state_dir": DIR,
     "bind": ADDR, "discovery": ADDR or null, "pid": N, "usb": USB or null}
With --usb every top-level module is also an emulated USB device (qlnet/usb.py); USB is
{"umockdev_dir": DIR, "preload": LIBRARY, "devices": {"SERIAL": NODE}}, and a program run
with UMOCKDEV_DIR=DIR and LD_PRELOAD=LIBRARY reaches the modules through libusb.
and runs until SIGTERM or SIGINT, then writes DIR/state.json and exits 0.
Configuration and state are described in qlnet/README.md.
"""
import argparse
import json
import os
import signal
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qlnet.core import ConfigError, Network  # noqa: E402
from qlnet.server import Server, StartError  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", required=True, help="network description (JSON)")
    parser.add_argument("--bind", default="127.0.0.1", help="address the module ports listen on")
    parser.add_argument("--discovery-interface", default=None,
                        help="answer TCP/IP discovery on the interface with this address "
                             "(refused outside a private network namespace)")
    parser.add_argument("--state-dir", default=None, help="folder for state.json, flash and loader images")
    parser.add_argument("--usb", action="store_true",
                        help="also serve the top-level modules as emulated USB devices (needs umockdev)")
    args = parser.parse_args(argv)

    try:
        with open(args.config) as f:
            config = json.load(f)
    except (OSError, ValueError) as e:
        print("modulenet: cannot read %s: %s" % (args.config, e), file=sys.stderr)
        return 2
    state_dir = args.state_dir or tempfile.mkdtemp(prefix="modulenet-")
    os.makedirs(state_dir, exist_ok=True)
    try:
        network = Network(config, state_dir=state_dir)
        server = Server(network, bind=args.bind, discovery_interface=args.discovery_interface,
                        control_path=os.path.join(state_dir, "control.sock"), state_dir=state_dir)
        ports = server.start()
        if args.usb:
            from qlnet.usb import UsbBridge
            server.usb = UsbBridge(network, lock=server.lock)
    except (ConfigError, StartError, OSError, RuntimeError) as e:
        print("modulenet: %s" % e, file=sys.stderr)
        return 2

    wake_read, wake_write = socket.socketpair()
    wake_read.setblocking(False)
    wake_write.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno())
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)

    print(json.dumps({"ports": ports, "control": server.control_path, "state_dir": state_dir,
                      "bind": args.bind, "discovery": args.discovery_interface, "pid": os.getpid(),
                      "usb": server.usb.info() if server.usb is not None else None}),
          flush=True)
    server.run(wakeup_sock=wake_read)
    if server.usb is not None:
        server.usb.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
