"""Turns the figures bench/run.sh collected into its Markdown table.

Usage: python3 bench/report.py RESULTS CORPORA_FILE HASH_BYTES OPENSSL_MBPS ZSTD_BENCH_MBPS
  RESULTS holds one "KEY MILLISECONDS PEAK_KIB" line per run of a step; the best run of each
  key is shown. CORPORA_FILE holds one "NAME FILES BYTES" line per corpus.
"""
import sys

results_path, corpora_path, hash_bytes, openssl_mbps, zstd_bench = sys.argv[1:6]
hash_bytes = int(hash_bytes)
best = {}
with open(results_path) as f:
    for line in f:
        key, ms, kib = line.split()
        ms, kib = int(ms), int(kib)
        if key not in best or ms < best[key][0]:
            best[key] = (ms, kib)
corpora = []
with open(corpora_path) as f:
    for line in f:
        name, files, size = line.split()
        corpora.append((name, int(files), int(size)))


def ms(key):
    return best[key][0] if key in best else None


def kib(key):
    return best[key][1] if key in best else None


def secs(value):
    return "-" if value is None else "%.2f" % (value / 1000)


def mbps(size, value):
    return "-" if not value else "%.0f" % (size / value / 1000)


def ratio(tools, agent):
    return "-" if not tools or not agent else "%.2fx" % (tools / agent)


def share(agent_ms, limit_ms):
    return "-" if not agent_ms or not limit_ms else "%.0f%%" % (100 * limit_ms / agent_ms)


def mib(value):
    return "-" if not value else "%.1f" % (value / 1024)


signature_costs = []
copy_costs = []
out = ["| corpus | method | step | time s | MB/s | vs tools | vs limit | peak RSS MiB | fixed waits s |",
       "|---|---|---|---:|---:|---:|---:|---:|---:|"]
for corpus, _, size in corpora:
    for method in ("deflate", "zstd"):
        k = corpus + "/" + method

        def row(step, key_ms, vs_tools="", vs_limit="", rss=None, waits=""):
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                corpus, method, step, secs(key_ms), mbps(size, key_ms), vs_tools, vs_limit, mib(rss), waits))

        # The tools' proof steps: the faster of sha256sum -c and openssl dgst.
        proof = min(v for v in (ms(k + "/t-sha256sum"), ms(k + "/t-openssl")) if v is not None)
        tools = sum(ms(k + "/" + s) for s in ("t-sidecar", "t-extract", "t-backup", "t-copy", "t-check")) + proof
        whole, no_waits = ms(k + "/whole"), ms(k + "/whole-no-waits")
        # The run's fixed waits: the 450 ms pause before the window closes and the health-file
        # poll, which is nearly all of the start phase (the launch itself takes milliseconds).
        # The work is the better of the run without waits and the run less its waits, since a
        # single run on a busy disk can be slow by seconds.
        waits = 450 + (ms(k + "/start") or 0)
        work = min(no_waits, max(0, whole - waits))
        limit_key = corpus + ("/l-pigz" if method == "deflate" else "/l-zstd")
        row("**agent: whole update, without its fixed waits**", work, "**%s**" % ratio(tools, work), "",
            kib(k + "/whole-no-waits"), secs(waits))
        row("agent: whole update", whole, ratio(tools, whole), "", kib(k + "/whole"))
        row("agent: whole update of the signed package (key file present), without its fixed waits",
            ms(k + "/signed-whole-no-waits"), ratio(tools, ms(k + "/signed-whole-no-waits")), "",
            kib(k + "/signed-whole-no-waits"))
        row("agent: selection (sidecar included)", ms(k + "/selection"),
            ratio(ms(k + "/t-sidecar"), ms(k + "/selection")), "", kib(k + "/selection"))
        row("agent: selection of the signed package (sidecar and signature in one read)",
            ms(k + "/signed-selection"), "", "", kib(k + "/signed-selection"))
        if ms(k + "/signed-selection") is not None and ms(k + "/selection") is not None and work:
            added = ms(k + "/signed-selection") - ms(k + "/selection")
            signature_costs.append((corpus, method, added, 100.0 * added / work))
        row("agent: whole update of the signed package that the group may write (private copy), "
            "without its fixed waits", ms(k + "/shared-whole-no-waits"),
            ratio(tools, ms(k + "/shared-whole-no-waits")), "", kib(k + "/shared-whole-no-waits"))
        row("agent: selection of that package (proof and private copy in one read)",
            ms(k + "/shared-selection"), "", "", kib(k + "/shared-selection"))
        if ms(k + "/shared-selection") is not None and ms(k + "/signed-selection") is not None and work:
            added = ms(k + "/shared-selection") - ms(k + "/signed-selection")
            copy_costs.append((corpus, method, added, 100.0 * added / work))
        row("agent: extraction and proof", ms(k + "/extraction"),
            ratio(ms(k + "/t-extract") + proof, ms(k + "/extraction")),
            share(ms(k + "/extraction"), ms(limit_key)), kib(k + "/extraction"))
        row("agent: backup", ms(k + "/backup"), ratio(ms(k + "/t-backup"), ms(k + "/backup")), "",
            kib(k + "/backup"))
        row("agent: apply, verification and flush of the written files", ms(k + "/apply"),
            ratio(ms(k + "/t-copy") + ms(k + "/t-check"), ms(k + "/apply")), "", kib(k + "/apply"))
        row("agent: start and confirmation", ms(k + "/start"), "", "", kib(k + "/start"), "(poll)")
        row("agent: flush of the backup", ms(k + "/backup-flush"), "", "", kib(k + "/backup-flush"))
        row("agent: removal of the workspace", ms(k + "/cleanup"), "", "", kib(k + "/cleanup"))
        steps = [ms(k + "/" + s) for s in ("selection", "extraction", "backup", "backup-flush", "apply",
                                            "start", "cleanup")]
        if whole is not None and all(v is not None for v in steps):
            row("agent: rest of the run (lock, sweep, journal, package removal, 450 ms pause)", max(0, whole - sum(steps)))
        row("tools: whole pipeline", tools)
        row("tools: sha256sum -c of the sidecar", ms(k + "/t-sidecar"), rss=kib(k + "/t-sidecar"))
        name = "unzip -q to staging" if method == "deflate" else "tar --zstd -xf to staging"
        row("tools: " + name, ms(k + "/t-extract"), rss=kib(k + "/t-extract"))
        row("tools: sha256sum -c of staging", ms(k + "/t-sha256sum"), rss=kib(k + "/t-sha256sum"))
        row("tools: openssl dgst -sha256 of staging", ms(k + "/t-openssl"), rss=kib(k + "/t-openssl"))
        row("tools: cp -a backup", ms(k + "/t-backup"), rss=kib(k + "/t-backup"))
        row("tools: cp -a over the app root", ms(k + "/t-copy"), rss=kib(k + "/t-copy"))
        row("tools: sha256sum -c in place", ms(k + "/t-check"), rss=kib(k + "/t-check"))
        if method == "deflate":
            row("limit: pigz -dc of a .tar.gz", ms(limit_key), rss=kib(limit_key))
        else:
            row("limit: zstd -dc of a .tar.zst", ms(limit_key), rss=kib(limit_key))

if signature_costs:
    out += ["", "| corpus | method | signature check: selection signed less unsigned, s | share of the whole update |",
            "|---|---|---:|---:|"]
    for corpus, method, added, percent in signature_costs:
        out.append("| %s | %s | %s | %.1f%% |" % (corpus, method, secs(added), percent))

if copy_costs:
    out += ["", "| corpus | method | private copy of a package others may write: selection less signed selection, s | share of the whole update |",
            "|---|---|---:|---:|"]
    for corpus, method, added, percent in copy_costs:
        out.append("| %s | %s | %s | %.1f%% |" % (corpus, method, secs(added), percent))

out += ["", "| machine limit | time s | MB/s | agent vs limit |", "|---|---:|---:|---:|"]
mib_text = "%d MiB" % (hash_bytes >> 20)
agent_hash = ms("hash/file_sha256")
agent_mbps = hash_bytes / agent_hash / 1000 if agent_hash else 0
out.append("| file_sha256 of %s (agent) | %s | %s | %s |" % (
    mib_text, secs(agent_hash), mbps(hash_bytes, agent_hash),
    "%.0f%%" % (100 * agent_mbps / float(openssl_mbps)) if agent_mbps and float(openssl_mbps) else "-"))
out.append("| openssl speed -evp sha256 (1 MiB blocks) | - | %s | |" % openssl_mbps)
for label, key in (("openssl dgst -sha256 of " + mib_text, "hash/openssl-dgst"),
                   ("sha256sum of " + mib_text, "hash/sha256sum"),
                   ("dd write %s (page cache)" % mib_text, "disk/write"),
                   ("dd write %s + fdatasync" % mib_text, "disk/write-sync"),
                   ("dd read %s (warm)" % mib_text, "disk/read"),
                   ("cat %s (warm)" % mib_text, "disk/cat")):
    out.append("| %s | %s | %s | |" % (label, secs(ms(key)), mbps(hash_bytes, ms(key))))
out.append("| rm of 200 files of 16 KiB written to the disk | %s | | |" % secs(ms("disk/unlink")))
out.append("| zstd -b3 of 256 MiB of the %s corpus, decompression | - | %s | |" % (corpora[0][0], zstd_bench))
print("\n".join(out))
