"""Self-tests of the local update server: it answers the documented protocol, refuses
malformed queries, and fails on demand in the ways the client must survive."""
import base64
import http.client
import socket
import urllib.error
import urllib.request

import pytest

from update_server import UpdateServer

SN = "40F5849A"


@pytest.fixture
def server(tmp_path):
    s = UpdateServer(tmp_path)
    s.index.update({"current": 7, "firmware": "FW", "jwt": "aa.bb.cc",
                    "fingerprints": {"00000001 00000002 00000003 00000004": {"serial": SN, "build": 7}}})
    s.add_build(7, "1.2.3", b"\x00bird\xff")
    s.start()
    yield s
    s.stop()


def get(server, query, timeout=5):
    with urllib.request.urlopen(f"{server.url}?{query}", timeout=timeout) as r:
        return r.status, r.read().decode("latin-1")


@pytest.mark.parametrize("query, body", [
    ("op=hi&rv=2&", "ok\n"),
    (f"op=qu&sn={SN}&", "ok\n7\nFW\n"),
    (f"bld=7&fw=FW&no_cal=false&op=bird&sn={SN}&", "ok\n" + base64.b64encode(b"\x00bird\xff").decode() + "\n"),
    (f"op=builds&sn={SN}&", "ok\n7;1.2.3\n"),
    ("brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&", f"ok\n{SN}\n7\n"),
    (f"json=false&op=ent_jwt&sn={SN}&", "ok\naa.bb.cc\n"),
])
def test_every_operation_is_answered(server, query, body):
    assert get(server, query) == (200, body)
    assert server.urls() == [f"/cgi/u?{query}"]


@pytest.mark.parametrize("query", [
    "op=hi&",                                   # missing key
    "op=hi&rv=2&x=1&",                          # extra key
    "op=qu&sn=40f5849a&",                       # serial number not upper-case
    "op=qu&sn=40F5849A&sn=00000001&",           # repeated key
    f"bld=7&fw=FW&op=hi&no_cal=false&op=bird&sn={SN}&",
    f"bld=7&fw=OTHER&no_cal=false&op=bird&sn={SN}&",
    "brief=true&fp=00000001%2000000002&op=fix&",
    "op=nope&",
])
def test_malformed_queries_get_a_first_line_that_is_not_ok(server, query):
    status, body = get(server, query)
    assert status == 200 and not body.startswith("ok")


def test_failures_on_demand(server):
    server.set_failure("status404", ops=["hi"])
    with pytest.raises(urllib.error.HTTPError) as e:
        get(server, "op=hi&rv=2&")
    assert e.value.code == 404
    assert get(server, f"op=qu&sn={SN}&")[0] == 200  # other operations unaffected

    server.set_failure("crlf")
    assert get(server, f"op=qu&sn={SN}&") == (200, "ok\r\n7\r\nFW\r\n")

    server.set_failure("bad_base64")
    line = get(server, f"bld=7&fw=FW&no_cal=false&op=bird&sn={SN}&")[1].split("\n")[1]
    assert "*" in line and len(line) % 4 == 0

    server.set_failure("short_base64")
    line = get(server, f"bld=7&fw=FW&no_cal=false&op=bird&sn={SN}&")[1].split("\n")[1]
    assert len(line) % 4 == 3

    server.clear_failure()
    data = base64.b64decode(get(server, "bld=7&fw=FW&no_cal=false&op=bird&sn=%s&" % SN)[1].split("\n")[1])
    server.set_failure("junk_bird")
    junk = base64.b64decode(get(server, f"bld=7&fw=FW&no_cal=false&op=bird&sn={SN}&")[1].split("\n")[1])
    assert len(junk) == len(data) and junk != data
    server.set_failure("cut_bird")
    cut = base64.b64decode(get(server, f"bld=7&fw=FW&no_cal=false&op=bird&sn={SN}&")[1].split("\n")[1])
    assert cut == data[: len(data) // 2]

    server.set_failure("drip")
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/cgi/u?op=hi&rv=2&")
    reply = conn.getresponse()
    assert reply.status == 200
    assert reply.read(2) == b"ok"  # the first two bytes after a second, then more of it
    conn.close()
    server.release_stalled()

    server.set_failure("truncated")
    with pytest.raises(http.client.IncompleteRead):
        get(server, f"op=qu&sn={SN}&")

    server.set_failure("stall")
    with pytest.raises((socket.timeout, urllib.error.URLError)):
        get(server, "op=hi&rv=2&", timeout=0.5)
    server.release_stalled()


def test_refused_connections(server):
    url = server.url
    server.refuse_connections()
    with pytest.raises(urllib.error.URLError):
        urllib.request.urlopen(url + "?op=hi&rv=2&", timeout=5)
