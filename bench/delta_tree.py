"""Writes the next version of a benchmark release folder, for the delta-package benchmark: a
tenth of the generated files changed (half of them with small edits scattered through them, half
rewritten with new content of about the same size), a few files added and a few removed, and the
app marker's version raised. The same seed gives the same bytes.

Usage: python3 bench/delta_tree.py OLD NEW SEED VERSION LIST

OLD is a folder written by bench/release_tree.py (with the app's executables beside it); NEW
must not exist. Unchanged files are hard links to OLD's when both folders share a file system
(copies otherwise), so neither folder may be written to afterwards. LIST receives one line per
file that differs, "KIND PATH" with KIND one of edited, rewritten, marker, added, removed.
"""
import os
import random
import shutil
import sys

old_root, new_root, seed, version, list_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
rng = random.Random(seed)
MARKER = "app-product.json"
ADDED = REMOVED = 5


def tree_files(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/"))
    return sorted(found)


def new_words(count):
    # Words of another vocabulary than release_tree.py's, so that a rewritten text file shares
    # (next to) nothing with the file it replaces, yet compresses like text.
    return ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 11)))
            for _ in range(count)]


vocabulary = new_words(6000)


def new_text(size):
    out = bytearray()
    while len(out) < size:
        out += " ".join(rng.choices(vocabulary, k=4096)).encode() + b"\n"
    return bytes(out[:size])


def new_content(path, size):
    return rng.randbytes(size) if path.endswith(".bin") else new_text(size)


def edit(path, data):
    """A few small changes spread over the whole file (about one per 128 KiB, at least four):
    bytes overwritten, inserted or removed, 1 to 64 at a time."""
    data = bytearray(data)
    count = max(4, len(data) >> 17)
    for position in sorted((rng.randrange(max(1, len(data))) for _ in range(count)), reverse=True):
        span = rng.randint(1, 64)
        action = rng.randrange(3)
        if action == 0:
            data[position:position + span] = new_content(path, span)
        elif action == 1:
            data[position:position] = new_content(path, span)
        else:
            del data[position:position + span]
    return bytes(data)


def write(relative, content):
    path = os.path.join(new_root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)


def place_unchanged(relative):
    source, target = os.path.join(old_root, relative), os.path.join(new_root, relative)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


files = tree_files(old_root)
# Only the generated payload changes; the app's executables stay as they are.
generated = [f for f in files if f.startswith("part") and "/file" in f]
changed = rng.sample(generated, max(2, round(len(files) / 10)))
rest = sorted(set(generated) - set(changed))
removed = set(rng.sample(rest, REMOVED))
edited = set(changed[: len(changed) // 2])
rewritten = set(changed[len(changed) // 2:])

os.makedirs(new_root)
lines = []
for relative in files:
    if relative in removed:
        lines.append("removed " + relative)
        continue
    if relative in edited or relative in rewritten:
        with open(os.path.join(old_root, relative), "rb") as f:
            data = f.read()
        if relative in edited:
            write(relative, edit(relative, data))
            lines.append("edited " + relative)
        else:
            size = max(1, int(len(data) * rng.uniform(0.9, 1.1)))
            write(relative, new_content(relative, size))
            lines.append("rewritten " + relative)
    elif relative == MARKER:
        with open(os.path.join(old_root, relative), "rb") as f:
            marker = f.read().decode()
        start = marker.index('"version": "') + len('"version": "')
        write(relative, (marker[:start] + version + marker[marker.index('"', start):]).encode())
        lines.append("marker " + relative)
    else:
        place_unchanged(relative)
sizes = [os.path.getsize(os.path.join(old_root, f)) for f in generated]
for index in range(ADDED):
    relative = "part%02d/added%02d.%s" % (index % 4, index, "bin" if index % 5 < 2 else "txt")
    write(relative, new_content(relative, rng.choice(sizes)))
    lines.append("added " + relative)
with open(list_path, "w") as f:
    f.write("\n".join(lines) + "\n")
