"""Virtual module network: stand-in modules for tests (see README.md beside this file)."""
