"""-D: modules found directly over TCP/IP and behind a routing module, listed with their
versions, builds, addresses and names. Every test runs in private network namespaces."""
from fixtures_modules import tcp_row

TCP_HEADING = ("    Device    Module   Router  Model          Firmware Version (Build)   [IP address]"
               "       Device Name")

# Model names the program prints for the codes used here.
QUAD2HUB, QUADETHERHUB, QUADMTM_IO, QUADROUTER = 0x04, 0x06, 0x0D, 0x19
NAMES = {QUAD2HUB: "Quad2Hub", QUADETHERHUB: "QuadEtherHub", QUADMTM_IO: "QuadMTM-IO", QUADROUTER: "QuadRouter"}


def rows(stdout):
    return [line.rstrip("\n") for line in stdout.splitlines() if line.startswith("    ")]


def test_tcp_discovery_lists_every_module_in_the_documented_columns(module_netns, run_updater, tmp_path):
    modules = [
        {"serial": "40F5849A", "model": QUAD2HUB, "address": 2, "version": "2.11.5", "build": 4321,
         "name": "Bench hub"},
        {"serial": "1A2B3C4D", "model": QUADETHERHUB, "address": 6, "version": "2.15.3", "build": 77,
         "name": "Lab-East"},
        # Firmware before 2.10.4 cannot tell its name: the name column stays empty.
        {"serial": "00C0FFEE", "model": QUADMTM_IO, "address": 8, "version": "2.10.3", "build": 12,
         "name": "never read"},
    ]
    with module_netns.module_net({"modules": modules}, state_dir=tmp_path / "net") as net:
        status, out, err, seconds = run_updater(module_netns, "-D", "-t", "TCP")
        state = net.state()
    assert status == 0, err
    assert "Discovered Devices: (TCPIP)" in out
    listed = rows(out)
    assert listed[0] == TCP_HEADING
    ip = module_netns.MODULE_ADDR
    expected = [
        tcp_row(0x40F5849A, 2, 0, "Quad2Hub", (2, 11, 5), 4321, ip, "Bench hub"),
        tcp_row(0x1A2B3C4D, 6, 0, "QuadEtherHub", (2, 15, 3), 77, ip, "Lab-East"),
        tcp_row(0x00C0FFEE, 8, 0, "QuadMTM-IO", (2, 10, 3), 12, ip, ""),
    ]
    assert sorted(listed[1:]) == sorted(expected)
    # Each module saw one search and was opened once; the old one was never asked for its name.
    assert state["discovery_requests"] == 1
    for serial in ("40F5849A", "1A2B3C4D", "00C0FFEE"):
        assert state["modules"][serial]["connections"] == 1
        assert state["modules"][serial]["protocol_errors"] == []
    old = state["modules"]["00C0FFEE"]
    assert not any(p.startswith("0360") for p in (r if isinstance(r, str) else r[-1] for r in old["received"]))


def test_module_that_refuses_the_connection_is_listed_with_empty_readings(module_netns, run_updater, tmp_path):
    modules = [
        {"serial": "0BADF00D", "model": QUAD2HUB, "address": 4, "version": "2.11.5", "build": 99,
         "name": "busy", "faults": {"refuse": True}},
        {"serial": "12345678", "model": QUADETHERHUB, "address": 2, "version": "2.11.5", "build": 5,
         "name": "free"},
    ]
    with module_netns.module_net({"modules": modules}, state_dir=tmp_path / "net"):
        status, out, err, _ = run_updater(module_netns, "-D", "-t", "TCP")
    assert status == 0, err
    ip = module_netns.MODULE_ADDR
    listed = rows(out)
    # The row of a TCP/IP module is printed even when it could not be read.
    assert tcp_row(0x0BADF00D, 4, 4, "Quad2Hub", (0, 0, 0), 0, ip, "") in listed
    assert tcp_row(0x12345678, 2, 0, "QuadEtherHub", (2, 11, 5), 5, ip, "free") in listed


def test_routed_discovery_lists_the_modules_behind_the_router(module_netns, run_updater, tmp_path):
    router = {"serial": "2468ACE0", "model": QUADROUTER, "address": 10, "version": "2.11.5", "build": 600,
              "bus": [
                  {"serial": "13579BDF", "model": QUAD2HUB, "address": 4, "version": "2.11.5", "build": 601},
                  {"serial": "0F0F0F0F", "model": QUADMTM_IO, "address": 252, "version": "2.9.1", "build": 602},
              ]}
    with module_netns.module_net({"modules": [router]}, state_dir=tmp_path / "net") as net:
        status, out, err, _ = run_updater(module_netns, "-D", "-r", "2468ACE0", "-t", "TCP", timeout=120)
        state = net.module("2468ACE0")
    assert status == 0, err
    assert "Discovered Devices: (TCPIP)" in out
    ip = module_netns.MODULE_ADDR
    listed = rows(out)
    assert listed[1:] == [
        tcp_row(0x13579BDF, 4, 10, "Quad2Hub", (2, 11, 5), 601, ip, ""),
        tcp_row(0x0F0F0F0F, 252, 10, "QuadMTM-IO", (2, 9, 1), 602, ip, ""),
    ]
    # Told to route to the host, released afterwards; every even address probed once except
    # the router's own and 254.
    assert [r for r in state["route_history"] if r.startswith("route_to_me")] == ["route_to_me:1", "route_to_me:0"]
    assert state["route_to_me"] is False
    assert state["i2c_probed"] == [a for a in range(2, 253, 2) if a != 10]
    assert state["i2c_speed"] == 3
    assert state["protocol_errors"] == []


def test_routed_discovery_without_the_router_lists_nothing(module_netns, run_updater, tmp_path):
    with module_netns.module_net({"modules": [{"serial": "11111111", "model": QUAD2HUB}]},
                                 state_dir=tmp_path / "net"):
        status, out, err, _ = run_updater(module_netns, "-D", "-r", "22222222", "-t", "TCP")
    assert status == 0, err
    assert "Discovered Devices: (TCPIP)\n    No devices found." in out


def test_usb_discovery_without_modules_says_so_and_succeeds(run_updater):
    from qlnet.harness import netns_unavailable_reason
    import pytest
    reason = netns_unavailable_reason()
    if reason:
        pytest.skip(reason)
    status, out, err, _ = run_updater(None, "-D")
    assert status == 0, err
    assert out.rstrip().endswith("Discovered Devices: (USB)\n    No devices found.")
