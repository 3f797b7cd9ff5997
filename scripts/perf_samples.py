"""Reads `perf script` output: one sample line, then its call chain (one
frame a line, an address first, the leaf first), then a blank line. Shared
by the profile table scripts beside this file."""
import re

_FRAME = re.compile(r"^\s*[0-9a-f]+\s+(.*)$")


def samples(lines):
    """Yields (fields, frames) for each sample: the sample line split on
    white space, and each frame's text after its address."""
    fields, frames = None, []
    for line in lines:
        if line.strip() and line[0].isspace():
            m = _FRAME.match(line)
            if m and fields is not None:
                frames.append(m.group(1))
            continue
        if fields is not None:
            yield fields, frames
        fields, frames = (line.split() if line.strip() else None), []
    if fields is not None:
        yield fields, frames
