"""The Python benchmarks' shared reporting: the machine's load and the ratio
of each pair of runs (the shell rows use bench/lib.sh for the same)."""

import os
import statistics


def load_line(when):
    """'load WHEN: L1 L5 L15 on N processors': the machine is shared, so every
    row says how busy it was before and after its runs."""
    with open("/proc/loadavg") as f:
        return "load %s: %s on %d processors" % (when, " ".join(f.read().split()[:3]), os.cpu_count())


def pair_ratios(label, nums, dens):
    """The ratio num/den of each pair, in pair order, and their median, as one
    line; also the ratios themselves."""
    ratios = [n / d for n, d in zip(nums, dens)]
    return ("%s of each pair in pair order: %s; median of the pairs %.2f" %
            (label, ", ".join("%.2f" % r for r in ratios), statistics.median(ratios)), ratios)
