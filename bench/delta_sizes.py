"""Accounts for the bytes of a delta package file by file, next to the best per-file patch of
xdelta3 and zstd, for bench/delta.sh.

Usage: python3 bench/delta_sizes.py OLD NEW LIST TOOLS DELTA_ZIP FULL_ZIP
  OLD, NEW  the two release folders; LIST the changes bench/delta_tree.py wrote
  TOOLS     one "PATH XDELTA3_BYTES ZSTD_BYTES" line per changed file (bench/delta.sh makes it
            with `xdelta3 -9 -e -s OLD NEW` and `zstd -19 --long=31 --patch-from=OLD NEW`)
Prints the Markdown table of the size comparison, then the line
"GOALS {delta/tools ratio} {patched/tools ratio} {delta/full ratio}".

Each file of NEW costs the package what its ZIP entry takes (the compressed data of a whole file,
or its stored patch; nothing for a file taken unchanged from the installed app); the rest of the
package (the manifest, the ZIP headers and directory) is shown as its own row.
"""
import json
import os
import struct
import subprocess
import sys
import zipfile

old_root, new_root, list_path, tools_path, delta_zip, full_zip = sys.argv[1:7]
MANIFEST = "update-info.json"


def entry_bytes(path, info):
    """The entry's data as stored, decompressed when needed (Zstandard through the zstd tool,
    since Python's zipfile does not read that method)."""
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        name_length, extra_length = struct.unpack("<HH", header[26:30])
        f.seek(info.header_offset + 30 + name_length + extra_length)
        raw = f.read(info.compress_size)
    if info.compress_type == 93:
        return subprocess.run(["zstd", "-dcq"], input=raw, capture_output=True, check=True).stdout
    return zipfile.ZipFile(path).read(info.filename)


def read_manifest(path):
    archive = zipfile.ZipFile(path)
    infos = {info.filename: info for info in archive.infolist()}
    manifest_name = next(name for name in infos if name.split("/")[-1] == MANIFEST)
    manifest = json.loads(entry_bytes(path, infos[manifest_name]))
    folder = manifest_name[: -len(MANIFEST)]
    return manifest, infos, folder


kinds = {}
with open(list_path) as f:
    for line in f:
        kind, path = line.rstrip("\n").split(" ", 1)
        kinds[path] = kind
tools = {}
with open(tools_path) as f:
    for line in f:
        path, xdelta, zstd = line.rstrip("\n").rsplit(" ", 2)
        tools[path] = (int(xdelta), int(zstd))

manifest, infos, folder = read_manifest(delta_zip)
if manifest.get("formatVersion") != 2:
    sys.exit("delta_sizes: %s is not a delta package (formatVersion %s)" % (delta_zip, manifest.get("formatVersion")))
payload = folder + ("" if manifest.get("payloadRoot", ".") in (".", "") else manifest["payloadRoot"].rstrip("/") + "/")
delta = {entry["path"]: entry for entry in manifest.get("delta", [])}
package_size = os.path.getsize(delta_zip)
full_size = os.path.getsize(full_zip)

# rows[category] = [files, new bytes, package bytes, xdelta3 bytes, zstd bytes, best bytes]
rows = {}
accounted = 0


def add(category, new_bytes, package_bytes, tool=None):
    row = rows.setdefault(category, [0, 0, 0, 0, 0, 0])
    row[0] += 1
    row[1] += new_bytes
    row[2] += package_bytes
    if tool:
        row[3] += tool[0]
        row[4] += tool[1]
        row[5] += min(tool)


for entry in manifest["files"]:
    path, size = entry["path"], entry["size"]
    how = delta.get(path)
    if how and how["source"] == "unchanged":
        stored, form = 0, "unchanged"
    elif how and how["source"] == "patched":
        stored, form = infos[folder + how["patch"]].compress_size, "patched"
    else:
        stored, form = infos[payload + path].compress_size, "whole"
    accounted += stored
    kind = kinds.get(path, "unchanged")
    if kind == "unchanged":
        add("unchanged files (%s in the package)" % form, size, stored)
        continue
    tool = tools.get(path) if kind != "added" else None
    label = {"edited": "edited files (small scattered edits)", "rewritten": "rewritten files",
             "marker": "app marker (version raised)", "added": "added files"}[kind]
    add("%s, stored %s" % (label, form), size, stored, tool)
    if tool:
        add("all changed files", size, stored, tool)
        add("changed files the package patches" if form == "patched" else "changed files the package stores whole",
            size, stored, tool)
removed = sum(1 for kind in kinds.values() if kind == "removed")
structure = package_size - accounted


def cell(value):
    return "-" if value is None else "{:,}".format(value)


def ratio(a, b):
    return "-" if not b else "%.2fx" % (a / b)


out = ["| files | count | new bytes | delta package bytes | xdelta3 -9 | zstd -19 --long=31 --patch-from | best of the two | package vs best |",
       "|---|---:|---:|---:|---:|---:|---:|---:|"]
order = sorted(rows, key=lambda k: (k.startswith("all") or k.startswith("changed files"), k))
for category in order:
    files, new_bytes, stored, xdelta, zstd, best = rows[category]
    tooled = category.startswith(("edited", "rewritten", "app marker", "all", "changed files"))
    emphasis = "**" if category in ("all changed files", "changed files the package patches") else ""
    out.append("| %s%s%s | %d | %s | %s | %s | %s | %s | %s%s%s |" % (
        emphasis, category, emphasis, files, cell(new_bytes), cell(stored), cell(xdelta) if tooled else "",
        cell(zstd) if tooled else "", cell(best) if tooled else "", emphasis,
        ratio(stored, best) if tooled else "", emphasis))
out.append("| removed files (not in the package) | %d | | 0 | | | | |" % removed)
out.append("| manifest, ZIP headers and directory | | | %s | | | | |" % cell(structure))
changed = rows.get("all changed files", [0] * 6)
patched = rows.get("changed files the package patches", [0] * 6)
# The tools' reference: their best patch of every changed file, plus what the package itself
# spends on the rest (unchanged and added files, manifest and structure).
reference = changed[5] + (package_size - changed[2])
out.append("| **whole delta package** vs the tools' best for the changed files plus the package's own bytes for the rest | | | %s | | | %s | **%s** |" % (
    cell(package_size), cell(reference), ratio(package_size, reference)))
out.append("| **whole delta package** vs the full package of the new version (%s bytes) | | | %s | | | | **%.1f%%** |" % (
    cell(full_size), cell(package_size), 100.0 * package_size / full_size))
print("\n".join(out))
print("GOALS %.6f %.6f %.6f" % (package_size / reference if reference else 0,
                                patched[2] / patched[5] if patched[5] else 0, package_size / full_size))
