"""Benchmark of ``rasterloom_layers.annotate_layer`` on generated real layers.

Run by hand; nothing here asserts on timings. The layers come from
``examples/layer_plans.py``: the default parts tiled until the layer holds
about the asked number of points, hatched as islands (3 mm, 67/157 degrees)
or as one meander at 67 degrees, recorded at 100 kHz with 2 micrometres of
noise (``--exact`` for none). They are written once into ``--cache``.

Every measurement runs in a fresh process (``RAYON_NUM_THREADS=1`` unless
``--threads default``): one call to warm up, then the median of ``--reps``
calls, in ns per point; in the same process the module on a clean vertical
meander of the same size (the ratio column); and the peak resident memory of
the first call on the layer (after one on 20,000 of its points), as the growth of VmHWM over VmRSS right before it (the
kernel's high-water mark, reset through /proc/self/clear_refs), in bytes
per point, the result included (later calls reuse the pages an earlier one
kept, and would show less).

    python bench/bench_layers.py --points 1e6,1e7
    python bench/bench_layers.py --package /tmp/old/src      # another build of the package
    python bench/bench_layers.py --threads 1,default --dtypes float64,float32
    python bench/bench_layers.py --copies 5,6,7,8,9,13 --angles 67,30 --kinds meander

After the totals, a second table gives each phase of the pipeline in ns per
point (the median over the calls), as the extension reports them; the sum
is the time inside the pipeline, without the call's own overhead.

``--package DIR`` puts DIR first on the path of the measuring processes, so
that two builds of the package (say, the checkout's and an earlier
revision's ``src``) are measured with the same layers; ``--reference`` uses
the pure-Python implementation kept in the tests instead of the package's
native one.
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

MEASURE = r"""
import json, os, sys, time
sys.path[:0] = [p for p in os.environ.get("BENCH_PATH", "").split(os.pathsep) if p]
import numpy as np
import rasterloom
if os.environ.get("BENCH_REFERENCE"):
    import reference_layers as impl
else:
    import rasterloom_layers as impl

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0

xy = np.load(sys.argv[1])
dtype = np.dtype(sys.argv[2])
reps = int(sys.argv[3])
options = json.loads(sys.argv[4])
x, y = np.ascontiguousarray(xy[:, 0], dtype), np.ascontiguousarray(xy[:, 1], dtype)
n = len(x)
# The peak of the first call on the layer, after a call on a few of its
# points has started the threads and touched the code: a call keeps the
# buffers it mapped for the next call of the same size, so that a later
# call's growth would leave them out.
impl.annotate_layer(x[:20000].copy(), y[:20000].copy(), **options)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
impl.annotate_layer(x, y, **options)
peak = status("VmHWM:") - before
try:
    from rasterloom_layers._native import phase_times
except ImportError:
    phase_times = tuple
times = []
phases = {}
for _ in range(reps):
    start = time.perf_counter()
    impl.annotate_layer(x, y, **options)
    times.append(time.perf_counter() - start)
    for name, seconds in phase_times():
        phases.setdefault(name, []).append(seconds)
# The module on a clean vertical meander of the same size: lines of 995
# points, 0.1 apart, joined by 5 turn-around points.
lines = max(n // 1000, 1)
t = np.arange(1000)
along = np.where(t < 995, t * (10.0 / 994), 10.0)
across = np.where(t < 995, 0.0, (t - 994) * (0.1 / 6))
up = np.arange(lines) % 2 == 0
mx = (np.arange(lines)[:, None] * 0.1 + across[None, :]).ravel().astype(dtype)
my = np.where(up[:, None], along[None, :], 10.0 - along[None, :]).ravel().astype(dtype)
rasterloom.annotate_scanlines(mx, my)
module = []
for _ in range(reps):
    start = time.perf_counter()
    rasterloom.annotate_scanlines(mx, my)
    module.append(time.perf_counter() - start)
del mx, my
labels = impl.annotate_layer(x, y, **options)
print(json.dumps({"n": n, "times": times, "module": module, "peak": peak, "phases": phases,
                  "lines": int(labels.max())}))
"""


def layer_file(cache: Path, kind: str, points: float, exact: bool, copies: int = 0,
               angle: float = 67.0, seed: int = 1) -> Path:
    """The layer's (n, 2) float64 array, generated on first use.

    With ``copies``, the default parts are repeated that many times in one
    row, 22 mm apart, instead of tiled in a square to about ``points``."""
    layout = f"row{copies}-{angle:g}deg-seed{seed}" if copies else str(int(points))
    name = f"{kind}-{layout}-{'exact' if exact else 'noisy'}.npy"
    path = cache / name
    if path.exists():
        return path
    sys.path.insert(0, str(ROOT / "examples"))
    import numpy as np
    import layer_plans

    base = layer_plans.default_parts()
    per_copy = 160_000
    columns = copies or max(1, int(max(1, round(points / per_copy)) ** 0.5))
    copies = copies or max(1, round(points / per_copy))
    parts = []
    for c in range(copies):
        dx, dy = 22.0 * (c % columns), 12.0 * (c // columns)
        for part in base:
            parts.append(layer_plans.Part(tuple(r + [dx, dy] for r in part.rings)))
    rec = layer_plans.Recording(noise=0.0 if exact else 0.002, seed=seed)
    if kind == "islands":
        layer = layer_plans.island_layer(angle, size=3.0, parts=parts, recording=rec)
    else:
        layer = layer_plans.meander_layer(angle, parts=parts, recording=rec)
    cache.mkdir(parents=True, exist_ok=True)
    np.save(path, np.column_stack([layer.x, layer.y]))
    return path


def measure(path: Path, dtype: str, threads: str, reps: int, package: str | None,
            reference: bool, extent: str | None = None) -> dict:
    env = dict(os.environ)
    env.pop("RAYON_NUM_THREADS", None)
    if threads != "default":
        env["RAYON_NUM_THREADS"] = threads
    extra = [package] if package else []
    if reference:
        extra.append(str(ROOT / "tests" / "python"))
    env["BENCH_PATH"] = os.pathsep.join(extra)
    if reference:
        env["BENCH_REFERENCE"] = "1"
    options = json.dumps({"extent": extent} if extent else {})
    out = subprocess.run([sys.executable, "-c", MEASURE, str(path), dtype, str(reps), options],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def phase_table(rows: list[tuple[str, dict]]) -> None:
    """ns per point of each phase (medians over the calls), one row per case."""
    names: list[str] = []
    for _, r in rows:
        names += [p for p in r["phases"] if p not in names]
    if not names:
        return
    print()
    print("| case | " + " | ".join(names) + " | sum |")
    print("|---|" + "---|" * (len(names) + 1))
    for case, r in rows:
        cells = [statistics.median(r["phases"][p]) / r["n"] * 1e9 if p in r["phases"] else 0.0
                 for p in names]
        print(f"| {case} | " + " | ".join(f"{c:.2f}" for c in cells) + f" | {sum(cells):.1f} |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", default="1e6")
    parser.add_argument("--kinds", default="islands,meander")
    parser.add_argument("--dtypes", default="float64,float32")
    parser.add_argument("--threads", default="1")
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--exact", action="store_true")
    parser.add_argument("--copies", default="",
                        help="instead of --points: rows of this many copies of the parts, e.g. 6,7,9,13")
    parser.add_argument("--angles", default="67", help="hatch angles of the --copies sweep")
    parser.add_argument("--seeds", default="1", help="noise seeds of the --copies sweep")
    parser.add_argument("--package", help="a folder put first on the path, holding rasterloom_layers")
    parser.add_argument("--reference", action="store_true",
                        help="the pure-Python implementation of the tests")
    parser.add_argument("--extents", default="",
                        help="numberings to compare, e.g. marks,turns (default: the default)")
    parser.add_argument("--cache", type=Path, default=ROOT / "build" / "bench" / "layers")
    args = parser.parse_args()
    extents = args.extents.split(",") if args.extents else [None]
    if args.copies:
        layouts = [(0.0, int(c), float(a), int(s)) for c in args.copies.split(",")
                   for a in args.angles.split(",") for s in args.seeds.split(",")]
    else:
        layouts = [(float(p), 0, 67.0, 1) for p in args.points.split(",")]
    print("| layer | points | dtype | threads | extent | ns per point | module, ns per point "
          "| ratio to the module | peak bytes per point |")
    print("|---|---|---|---|---|---|---|---|---|")
    rows = []
    for points, copies, angle, seed in layouts:
        for kind in args.kinds.split(","):
            path = layer_file(args.cache, kind, points, args.exact, copies, angle, seed)
            name = f"{kind}, {copies} copies at {angle:g} deg, seed {seed}" if copies else kind
            for dtype in args.dtypes.split(","):
                for threads in args.threads.split(","):
                    for extent in extents:
                        r = measure(path, dtype, threads, args.reps, args.package, args.reference,
                                    extent)
                        n = r["n"]
                        per_point = statistics.median(r["times"]) / n * 1e9
                        module = statistics.median(r["module"]) / n * 1e9
                        print(f"| {name} | {n / 1e6:.2f}M | {dtype} | {threads} | {extent or 'default'} "
                              f"| {per_point:.1f} | {module:.2f} | {per_point / module:.1f} "
                              f"| {r['peak'] / n:.0f} |", flush=True)
                        rows.append((f"{name}, {n / 1e6:.2f}M, {dtype}, {threads} thr, "
                                     f"{extent or 'default'}", r))
    phase_table(rows)


if __name__ == "__main__":
    main()
