#!/usr/bin/env python3
"""A local stand-in for the device maker's update server.

Answers the update server's HTTP protocol on 127.0.0.1 (ephemeral port by default): one GET on
the path /cgi/u per operation, the operation and its arguments in the query string, a
line-oriented text reply whose first line is "ok".

    op=hi      rv=2                                  -> ok
    op=qu      sn=SERIAL                             -> ok, current build, firmware identifier
    op=bird    bld=BUILD fw=FIRMWARE no_cal=B sn=... -> ok, the BIRD file in base64 on one line
    op=builds  sn=SERIAL                             -> ok, one "build;major.minor.patch" per line
    op=fix     brief=true fp=W1%20W2%20W3%20W4       -> ok, serial number (hex), build
    op=ent_jwt json=false sn=SERIAL                  -> ok, header.payload.signature

SERIAL is eight upper-case hexadecimal digits, W1..W4 likewise. The server is strict about the
query: an unknown operation, a missing, extra or repeated key, or a malformed value gets a
first line that is not "ok", so a client that builds its requests wrongly is caught.

It serves from a directory holding the firmware files (BUILD.bird) and an index (index.json):

    {"current": 123, "firmware": "QX-STD", "builds": {"123": "1.2.3"},
     "jwt": "aaa.bbb.ccc", "devices": ["40F5849A"],
     "fingerprints": {"00000001 00000002 00000003 00000004": {"serial": "40F5849A", "build": 123}}}

"devices" is optional (without it every serial number is known). Every request's path and raw
query is kept in `requests`, and the server can be told to fail in the ways a real network
fails (see FAILURES).

Run as a command it prints its port on the first line of standard output and serves until
interrupted:  update_server.py DIRECTORY [--port N]
In that form it re-reads index.json whenever the file changes (an entry "failure":
{"mode": MODE, "ops": [OP, ...]} sets a failure, "delays": {OP: SECONDS} slows operations
down) and appends each request to requests.log.
"""
import argparse
import base64
import http.server
import json
import pathlib
import re
import socket
import sys
import threading
import urllib.parse

PATH = "/cgi/u"

# What the server can be told to do instead of answering properly.
FAILURES = (
    "status404",    # HTTP 404 with a short body
    "not_ok",       # status 200, first line "error ..."
    "drop",         # read the request, close the connection without any reply
    "stall",        # read the request, send nothing until released
    "stall_body",   # send the headers and the first half of the body, then nothing until released
    "truncated",    # announce the whole reply, send half of it, close
    "short_base64",  # the firmware line loses its last character (length no multiple of 4)
    "bad_base64",   # one character of the firmware line replaced by one outside the alphabet
    "crlf",         # every line ends in CR LF
    "junk_bird",    # the firmware line is proper base64, of junk bytes as long as the file
    "cut_bird",     # the firmware line is proper base64 of the file's first half
    "drip",         # the reply trickles out at 2 bytes a second and never ends (until released)
)

_SERIAL = re.compile(r"^[0-9A-F]{8}$")
_FINGERPRINT = re.compile(r"^[0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8}$")

# The keys each operation must carry, no more and no fewer.
_KEYS = {
    "hi": {"op", "rv"},
    "qu": {"op", "sn"},
    "bird": {"op", "sn", "bld", "fw", "no_cal"},
    "builds": {"op", "sn"},
    "fix": {"op", "brief", "fp"},
    "ent_jwt": {"op", "json", "sn"},
}


class QueryError(Exception):
    pass


def parse_query(raw):
    """The query as a dict; repeated keys and pairs without "=" are errors."""
    pairs = {}
    for item in raw.split("&"):
        if not item:
            continue
        if "=" not in item:
            raise QueryError(f"pair without value: {item}")
        key, value = item.split("=", 1)
        key = urllib.parse.unquote(key)
        if key in pairs:
            raise QueryError(f"repeated key: {key}")
        pairs[key] = urllib.parse.unquote(value)
    return pairs


class UpdateServer:
    def __init__(self, root, host="127.0.0.1", port=0, follow_index=False):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.index = {}
        self._index_stamp = None
        self._follow_index = follow_index
        self.requests = []
        self.user_agents = []  # the User-Agent header of each request, None when absent
        self.failure = None
        self.failure_ops = None
        self.delays = {}  # operation -> seconds to wait before answering it
        self._release = threading.Event()
        self._lock = threading.Lock()
        self._load_index()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):  # noqa: N802 (the base class's name)
                server._handle(self)

            def log_message(self, format, *args):  # noqa: A002
                pass

        class Server(http.server.ThreadingHTTPServer):
            # A fleet of programs asks at once: the default backlog of 5 would drop the rest of
            # the connections, which then wait a whole TCP retransmission before they get in.
            request_queue_size = 128

        self._httpd = Server((host, port), Handler)
        self._httpd.daemon_threads = True
        self._thread = None

    # ---- life cycle

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{PATH}"

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        if self._thread:
            self._httpd.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self._httpd.server_close()

    def refuse_connections(self):
        """Stops listening: from now on a connection to the port is refused."""
        if self._thread:
            self._httpd.shutdown()
            self._thread.join(timeout=5)
            self._thread = None
        self._httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- what the server knows

    def add_build(self, build, version, data, listed=True):
        """Serves `data` as build `build`; listed builds appear in the build list with `version`."""
        (self.root / f"{int(build)}.bird").write_bytes(data)
        if listed:
            self.index["builds"][str(int(build))] = version

    def set_failure(self, mode, ops=None):
        """Fails every request (ops None) or those of the given operations, until clear_failure."""
        if mode is not None and mode not in FAILURES:
            raise ValueError(f"unknown failure {mode}")
        self.failure = mode
        if mode in ("stall", "stall_body", "drip"):
            self._release.clear()
        self.failure_ops = set(ops) if ops else None

    def clear_failure(self):
        self.set_failure(None)

    def release_stalled(self):
        self._release.set()

    def urls(self):
        """The requests seen so far, each as path and raw query ("/cgi/u?op=hi&rv=2&")."""
        with self._lock:
            return list(self.requests)

    def ops(self):
        return [parse_query(urllib.parse.urlsplit(u).query).get("op") for u in self.urls()]

    def _load_index(self):
        """Reads index.json; its optional "failure" entry ({"mode": ..., "ops": [...]}) sets the
        failure, so a process that only writes files can steer a running server."""
        path = self.root / "index.json"
        stamp = path.stat().st_mtime_ns if path.exists() else None
        if stamp == self._index_stamp and self.index:
            return
        self._index_stamp = stamp
        self.index = json.loads(path.read_text()) if path.exists() else {}
        self.index.setdefault("builds", {})
        self.index.setdefault("fingerprints", {})
        self.delays = dict(self.index.get("delays", {}))
        failure = self.index.get("failure") or {}
        self.set_failure(failure.get("mode"), failure.get("ops"))

    # ---- answering

    def _handle(self, h):
        with self._lock:
            self.requests.append(h.path)
            self.user_agents.append(h.headers.get("User-Agent"))
            if self._follow_index:
                self._load_index()
                with open(self.root / "requests.log", "a") as log:
                    log.write(h.path + "\n")
        split = urllib.parse.urlsplit(h.path)
        try:
            query = parse_query(split.query)
        except QueryError as e:
            return self._reply(h, 200, [f"error: {e}"], None)
        op = query.get("op")
        failing = self.failure and (self.failure_ops is None or op in self.failure_ops)
        mode = self.failure if failing else None

        if mode == "status404":
            return self._reply(h, 404, ["not found"], None)
        if mode == "not_ok":
            return self._reply(h, 200, ["error: service unavailable"], None)
        if mode == "drop":
            h.close_connection = True
            return
        if mode == "stall":
            self._release.wait(timeout=300)
            return
        if split.path != PATH:
            return self._reply(h, 404, ["not found"], None)
        if op in self.delays:
            self._release.wait(timeout=self.delays[op])
        try:
            lines = self._answer(query)
        except QueryError as e:
            lines = [f"error: {e}"]
        self._reply(h, 200, lines, mode)

    def _answer(self, q):
        op = q.get("op")
        if op not in _KEYS:
            raise QueryError(f"unknown operation {op}")
        if set(q) != _KEYS[op]:
            raise QueryError(f"keys for {op} must be {sorted(_KEYS[op])}, got {sorted(q)}")
        if "sn" in q:
            if not _SERIAL.match(q["sn"]):
                raise QueryError(f"bad serial number {q['sn']}")
            devices = self.index.get("devices")
            if devices is not None and q["sn"] not in devices:
                raise QueryError(f"unknown device {q['sn']}")
        ix = self.index
        if op == "hi":
            if q["rv"] != "2":
                raise QueryError("unsupported revision")
            return ["ok"]
        if op == "qu":
            return ["ok", str(ix.get("current", 0)), ix.get("firmware", "")]
        if op == "bird":
            if q["no_cal"] not in ("true", "false"):
                raise QueryError("no_cal must be true or false")
            if q["fw"] != ix.get("firmware", ""):
                raise QueryError(f"unknown firmware {q['fw']}")
            if not q["bld"].isdigit():
                raise QueryError(f"bad build {q['bld']}")
            path = self.root / f"{int(q['bld'])}.bird"
            if not path.is_file():
                raise QueryError(f"no build {q['bld']}")
            return ["ok", base64.b64encode(path.read_bytes()).decode("ascii")]
        if op == "builds":
            return ["ok"] + [f"{b};{v}" for b, v in ix["builds"].items()]
        if op == "fix":
            if q["brief"] != "true":
                raise QueryError("brief must be true")
            if not _FINGERPRINT.match(q["fp"]):
                raise QueryError(f"bad fingerprint {q['fp']}")
            entry = ix["fingerprints"].get(q["fp"])
            if entry is None:
                raise QueryError("unknown chip")
            return ["ok", entry["serial"], str(entry["build"])]
        if op == "ent_jwt":
            if q["json"] != "false":
                raise QueryError("only the plain token is served")
            if "jwt" not in ix:
                raise QueryError("no token for device")
            return ["ok", ix["jwt"]]
        raise QueryError(f"unknown operation {op}")

    def _reply(self, h, status, lines, mode):
        if mode == "short_base64" and len(lines) > 1 and lines[0] == "ok":
            lines = [lines[0], lines[1][:-1]] + lines[2:]
        if mode == "bad_base64" and len(lines) > 1 and lines[0] == "ok":
            data = lines[1]
            middle = len(data) // 2
            lines = [lines[0], data[:middle] + "*" + data[middle + 1:]] + lines[2:]
        if mode in ("junk_bird", "cut_bird") and len(lines) > 1 and lines[0] == "ok":
            data = base64.b64decode(lines[1])
            data = bytes((i * 151 + 7) & 0xFF for i in range(len(data))) if mode == "junk_bird" \
                else data[: len(data) // 2]
            lines = [lines[0], base64.b64encode(data).decode("ascii")] + lines[2:]
        end = "\r\n" if mode == "crlf" else "\n"
        body = "".join(line + end for line in lines).encode("latin-1")
        h.send_response(status)
        h.send_header("Content-Type", "text/plain")
        if mode == "drip":
            # No length: the body ends when the connection does, which is never while dripping.
            h.end_headers()
            h.wfile.flush()
            stream = body + b"\n" * (2 * 600)
            for at in range(0, len(stream), 2):
                if self._release.wait(timeout=1):
                    break
                try:
                    h.wfile.write(stream[at:at + 2])
                    h.wfile.flush()
                except OSError:
                    break
            return
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        if mode == "truncated":
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            h.close_connection = True
            try:
                h.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if mode == "stall_body":
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            self._release.wait(timeout=300)
            return
        h.wfile.write(body)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local update server for tests")
    parser.add_argument("directory", help="folder with index.json and BUILD.bird files")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    server = UpdateServer(args.directory, port=args.port, follow_index=True)
    print(server.port, flush=True)
    server.start()
    try:
        while True:
            threading.Event().wait(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
