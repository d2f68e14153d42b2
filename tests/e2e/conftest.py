"""Shared pytest set-up: every tests/e2e/fixtures_*.py module is loaded as a plugin,
so each area keeps its fixtures in its own file."""
import pathlib
import sys

_HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE))
sys.path.insert(0, str(_HERE.parent / "sim"))

pytest_plugins = sorted(p.stem for p in _HERE.glob("fixtures_*.py"))
