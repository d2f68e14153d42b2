"""Fixtures every end-to-end test can use: the program under test and private folders."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
UPDATER = pathlib.Path(os.environ.get("UPDATER_BIN", ROOT / "build" / "Updater"))


@pytest.fixture
def updater_bin():
    if not UPDATER.exists():
        pytest.fail(f"{UPDATER} is missing: build it with scripts/build.sh")
    return str(UPDATER)


@pytest.fixture
def private_env(tmp_path):
    """HOME and the store base in temporary folders, so no test touches the user's files."""
    home = tmp_path / "home"
    store = tmp_path / "store"
    home.mkdir()
    store.mkdir()
    env = dict(os.environ)
    env["HOME"] = str(home)
    return {"env": env, "home": home, "store": store}
