#!/usr/bin/env python3
"""Write the traces shipped with tarvic, the same bytes on every run.

const-12mbit.trace  one opportunity a millisecond: 12.032 Mb/s of IP packet
lte-like.trace      60 s of a capacity between 2 and 60 Mb/s: a random walk
                    of its logarithm, a new value each 100 ms, smoothed
wifi-like.trace     30 s around 30 Mb/s, with a 20-ms gap now and then

Each is in the millisecond form: an opportunity of 1504 bytes each time that
many more bytes of the capacity have passed, the fraction carried.
"""

import math
import os
import random

OPPORTUNITY_BITS = 1504 * 8
HERE = os.path.dirname(os.path.abspath(__file__))


def opportunities(bits_per_ms):
    """The millisecond of each opportunity, from per-millisecond capacities."""
    credit = 0
    out = []
    for ms, bits in enumerate(bits_per_ms, start=1):
        credit += bits
        while credit >= OPPORTUNITY_BITS:
            out.append(ms)
            credit -= OPPORTUNITY_BITS
    # The trace's length is its last time: the last millisecond has one.
    if not out or out[-1] != len(bits_per_ms):
        out.append(len(bits_per_ms))
    return out


def lte_like(seed=20240611):
    rng = random.Random(seed)
    low, high = math.log(2e6), math.log(60e6)
    level = math.log(15e6)
    smooth = level
    bits = []
    for _ in range(600):  # 100-ms slots
        level = min(high, max(low, level + rng.gauss(0, 0.25)))
        smooth = 0.6 * smooth + 0.4 * level
        bits.extend([round(math.exp(smooth) / 1000)] * 100)
    return bits


def wifi_like(seed=7):
    rng = random.Random(seed)
    bits = []
    ms = 0
    while ms < 30000:
        if rng.random() < 0.004 and ms > 100:
            bits.extend([0] * 20)
            ms += 20
            continue
        bits.append(round(rng.gauss(30e6, 3e6) / 1000))
        ms += 1
    return bits[:30000]


def write(name, times):
    with open(os.path.join(HERE, name), "w", encoding="ascii") as f:
        f.write("".join(f"{t}\n" for t in times))


def main():
    write("const-12mbit.trace", [1])
    write("lte-like.trace", opportunities(lte_like()))
    write("wifi-like.trace", opportunities(wifi_like()))


if __name__ == "__main__":
    main()
