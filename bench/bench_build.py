"""Whole builds through the command: peak resident memory and throughput.

Writes a build of LAYERS layers of about POINTS points each as HDF5 (a group
per layer), as Parquet (one file, a layer column) and as CSV (a layer column),
each layer an island layer of examples/layer_plans.py shifted in y (one
generated layer, not LAYERS generations). Then, for every format and worker
count, runs `rasterloom annotate` in a fresh process, files in the page cache
(each is read once before), and reports

- the peak resident memory of the command's process and of its largest worker
  (resource high-water marks; the interpreter with NumPy, pyarrow and h5py
  imported is measured alone and subtracted, and from each worker a fresh
  interpreter with what a worker imports for the format), in units of one
  layer's arrays (16 bytes per point);
- points per second of the whole command, against `annotate_layer` on the
  same layer in this process with the default threads, measured just before
  each run (the numbering's own speed);
- whether the labels of the first, a middle and the last layer equal
  `annotate_layer` on that layer alone.

Medians of --repeats runs. Run by hand:

    .venv/bin/python bench/bench_build.py --layers 200 --points 1e6 --dir /work/scratch/bench
    .venv/bin/python bench/bench_build.py --layers 20 --points 2e5     # a quick look

The files take about 3.5 GB per format at 200 x 1M; --keep leaves them.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import layer_plans  # noqa: E402

# Runs the command in a child of the benchmark and reports its memory: the
# process's own high-water mark (VmHWM; resource's ru_maxrss would start at
# the benchmark's size, which Linux carries over into a started program) and,
# sampled every 10 ms, the growth of the command and its worker processes
# together. "base" is the interpreter with NumPy, h5py and pyarrow imported;
# a worker's growth is counted from the least size it was seen with.
RUNNER = r"""
import json, os, sys, threading, time
import numpy, h5py, pyarrow.parquet, pyarrow.dataset, pyarrow.csv
from rasterloom_layers import _command

def status(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field))
    except (OSError, StopIteration):
        return 0

def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found

base = status("self", "VmRSS:")
# Worker processes: their high-water marks; a worker's growth is counted
# from the size of a fresh interpreter with the modules a worker imports for
# this format (measured by the benchmark beforehand), so that its imports
# are not taken for its layer.
worker_base = int(os.environ["WORKER_BASE"])
least = {}
highest = {}
peak = {"total": 0}
stop = threading.Event()

def sample():
    me = os.getpid()
    while not stop.wait(0.01):
        kids = children(me)
        rss = {k: status(k, "VmRSS:") for k in kids}
        for k, r in rss.items():
            if r:
                least[k] = min(r, worker_base)
                highest[k] = max(highest.get(k, 0), status(k, "VmHWM:"))
        total = status(me, "VmRSS:") - base + sum(r - least[k] for k, r in rss.items() if r)
        peak["total"] = max(peak["total"], total)

sampler = threading.Thread(target=sample, daemon=True)
sampler.start()
started = time.perf_counter()
code = _command.main()   # as the command runs: its arguments from sys.argv
seconds = time.perf_counter() - started
stop.set()
sampler.join()
print(json.dumps({"status": code, "seconds": seconds, "base": base,
                  "self": status("self", "VmHWM:"), "total": peak["total"],
                  "worker": max([highest[k] - least[k] for k in highest], default=0)}))
"""


def one_layer(points: float) -> tuple[np.ndarray, np.ndarray]:
    """An island layer of the default parts side by side, about `points` long."""
    base = layer_plans.island_layer(67.0, noise=0.002, seed=1)
    copies = max(1, round(points / len(base.x)))
    width = float(np.ptp(base.x)) + 2.0
    x = np.concatenate([base.x + width * k for k in range(copies)])
    y = np.tile(base.y, copies)
    return x, y


def write_builds(folder: Path, layers: int, x: np.ndarray, y: np.ndarray,
                 formats: list[str]) -> dict[str, Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}
    if "hdf5" in formats:
        import h5py

        paths["hdf5"] = folder / "build.h5"
        with h5py.File(paths["hdf5"], "w") as f:
            for k in range(layers):
                f[f"layer_{k:04d}/x"], f[f"layer_{k:04d}/y"] = x, y + 0.03 * k
    if "parquet" in formats:
        import pyarrow as pa
        import pyarrow.parquet as pq

        paths["parquet"] = folder / "build.parquet"
        schema = pa.schema([("x", pa.float64()), ("y", pa.float64()), ("layer", pa.int32())])
        with pq.ParquetWriter(paths["parquet"], schema) as writer:
            for k in range(layers):
                writer.write_table(pa.table({"x": x, "y": y + 0.03 * k,
                                             "layer": np.full(len(x), k, np.int32)}))
    if "csv" in formats:
        paths["csv"] = folder / "build.csv"
        with paths["csv"].open("w") as f:
            f.write("x,y,layer\n")
            for k in range(layers):
                block = np.column_stack([x, y + 0.03 * k, np.full(len(x), k)])
                np.savetxt(f, block, fmt=["%.6f", "%.6f", "%d"], delimiter=",")
    return paths


def command() -> str:
    return str(Path(sysconfig.get_path("scripts")) / "rasterloom")


# What a worker process imports to number a layer of each format.
WORKER_IMPORTS = {"hdf5": "h5py", "parquet": "pyarrow.parquet, pyarrow.dataset",
                  "csv": "pyarrow.csv"}


def worker_base(name: str) -> int:
    """The resident size of a fresh interpreter with what a worker imports
    for the format `name`."""
    code = (f"import numpy, {WORKER_IMPORTS[name]}\n"
            "from rasterloom_layers import _build, _command\n"
            "with open('/proc/self/status') as f:\n"
            "    print(next(int(l.split()[1]) * 1024 for l in f if l.startswith('VmRSS:')))")
    return int(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              check=True).stdout)


def run(path: Path, out: Path, workers: int | None, name: str) -> dict[str, float]:
    args = ["annotate", str(path), "--out", str(out), "--overwrite", "--no-progress"]
    if workers is not None:
        args += ["--workers", str(workers)]
    env = {**os.environ, "WORKER_BASE": str(worker_base(name))}
    # The run before's outputs go first, untimed: replacing them would add
    # the freeing of their pages (about 0.4 s for 100 layers here) to the
    # numbering of the build.
    shutil.rmtree(out, ignore_errors=True)
    done = subprocess.run([sys.executable, "-c", RUNNER, *args], capture_output=True,
                          text=True, check=False, env=env)
    if done.returncode != 0:
        raise SystemExit(f"the command failed:\n{done.stdout}\n{done.stderr}")
    result: dict[str, float] = json.loads(done.stdout.strip().splitlines()[-1])
    if result["status"] != 0:
        raise SystemExit(f"the command exited with {result['status']}:\n{done.stdout}")
    return result


def numbering_speed(x: np.ndarray, y: np.ndarray, repeats: int = 5) -> float:
    """Points per second of annotate_layer on the layer (default threads)."""
    import rasterloom_layers

    rasterloom_layers.annotate_layer(x, y)
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        rasterloom_layers.annotate_layer(x, y)
        times.append(time.perf_counter() - started)
    return len(x) / statistics.median(times)


def check_labels(out: Path, x: np.ndarray, y: np.ndarray, layers: int) -> bool:
    import rasterloom_layers

    labels = np.load(out / "build.labels.npy", mmap_mode="r")
    n = len(x)
    return all(np.array_equal(labels[k * n:(k + 1) * n],
                              rasterloom_layers.annotate_layer(x, y + 0.03 * k))
               for k in sorted({0, layers // 2, layers - 1}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--layers", type=int, default=200)
    parser.add_argument("--points", type=float, default=1e6)
    parser.add_argument("--formats", default="hdf5,parquet,csv")
    parser.add_argument("--workers", default="1,default")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", type=Path, default=Path("/tmp/rasterloom-bench-build"))
    parser.add_argument("--keep", action="store_true", help="leave the files in --dir")
    parser.add_argument("--reuse", action="store_true",
                        help="number the files a --keep run left in --dir")
    args = parser.parse_args()
    formats = args.formats.split(",")
    x, y = one_layer(args.points)
    one = 16 * len(x)
    print(f"{args.layers} layers of {len(x):,} points; one layer's arrays {one / 1e6:.1f} MB")
    speed = numbering_speed(x, y)
    print(f"annotate_layer alone: {speed / 1e6:.2f} M points/s (measured again before every run "
          "for the ratios)")
    try:
        if args.reuse:
            paths = {name: args.dir / f"build.{'h5' if name == 'hdf5' else name}"
                     for name in formats}
        else:
            paths = write_builds(args.dir, args.layers, x, y, formats)
        print("| format | workers | seconds | M points/s | ratio to annotate_layer "
              "| command process / layer | largest worker / layer "
              "| all processes / layer | labels equal |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name in formats:
            path = paths[name]
            subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)
            for workers in args.workers.split(","):
                count = None if workers == "default" else int(workers)
                out = args.dir / f"out-{name}-{workers}"
                # The numbering's own speed is measured again before every
                # run: on a shared machine it drifts by half within minutes.
                runs = []
                for _ in range(args.repeats):
                    alone = numbering_speed(x, y, repeats=3)
                    runs.append({**run(path, out, count, name), "alone": alone})
                seconds = statistics.median(r["seconds"] for r in runs)
                ratio = statistics.median(args.layers * len(x) / r["seconds"] / r["alone"]
                                          for r in runs)
                own = statistics.median(r["self"] - r["base"] for r in runs)
                child = statistics.median(r["worker"] for r in runs)
                total = statistics.median(r["total"] for r in runs)
                rate = args.layers * len(x) / seconds
                same = check_labels(out, x, y, args.layers)
                print(f"| {name} | {workers} | {seconds:.1f} | {rate / 1e6:.2f} | "
                      f"{ratio:.2f} | {own / one:.2f} | "
                      f"{child / one:.2f} | {total / one:.2f} | {same} |", flush=True)
                shutil.rmtree(out)
    finally:
        if not (args.keep or args.reuse):
            shutil.rmtree(args.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
