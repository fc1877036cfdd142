"""Writes the release folder the pack and extraction benchmarks work on: 1 GiB in 5,000 files,
two fifths incompressible (like media and already-compressed assets), the rest text-like, plus
the app's marker and executables. The same seed gives the same bytes.

Usage: python3 bench/release_tree.py FOLDER SEED
"""
import os
import random
import sys

root, seed = sys.argv[1], int(sys.argv[2])
FILES, TOTAL = 5000, 1 << 30
rng = random.Random(seed)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(4000)]
corpus = " ".join(rng.choices(words, k=700000)).encode()
marker = ('{"formatVersion": 1, "product": "brisvane-windows", "channel": "stable", "arch": "x64", '
          '"version": "9.0.0", "entryExe": "bin/entry.exe", "launcherExe": "Brisvane Windows.exe", '
          '"updaterExe": "brisvane-updater.exe"}\n').encode()
fixed = {"app-product.json": marker, "Brisvane Windows.exe": b"launcher", "brisvane-updater.exe": b"agent",
         "bin/entry.exe": b"entry"}
# Sizes spread over three orders of magnitude, scaled so that everything adds up to 1 GiB.
count = FILES - len(fixed)
payload = TOTAL - sum(len(c) for c in fixed.values())
weights = [rng.lognormvariate(0, 1.2) for _ in range(count)]
scale = payload / sum(weights)
sizes = [max(1, int(w * scale)) for w in weights]
sizes[0] += payload - sum(sizes)
for index, size in enumerate(sizes):
    path = os.path.join(root, "part%02d" % (index % 50), "file%04d.%s" % (index, "bin" if index % 5 < 2 else "txt"))
    if index % 5 < 2:
        content = rng.randbytes(size)
    else:
        start = rng.randrange(len(corpus))
        content = ((corpus[start:] + corpus) * (size // len(corpus) + 1))[:size]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
for name, content in fixed.items():
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
