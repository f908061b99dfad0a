"""``python -m morvik``: the command line (see `morvik.cli`)."""

import os
import sys

# ``-m`` puts the current folder first on the import path. The command line
# reads files that name modules, and imports the standard library and its
# dependencies lazily: a stray ``payoffs.py`` or ``csv.py`` where it is run
# must not be imported. Gone before anything else is imported; an explicit
# PYTHONPATH entry (later on the path) still counts.
try:
    _here = os.getcwd()
except OSError:  # a folder removed under us: nothing there to import
    _here = ""
if not sys.flags.safe_path and sys.path and sys.path[0] in ("", _here):
    del sys.path[0]

from .cli import main  # noqa: E402

raise SystemExit(main())
