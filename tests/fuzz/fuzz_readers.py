"""Fuzzing of the command's readers: damaged, hostile and odd layer files of
every format, each numbered as the `rasterloom` command numbers it.

For every format a few valid files are written from a small generated layer
(a single layer, and a build of three where the format holds many); each
fuzzed file is one of them truncated, with bytes overwritten, with text or
numbers spliced in, or with its header made huge. Every file must come out
numbered or refused with a reason (never an exception out of the command),
within a time limit, with the input unchanged and, when refused, nothing
written beside it.

    python tests/fuzz/fuzz_readers.py --files 60            # CI: 60 per format
    python tests/fuzz/fuzz_readers.py --files 2000 --seed 7 # a longer run

Exits 1 and names the files that failed (kept in --keep, if given).
"""
from __future__ import annotations

import argparse
import contextlib
import hashlib
import io
import shutil
import signal
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import layer_plans  # noqa: E402
from rasterloom_layers import _command  # noqa: E402

SECONDS_PER_FILE = 30


class Hang(Exception):
    pass


def _alarm(signum, frame):   # noqa: ARG001
    raise Hang()


def valid_files(folder: Path) -> dict[str, list[Path]]:
    """Valid files of every format the readers take: {suffix: [paths]}."""
    layers = [layer_plans.meander_layer(67.0 + 30 * k, parts=layer_plans.long_plate(4.0, 1.0),
                                        recording=layer_plans.Recording(noise=0.002, seed=k))
              for k in range(3)]
    one = layers[0]
    power = np.where(one.laser, 200.0, 0.0)
    files: dict[str, list[Path]] = {}

    def add(name: str) -> Path:
        path = folder / name
        files.setdefault(path.suffix, []).append(path)
        return path

    np.save(add("a.npy"), np.column_stack([one.x, one.y]))
    np.savez(add("a.npz"), x=one.x, y=one.y)
    table = "x,y,power\n" + "\n".join(f"{float(a)!r},{float(b)!r},{float(p)!r}"
                                        for a, b, p in zip(one.x, one.y, power))
    add("a.csv").write_text(table)
    add("a.tsv").write_text(table.replace(",", "\t"))
    add("a.txt").write_text(table.replace(",", " "))
    add("a.pcd").write_text("\n".join(f"{round(a * 1e4)} {round(b * 1e4)} 7 9"
                                      for a, b in zip(one.x, one.y)))
    rows = [(k, float(a), float(b)) for k, layer in enumerate(layers) for a, b in zip(layer.x, layer.y)]
    add("b.csv").write_text("layer,x,y\n" + "\n".join(f"{k},{float(a)!r},{float(b)!r}"
                                                       for k, a, b in rows))
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        pq.write_table(pa.table({"x": one.x, "y": one.y, "power": power}), add("a.parquet"))
        pq.write_table(pa.table({"layer": [r[0] for r in rows], "x": [r[1] for r in rows],
                                 "y": [r[2] for r in rows]}), add("b.parquet"), row_group_size=500)
    except ImportError:
        pass
    try:
        import h5py
        with h5py.File(add("a.h5"), "w") as f:
            f["X"], f["Y"], f["P"] = one.x[None, :], one.y[None, :], power[None, :]
        with h5py.File(add("b.h5"), "w") as f:
            for k, layer in enumerate(layers):
                f[f"XYPT/{k + 1}/X"], f[f"XYPT/{k + 1}/Y"] = layer.x, layer.y
    except ImportError:
        pass
    return files


HOSTILE = [b"nan", b"-inf", b"1e999", b"\x00\x00\x00", b"x,y\n", b"\n\n\n", b"\xff\xfe",
           b"-524288 -524288 ", b"9" * 400, b",,,,,,,,", b"\"\"\"", b"#", b"\r\n",
           b"{'descr': '|O', 'fortran_order': False, 'shape': (3,), }",
           b"\x80\x04\x95"]   # the start of a pickle


def mutate(data: bytes, rng: np.random.Generator) -> bytes:
    """The bytes of a valid file, damaged in one or a few ways."""
    out = bytearray(data)
    for _ in range(int(rng.integers(1, 4))):
        kind = int(rng.integers(0, 5))
        at = int(rng.integers(0, max(len(out), 1)))
        if kind == 0:   # truncated
            del out[at:]
        elif kind == 1:   # bytes overwritten
            for _ in range(int(rng.integers(1, 16))):
                if out:
                    out[int(rng.integers(0, len(out)))] = int(rng.integers(0, 256))
        elif kind == 2:   # hostile text spliced in
            out[at:at] = HOSTILE[int(rng.integers(0, len(HOSTILE)))]
        elif kind == 3:   # a block repeated or cut out
            length = int(rng.integers(1, 512))
            if rng.random() < 0.5:
                out[at:at] = out[at:at + length] * int(rng.integers(2, 50))
            else:
                del out[at:at + length]
        else:   # a huge header: the first line made very long
            newline = out.find(b"\n")
            if newline > 0:
                out[newline:newline] = b"," + b",".join(b"c%d" % k for k in range(20000))
    return bytes(out)


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def check(path: Path, numbered: list[int]) -> str | None:
    """None when the command numbers or refuses `path` as it should, else
    what went wrong; counts the files numbered in `numbered`."""
    before = digest(path)
    siblings = set(path.parent.iterdir())
    printed = io.StringIO()
    unraisable: list[str] = []
    sys.unraisablehook = lambda report: unraisable.append(repr(report.exc_value))
    signal.alarm(SECONDS_PER_FILE)
    try:
        with contextlib.redirect_stderr(printed), contextlib.redirect_stdout(printed):
            outcomes = _command.annotate_files([path], workers=1, progress=False)
    except Hang:
        return f"no answer within {SECONDS_PER_FILE} s"
    except BaseException as error:   # noqa: BLE001 - anything out of the command is a fault
        return f"raised {type(error).__name__}: {error}"
    finally:
        signal.alarm(0)
        sys.unraisablehook = sys.__unraisablehook__
    if unraisable or "Traceback" in printed.getvalue():
        return "printed a traceback: " + (unraisable[0] if unraisable else printed.getvalue()[-300:])
    if digest(path) != before:
        return "the input was changed"
    if len(outcomes) != 1:
        return f"{len(outcomes)} outcomes for one file"
    outcome = outcomes[0]
    written = set(path.parent.iterdir()) - siblings
    if any(p.name.endswith(".partial") for p in written):
        return "a partial output was left"
    if not outcome.ok:
        if not outcome.error or not outcome.error.strip():
            return "refused without a reason"
        # A build whose layers partly failed is written all the same, the
        # failed layers' rows labelled -1; anything else refused writes none.
        if written and not (outcome.layers and "layers failed" in outcome.error):
            return f"refused ({outcome.error}) but wrote {sorted(p.name for p in written)}"
    numbered[0] += 1 if outcome.ok else 0
    for p in written:
        p.unlink()
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=60, help="fuzzed files per format")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--keep", type=Path, help="a folder for the files that failed")
    args = parser.parse_args()
    signal.signal(signal.SIGALRM, _alarm)
    rng = np.random.default_rng(args.seed)
    failures: list[tuple[str, str]] = []
    counts: dict[str, int] = {}
    numbered = [0]
    with tempfile.TemporaryDirectory() as work:
        seeds = Path(work) / "valid"
        seeds.mkdir()
        files = valid_files(seeds)
        for suffix, paths in files.items():
            for k in range(args.files):
                source = paths[k % len(paths)]
                case = Path(work) / f"case-{suffix[1:]}-{k}"
                case.mkdir()
                path = case / source.name
                path.write_bytes(mutate(source.read_bytes(), rng))
                problem = check(path, numbered)
                counts[suffix] = counts.get(suffix, 0) + 1
                if problem is not None:
                    failures.append((f"{suffix} #{k}", problem))
                    if args.keep is not None:
                        args.keep.mkdir(parents=True, exist_ok=True)
                        shutil.copy(path, args.keep / f"{suffix[1:]}-{k}-{path.name}")
                shutil.rmtree(case)
    print("fuzzed files: " + ", ".join(f"{s} {n}" for s, n in counts.items())
          + f"; {numbered[0]} numbered, the others refused; {len(failures)} failed")
    for name, problem in failures[:50]:
        print(f"  {name}: {problem}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
