"""``python -m morvik``: the command line (see `morvik.cli`)."""

from .cli import main

raise SystemExit(main())
