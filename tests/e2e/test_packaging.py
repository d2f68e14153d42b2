"""What ships beside the program stays in step with the code: the bash completion and the man
page know every option of the option table, and the udev rules grant access to the very ids
the USB transport, discovery and recovery look for."""
import re
import shutil
import subprocess

import pytest

from fixtures_common import ROOT

COMPLETION = ROOT / "packaging" / "bash-completion" / "quadrelle-updater"
MAN_PAGE = ROOT / "packaging" / "man" / "quadrelle-updater.1.in"
RULES = ROOT / "packaging" / "udev" / "60-quadrelle.rules"


def option_table():
    """(option, takes an argument) for every row of the program's option table."""
    source = (ROOT / "app" / "CommandLine.cpp").read_text()
    table = source[source.index("kOptionTable[] = {"):]
    table = table[:table.index("};")]
    rows = re.findall(r'\{"(-[^"]+)",\s*OPTION_\w+,\s*(true|false)\}', table)
    assert len(rows) >= 30, "the option table was not found where expected"
    return [(text, arg == "true") for text, arg in rows]


def transports():
    """The transport names "-t" accepts, from the parser's own comparisons."""
    source = (ROOT / "app" / "CommandLine.cpp").read_text()
    names = re.findall(r'strncmp\(argument, "([A-Z]+)", \d+\)', source)
    assert {"USB", "TCP", "RECOVER"} <= set(names)
    return names


def complete(*words):
    """What the completion offers for the last of words, as bash would ask it."""
    script = (
        'source "$1"; shift; COMP_WORDS=(quadrelle-updater "$@"); COMP_CWORD=$#; '
        '_quadrelle_updater; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", script, "bash", str(COMPLETION), *words],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [w for w in r.stdout.splitlines() if w]


def test_completion_offers_every_option_and_the_values_it_knows():
    table = option_table()
    assert sorted(complete("-")) == sorted(text for text, _ in table)
    # An abbreviation completes to the options it can start.
    assert complete("-OV") == ["-OVERRIDE"]
    # After an option without argument the next word is an option again.
    assert "-d" in complete("-D", "-")

    offered = complete("-t", "")
    assert offered == ["USB", "TCP", "TCPIP", "RECOVER"]
    for name in transports():
        assert any(o.startswith(name) for o in offered)
    assert complete("-t=TC") == ["-t=TCP", "-t=TCPIP"]
    assert complete("-o", "1152") == ["115200"]
    assert "USB" in complete("-s", "")
    # The value of an option is never offered options: "-d -" would eat the next option.
    for text, takes_argument in table:
        if takes_argument:
            assert complete(text, "-") == [], text


def man_entries():
    """The words that head the man page's tagged paragraphs (.TP), roff escapes removed."""
    lines = MAN_PAGE.read_text().splitlines()
    heads = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]
    words = set()
    for head in heads:
        head = head.replace("\\-", "-").replace('"', " ")
        words.update(w.rstrip(",") for w in head.split()[1:])
    return words


def test_man_page_describes_every_option_and_exit_status():
    entries = man_entries()
    missing = [text for text, _ in option_table() if text not in entries]
    assert missing == []
    text = MAN_PAGE.read_text()
    exit_section = text[text.index(".SH EXIT STATUS"):text.index(".SH", text.index(".SH EXIT STATUS") + 1)]
    assert re.findall(r"^\.TP\n\.B (\d)$", exit_section, re.M) == ["0", "1"]
    for section in ("SYNOPSIS", "DESCRIPTION", "FILES", "ENVIRONMENT", "PERMISSIONS", "EXAMPLES"):
        assert f".SH {section}" in text
    for variable in ("HOME", "http_proxy", "https_proxy", "no_proxy"):
        assert variable in text


@pytest.mark.skipif(shutil.which("groff") is None, reason="groff is not installed")
def test_man_page_renders_without_warnings(tmp_path):
    page = tmp_path / "quadrelle-updater.1"
    page.write_text(MAN_PAGE.read_text().replace("@PROJECT_VERSION@", "1.0.0")
                    .replace("@UPDATER_RELEASE_DATE@", "Jan 1 2026"))
    r = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (0, "")


def rule_lines():
    return [line for line in RULES.read_text().splitlines() if line and not line.startswith("#")]


def hex_constant(path, name):
    match = re.search(name + r"\s*=\s*0x([0-9A-Fa-f]+)", (ROOT / path).read_text())
    assert match, f"{name} not found in {path}"
    return int(match.group(1), 16)


def test_udev_rules_cover_the_ids_the_code_uses():
    vendor = hex_constant("Quadrelle2/common/qlusbIds.h", "kQuadrelleUSBVendorId")
    rom_vendor = hex_constant("recovery/SDPLoader.h", "VID")
    rom_product = hex_constant("recovery/SDPLoader.h", "PID")
    node_prefix = re.search(r'kNodePrefix = "/dev/([^"]+)"',
                            (ROOT / "Quadrelle2/common/qlusbKernel.cpp").read_text()).group(1)

    lines = rule_lines()
    modules = [l for l in lines if f'ATTR{{idVendor}}=="{vendor:04x}"' in l]
    rom = [l for l in lines if f'ATTRS{{idVendor}}=="{rom_vendor:04x}"' in l
           and f'ATTRS{{idProduct}}=="{rom_product:04x}"' in l]
    nodes = [l for l in lines if f'KERNEL=="{node_prefix}*"' in l]
    assert len(modules) == 1 and 'SUBSYSTEM=="usb"' in modules[0]
    # Every product id of the vendor: a module's product id is its model code.
    assert "idProduct" not in modules[0]
    assert len(rom) == 1 and 'SUBSYSTEM=="hidraw"' in rom[0]
    assert len(nodes) == 1
    for line in lines:
        # The seat user gets access; the group is the fallback without a local login.
        assert 'TAG+="uaccess"' in line and 'GROUP="plugdev"' in line and 'MODE="0660"' in line
    # uaccess only works when set before the seat rules (73-seat-late.rules) run.
    assert int(RULES.name.split("-")[0]) < 73
