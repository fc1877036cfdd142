"""Writes a release folder for the benchmarks, plus the app's marker and executables. The same
seed gives the same bytes.

Usage: python3 bench/release_tree.py FOLDER SEED [KIND] [VERSION]

KIND picks the shape (default "release"):
  release  1 GiB in 5,000 files, two fifths incompressible (like media and already-compressed
           assets), the rest text-like; the pack and extraction benchmarks use it
  app      1 GiB in 2,000 files, mixed the same way
  small    25,000 small files (1 to 8 KiB) whose paths are long enough that the package's
           manifest comes near its 4 MiB limit
  large    4 files of 512 MiB, two incompressible and two text-like
  smoke    60 small files of every kind, for a quick check of the harness
VERSION is the version app-product.json states (default 9.0.0).
"""
import os
import random
import sys

MIB = 1 << 20
root, seed = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
kind = sys.argv[3] if len(sys.argv) > 3 else "release"
version = sys.argv[4] if len(sys.argv) > 4 else "9.0.0"
rng = random.Random(seed)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
corpus = " ".join(rng.choices(words, k=700000)).encode()
marker = ('{"formatVersion": 1, "product": "brisvane-windows", "channel": "stable", "arch": "x64", '
          '"version": "%s", "entryExe": "bin/entry.exe", "launcherExe": "Brisvane Windows.exe", '
          '"updaterExe": "brisvane-updater.exe"}\n' % version).encode()
fixed = {"app-product.json": marker, "Brisvane Windows.exe": b"launcher", "brisvane-updater.exe": b"agent",
         "bin/entry.exe": b"entry"}


def text(size):
    start = rng.randrange(len(corpus))
    return ((corpus[start:] + corpus) * (size // len(corpus) + 1))[:size]


def write(relative, content):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def spread(files, total, folders):
    """Sizes spread over three orders of magnitude, scaled so that they add up to `total`;
    every fifth file in two is incompressible."""
    count = files - len(fixed)
    payload = total - sum(len(c) for c in fixed.values())
    weights = [rng.lognormvariate(0, 1.2) for _ in range(count)]
    scale = payload / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    sizes[0] += payload - sum(sizes)
    for index, size in enumerate(sizes):
        random_bytes = index % 5 < 2
        name = "part%02d/file%04d.%s" % (index % folders, index, "bin" if random_bytes else "txt")
        write(name, rng.randbytes(size) if random_bytes else text(size))


def small(files, manifest_budget):
    """Small files whose manifest entries together take about `manifest_budget` bytes: each
    entry of the manifest costs 130 bytes plus its path and its size's digits."""
    count = files - len(fixed)
    sizes = [rng.randint(1024, 8192) for _ in range(count)]
    fixed_cost = sum(130 + len(p) + len(str(len(c))) for p, c in fixed.items())
    per_file = (manifest_budget - fixed_cost) // count
    for index, size in enumerate(sizes):
        stem = "modules/m%03d/resource-%05d" % (index % 200, index)
        pad = per_file - 130 - len(str(size)) - len(stem) - len(".dat")
        name = stem + "-" * min(1, pad) + "x" * max(0, pad - 1) + ".dat"
        write(name, rng.randbytes(size) if index % 5 < 2 else text(size))


if kind == "release":
    spread(5000, 1 << 30, 50)
elif kind == "app":
    spread(2000, 1 << 30, 40)
elif kind == "small":
    # The header of the manifest and the margin keep it under 4,194,304 bytes.
    small(25000, 4194304 - 4096)
elif kind == "large":
    for index in range(4):
        random_bytes = index < 2
        with open(os.path.join(root, "data%d.%s" % (index, "bin" if random_bytes else "txt")), "wb") as f:
            for _ in range(512 // 16):
                f.write(rng.randbytes(16 * MIB) if random_bytes else text(16 * MIB))
elif kind == "smoke":
    spread(60, 2 * MIB, 4)
else:
    sys.exit("unknown kind " + kind)
for name, content in fixed.items():
    write(name, content)
