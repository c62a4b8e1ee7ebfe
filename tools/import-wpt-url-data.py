#!/usr/bin/env python3
"""Copies the web-platform-tests URL data files into tests/url/wpt.

Keeps the data entries only: the free-text entries of a file's top-level
array and the free-text `comment` field of an entry are dropped. Non-ASCII
text stays escaped as in the upstream files, so lone surrogates survive.

    tools/import-wpt-url-data.py <folder holding the upstream files>
"""
import json
import pathlib
import sys

FILES = ("urltestdata.json", "toascii.json", "IdnaTestV2.json", "percent-encoding.json")
FREE_TEXT_FIELDS = ("comment",)


def data_entries(entries):
    return [{k: v for k, v in entry.items() if k not in FREE_TEXT_FIELDS}
            for entry in entries if isinstance(entry, dict)]


def main(source):
    target = pathlib.Path(__file__).resolve().parent.parent / "tests" / "url" / "wpt"
    target.mkdir(parents=True, exist_ok=True)
    for name in FILES:
        with open(pathlib.Path(source) / name, encoding="utf-8") as upstream:
            entries = json.load(upstream)
        text = json.dumps(data_entries(entries), indent=2, ensure_ascii=True) + "\n"
        (target / name).write_text(text, encoding="ascii")
        print(f"{name}: {len(entries)} upstream entries, {len(data_entries(entries))} kept")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
