#!/usr/bin/env python3
"""Wraps the text lines of a manual page that mandoc finds too long (over
80 bytes) at blanks; request lines and no-fill blocks are left as they are."""
import sys
import textwrap

path = sys.argv[1]
out, nofill = [], False
for line in open(path, encoding="utf-8").read().split("\n"):
    if line.startswith(".nf"):
        nofill = True
    elif line.startswith(".fi"):
        nofill = False
    if nofill or line.startswith((".", "'")) or len(line.encode()) <= 80:
        out.append(line)
        continue
    out.extend(textwrap.wrap(line, 78, break_long_words=False, break_on_hyphens=False))
open(path, "w", encoding="utf-8").write("\n".join(out))
