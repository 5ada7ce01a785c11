"""The command `rasterloom` (also `python -m rasterloom_layers`).

    rasterloom annotate PATH... [--out DIR] [--plain] [--columns X,Y] [--laser NAME | --no-laser]
                        [--off-value V | --no-off-value] [--rate HZ | --time-column NAME]
                        [--scale SX[,SY]] [--offset OX[,OY]] [--channel-names A,B,...]
                        [--workers N] [--scheduler ADDRESS] [--no-progress] [--overwrite]
    rasterloom plot PATH [--out PNG] [--labels FILE] [--columns X,Y] [--plain]

`annotate` numbers every layer file that the paths name (folders by the layer
files in them) and writes `<stem>.labels.npy` and `<stem>.scanlines.csv` for
each; `plot` draws one numbered layer. Exit status: 0 when everything was
done, 1 when any file failed (each is named on standard error with its
reason, and nothing is written for it), 2 for a usage error.
"""
from __future__ import annotations

import argparse
import csv
import dataclasses
import multiprocessing
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

import rasterloom

from . import _native
from ._api import annotate_layer
from ._build import (
    Build,
    BuildOutcome,
    LayerResult,
    LayerTask,
    SentLayer,
    Span,
    build_outputs,
    number_build,
    number_layer,
    open_build,
    send_to_pool,
)
from ._files import (
    FORMATS,
    Columns,
    Floats,
    LayerFileError,
    MissingExtra,
    find_layer_files,
    import_extra,
    output_paths,
    read_layer,
    write_outputs,
)
from ._table import point_times, scanline_table, table_channels

PROG = "rasterloom"
EXIT_OK, EXIT_FAILED, EXIT_USAGE = 0, 1, 2


@dataclass(frozen=True)
class Units:
    """The units of a log: how the points' times are known (a sample rate
    in samples per second, or a column of times in seconds: named, else one
    called t or time in any case where the file has one), and how its
    positions become the table's (x * scale + offset on each axis; the
    labels are those of the positions as recorded)."""

    rate: float | None = None
    column: str | None = None
    scale: tuple[float, float] = (1.0, 1.0)
    offset: tuple[float, float] = (0.0, 0.0)

    @property
    def in_mm(self) -> bool:
        """Whether the table's positions are turned into mm (a scale or an
        offset given): its columns of positions, lengths and speeds then
        say so (`x_start_mm`, `length_mm`, `speed_mm_s`)."""
        return self.scale != (1.0, 1.0) or self.offset != (0.0, 0.0)

    def table_positions(self, x: NDArray[Any], y: NDArray[Any]) -> tuple[NDArray[Any], NDArray[Any]]:
        """x and y in the table's units."""
        if not self.in_mm:
            return x, y
        return (np.asarray(x, dtype=np.float64) * self.scale[0] + self.offset[0],
                np.asarray(y, dtype=np.float64) * self.scale[1] + self.offset[1])

    def named(self, table: NDArray[np.void]) -> NDArray[np.void]:
        """The table with its columns in mm named so, where they are."""
        if self.in_mm:
            table.dtype.names = tuple(name + MM_COLUMNS.get(name, "")
                                      for name in table.dtype.names or ())
        return table


# The suffixes that name the unit of the table's columns in mm.
MM_COLUMNS = {**{name: "_mm" for name in ("x_start", "y_start", "x_end", "y_end", "length")},
              "speed": "_mm_s"}


@dataclass(frozen=True)
class Job:
    """One layer file to number and where its labels and table go."""

    source: str
    labels_file: str
    table_file: str
    plain: bool = False
    columns: Columns | None = None
    overwrite: bool = False
    laser: str | None = None
    off_value: str = "auto"
    units: Units = Units()
    channel_names: tuple[str, ...] | None = None   # of a .pcd file's other columns


@dataclass(frozen=True)
class Outcome:
    """What became of one input: its counts when it was numbered and
    written, else the reason it failed (nothing was written for it then)."""

    source: str
    labels_file: str = ""
    table_file: str = ""
    points: int = 0
    scanlines: int = 0
    unlabelled: int = 0
    seconds: float = 0.0
    error: str | None = None
    layers: int = 0           # of a build: its layers (0: a file of one layer)
    note: str = ""            # what was found out about it (an off-marker)

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class BuildJob:
    """A file of many layers to number and where its three outputs go."""

    source: str
    build: Build
    outputs: tuple[Path, Path, Path]
    plain: bool = False
    overwrite: bool = False
    laser: str | None = None
    off_value: str = "auto"
    units: Units = Units()


# Columns taken for the points' times, by name in any case.
TIME_NAMES = ("t", "time")


def split_times(channels: dict[str, NDArray[np.float64]], units: Units, n: int
                ) -> tuple[dict[str, NDArray[np.float64]], dict[str, Any]]:
    """The channels without the time column, and the time arguments of
    `scanline_table` (t, or rate, or none). LayerFileError when the named
    column is missing or its times are not finite or go backwards (naming the
    first such row, counted from 1)."""
    if units.rate is not None:
        return channels, {"rate": units.rate}
    if units.column is not None:
        exact = [k for k in channels if k == units.column]
        found = exact or [k for k in channels if k.lower() == units.column.lower()]
        if not found:
            raise LayerFileError(f"no column {units.column!r} for the points' times (it has "
                                 f"{', '.join(channels) or 'no other column'})")
        name: str | None = found[0]
    else:
        name = next((k for k in channels if k.lower() in TIME_NAMES), None)
    if name is None:
        return channels, {}
    t = channels[name]
    try:
        point_times(n, t, None, where="row {} (counted from 1)", first=1)
    except ValueError as error:
        raise LayerFileError(f"its time column {name!r}: {error}") from None
    return {k: v for k, v in channels.items() if k != name}, {"t": t}


# Channels taken for the laser's state, by name in any case.
LASER_NAMES = ("laser", "laser_on", "power", "p")


def laser_state(channels: dict[str, NDArray[np.float64]],
                laser: str | None) -> NDArray[np.float64] | None:
    """The channel that holds the laser's state: `laser` by name (exactly,
    else in any case), none for "", else the first named as in LASER_NAMES.
    LayerFileError when `laser` names no channel."""
    if laser == "":
        return None
    if laser is None:
        return next((v for k, v in channels.items() if k.lower() in LASER_NAMES), None)
    exact = [v for k, v in channels.items() if k == laser]
    found = exact or [v for k, v in channels.items() if k.lower() == laser.lower()]
    if found:
        return found[0]
    raise LayerFileError(f"no column {laser!r} for the laser's state (it has "
                         f"{', '.join(channels) or 'no other column'})")


def number(x: Floats, y: Floats, plain: bool = False,
           channels: dict[str, NDArray[np.float64]] | None = None,
           laser: str | None = None) -> NDArray[np.int32]:
    """The labels of a layer: through `annotate_layer`, with the laser's
    state from `channels` (see `laser_state`), or with `plain` by
    `rasterloom.annotate_scanlines` alone."""
    if plain:
        return rasterloom.annotate_scanlines(x, y)
    return annotate_layer(x, y, laser=laser_state(channels or {}, laser))


# The scanner card's marker of the laser off, which recognition finds by
# itself: the least value of its 20-bit range.
SCANNER_CARD_OFF = -524288.0


def off_marker(x: NDArray[Any], y: NDArray[Any]) -> float | None:
    """The value that marks the points of a log without a position, where it
    has one: a value that x and y both take at two points or more, beyond
    the range of every other position by more than that range's width (the
    scanner card's -524288 while the laser is off). None for a log without."""
    if len(x) == 0:
        return None
    if x.dtype == y.dtype and x.dtype in (np.float32, np.float64) and len(x) == len(y):
        # One read of both arrays (a layer's, as read from its file).
        count, x_low, y_low, x_high, y_high = _native.bounds(x, y)
        every = count == len(x)
    else:
        x_low, y_low, x_high, y_high = x.min(), y.min(), x.max(), y.max()
        every = bool(np.isfinite([x_low, y_low, x_high, y_high]).all())
    low, high = min(x_low, y_low), max(x_high, y_high)
    if every:
        # Every position finite: the extremes are markers only where both
        # coordinates take them (so both have them as their own extremes)
        # twice, which most logs show at once or after a pass or two,
        # without copies.
        if all(np.count_nonzero(x == c) < 2 or np.count_nonzero((x == c) & (y == c)) < 2
               for c, a, b in ((low, x_low, y_low), (high, x_high, y_high)) if a == b):
            return None
    finite = np.isfinite(x) & np.isfinite(y)
    if np.count_nonzero(finite) < 3:
        return None
    fx, fy = x[finite], y[finite]
    for c in (min(fx.min(), fy.min()), max(fx.max(), fy.max())):
        marked = (fx == c) & (fy == c)
        rest = ~marked
        if np.count_nonzero(marked) < 2 or not rest.any():
            continue
        rx, ry = fx[rest], fy[rest]
        lo, hi = min(rx.min(), ry.min()), max(rx.max(), ry.max())
        width = max(np.ptp(rx), np.ptp(ry))
        if c < lo - width or c > hi + width:
            return float(c)
    return None


def without_off_marker(x: NDArray[Any], y: NDArray[Any], off_value: str,
                       laser: NDArray[np.float64] | None = None
                       ) -> tuple[NDArray[Any], NDArray[Any], str]:
    """x and y with the points at an off-marker made NaN (no position: no
    line runs across them), and a note saying so. `off_value`: "auto"
    recognises the marker (see `off_marker`; both coordinates at it),
    "none" takes none, else a number: the positions with either coordinate
    at it. LayerFileError where a marked point has the laser on."""
    if off_value == "none" or len(x) == 0:
        return x, y, ""
    if off_value == "auto":
        value = off_marker(x, y)
        if value is None:
            return x, y, ""
        marked = (x == value) & (y == value)
        how = "recognised as the laser off"
    else:
        value = float(off_value)
        marked = (x == value) | (y == value)
        how = "taken as the laser off"
    count = int(np.count_nonzero(marked))
    if count == 0:
        return x, y, ""
    if laser is not None:
        on = np.flatnonzero(marked & (laser > 0))
        if on.size:
            raise LayerFileError(f"row {int(on[0]) + 1} (counted from 1) holds the off-marker "
                                 f"{value:g} while its laser column has the laser on")
    x = np.where(marked, np.nan, x).astype(x.dtype, copy=False)
    y = np.where(marked, np.nan, y).astype(y.dtype, copy=False)
    return x, y, f"positions at {value:g} {how}: {count:,} points without a position"


def _reason(error: BaseException) -> str:
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def number_file(job: Job) -> Outcome:
    """Reads, numbers, tabulates and writes one layer file. A fault of the
    file (unreadable, not numberable, outputs that cannot be written) comes
    back as the outcome's error instead of being raised."""
    started = time.perf_counter()
    source = Path(job.source)
    try:
        layer = read_layer(source, job.columns, job.channel_names)
    except (LayerFileError, MissingExtra) as error:
        return Outcome(job.source, error=str(error))
    try:
        x, y, note = without_off_marker(layer.x, layer.y, job.off_value,
                                        None if job.plain else laser_state(layer.channels, job.laser))
        channels, times = split_times(layer.channels, job.units, len(layer))
    except LayerFileError as error:
        return Outcome(job.source, error=str(error))
    try:
        labels = number(x, y, job.plain, channels, job.laser)
        tx, ty = job.units.table_positions(layer.x, layer.y)
        table = job.units.named(scanline_table(tx, ty, labels, **times, **table_channels(channels)))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:   # the module's PanicException derives from BaseException
        return Outcome(job.source, error=f"cannot number it: {_reason(error)}")
    try:
        write_outputs(Path(job.labels_file), Path(job.table_file), labels, table,
                      overwrite=job.overwrite)
    except FileExistsError as error:
        return Outcome(job.source, error=str(error))
    except OSError as error:
        return Outcome(job.source, error=f"cannot write its outputs: {error}")
    return Outcome(job.source, job.labels_file, job.table_file, points=len(labels),
                   scanlines=len(table), unlabelled=int(np.count_nonzero(labels < 0)),
                   seconds=time.perf_counter() - started, note=note)


# ----------------------------------------------------------------- planning

def plan(paths: Sequence[Path | str], out_dir: Path | str | None = None, *, plain: bool = False,
         laser: str | None = None, off_value: str = "auto", units: Units = Units(),
         columns: Columns | None = None, channel_names: tuple[str, ...] | None = None,
         overwrite: bool = False,
         layer_column: str | None = None, table_format: str = "csv"
         ) -> list[Job | BuildJob | Outcome]:
    """One entry per input, in the order of the inputs: a Job for every
    layer file to number, a BuildJob for every file of many layers (see
    `open_build`; its layers are found here), an Outcome with its error for
    every path that names nothing to number or cannot be read as a build,
    every file whose outputs would have the same names as another input's (a
    name clash: neither is numbered), and, without `overwrite`, every file
    whose outputs exist."""
    files, problems = find_layer_files([Path(p) for p in paths])
    entries: list[Job | BuildJob | Outcome] = [Outcome(str(p), error=reason)
                                               for p, reason in problems]
    out = None if out_dir is None else Path(out_dir)
    builds: dict[Path, Build] = {}
    targets: list[tuple[Path, ...]] = []
    readable: list[Path] = []
    for source in files:
        # A file of many layers is found out here, and its layers with it.
        try:
            build = open_build(source, columns, layer_column, channel_names)
        except (LayerFileError, MissingExtra) as error:
            entries.append(Outcome(str(source), error=str(error)))
            continue
        readable.append(source)
        if build is not None:
            builds[source] = build
            targets.append(build_outputs(source, out, table_format))
        else:
            targets.append(output_paths(source, out))
    files = readable
    claimed: dict[Path, list[int]] = {}
    for k, (labels_file, *_) in enumerate(targets):
        claimed.setdefault(labels_file.resolve(), []).append(k)
    for k, (source, written) in enumerate(zip(files, targets)):
        labels_file, table_file = written[0], written[1]
        sharing = [files[i] for i in claimed[labels_file.resolve()] if i != k]
        if sharing:
            others = ", ".join(str(p) for p in sharing)
            entries.append(Outcome(str(source), error=(
                f"name clash: {others} would also be written as {labels_file.name} and "
                f"{table_file.name}; rename one or number them into separate folders "
                "with --out")))
            continue
        existing = [t for t in written if t.exists()]
        if existing and not overwrite:
            entries.append(Outcome(str(source), error=(
                f"{existing[0]} exists; --overwrite replaces it")))
            continue
        if source in builds:
            labels, table, summary = written
            entries.append(BuildJob(str(source), builds[source], (labels, table, summary),
                                    plain=plain, overwrite=overwrite, laser=laser,
                                    off_value=off_value, units=units))
        else:
            entries.append(Job(str(source), str(labels_file), str(table_file), plain=plain,
                               columns=columns, channel_names=channel_names,
                               overwrite=overwrite, laser=laser,
                               off_value=off_value, units=units))
    return entries


# ------------------------------------------------------------------ running

def processors() -> int:
    """The processors this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return max(1, len(os.sched_getaffinity(0)))
    return os.cpu_count() or 1


def limit_numbering_threads() -> None:
    """Run in every worker process: each numbers with one thread unless the
    user chose a number, so that the workers together do not ask for more
    threads than the machine has. The module reads the variable once, at its
    first call."""
    os.environ.setdefault("RAYON_NUM_THREADS", "1")


# glibc's mallopt parameters: the size from which a block is mapped on its
# own (and unmapped when freed), and the free memory at the heap's top that
# it keeps.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_MMAP_THRESHOLD_MAX = 32 << 20


def keep_freed_memory() -> bool:
    """Run in every worker process: blocks of up to 32 MB come from the
    heap, and what a layer frees stays there for the next one, instead of
    being handed back to the system and faulted in again, page by page, by
    every layer (a tenth of a worker's time on a layer of a million
    points). The peak is that of the largest layer, as before. True where
    the C library took it (glibc); elsewhere nothing changes."""
    try:
        import ctypes

        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError, TypeError):
        return False
    return bool(mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD_MAX)) and \
        bool(mallopt(_M_TRIM_THRESHOLD, 1 << 30))


def keep_layer_buffers() -> None:
    """Run in every worker process: the numbering's own large buffers (the
    block means) are kept for the next layer too, as the heap's blocks are
    (see keep_freed_memory): pages of their own are otherwise returned and
    zeroed again by the system for every layer. At most 32 MiB, held between
    layers and beside the layer's labels."""
    _native.keep_released_pages(True)


def prepare_worker() -> None:
    """The set-up of a worker process (see the three it calls)."""
    limit_numbering_threads()
    keep_freed_memory()
    keep_layer_buffers()


def _run_here(jobs: list[Job]) -> Iterator[Outcome]:
    for job in jobs:
        yield number_file(job)


def start_pool(workers: int) -> ProcessPoolExecutor:
    """`workers` worker processes, each numbering with one thread."""
    # New interpreters rather than forks: the caller may hold threads (the
    # progress bar's, the module's pool), which a fork would copy half-way.
    context = multiprocessing.get_context("spawn")
    return ProcessPoolExecutor(max_workers=workers, mp_context=context,
                               initializer=prepare_worker)


def _run_in_processes(jobs: list[Job], pool: ProcessPoolExecutor) -> Iterator[Outcome]:
    futures = {pool.submit(number_file, job): job for job in jobs}
    for future in as_completed(futures):
        try:
            yield future.result()
        except Exception as error:   # the worker process itself died
            yield Outcome(futures[future].source,
                          error=f"its worker process stopped: {_reason(error)}")


def _dask_client(scheduler: Any) -> tuple[Any, Any, bool]:
    """The dask.distributed module, a client of `scheduler` (an address or
    a client) and whether that client is ours to close."""
    distributed = import_extra("dask.distributed", "dask", "--scheduler")
    own = not isinstance(scheduler, distributed.Client)
    client = distributed.Client(scheduler, timeout="10s") if own else scheduler
    return distributed, client, own


def _run_on_dask(jobs: list[Job], distributed: Any, client: Any) -> Iterator[Outcome]:
    """Every job as a task on a Dask cluster. The workers see the files
    under absolute paths, which must be the same on their machines."""
    absolute = [dataclasses.replace(job, source=str(Path(job.source).resolve()),
                                    labels_file=str(Path(job.labels_file).resolve()),
                                    table_file=str(Path(job.table_file).resolve()))
                for job in jobs]
    futures = client.map(number_file, absolute, pure=False)
    of_future = {future.key: job for future, job in zip(futures, jobs)}
    for future in distributed.as_completed(futures):
        job = of_future[future.key]
        try:
            result: Outcome = future.result()
        except Exception as error:
            yield Outcome(job.source, error=f"its task failed: {_reason(error)}")
            continue
        yield dataclasses.replace(result, source=job.source,
                                  labels_file=job.labels_file if result.ok else "",
                                  table_file=job.table_file if result.ok else "")


def _run_build(job: BuildJob, pool: ProcessPoolExecutor | None, workers: int,
               client: Any, bar: _Progress) -> Outcome:
    """Numbers one build's layers here, on the pool's processes or on the
    Dask cluster, a few layers in flight; each task reads its own layer
    (text tables are read here and their layers sent)."""
    build = job.build
    submit: Callable[[LayerTask], SentLayer] | None = None
    window = 1
    if client is not None:
        build = dataclasses.replace(build, path=str(Path(build.path).resolve()))
        window = 2 * max(1, sum(client.nthreads().values()))

        def submit(task: LayerTask) -> SentLayer:
            task = dataclasses.replace(task, build=dataclasses.replace(task.build, path=build.path))
            return SentLayer(client.submit(number_layer, task, pure=False), task)
    elif pool is not None:
        window = workers + 1

        def submit(task: LayerTask) -> SentLayer:
            return send_to_pool(pool, task)
    bar.describe(Path(job.source).name)
    outcome = number_build(build, job.outputs, plain=job.plain, laser=job.laser,
                           off_value=job.off_value, units=job.units,
                           overwrite=job.overwrite,
                           submit=submit, window=window, local=pool is not None,
                           progress=bar.layer,
                           source=job.source)
    return _summed(outcome)


def _summed(outcome: BuildOutcome) -> Outcome:
    """A build's outcome as one input's: the sums over its numbered layers,
    and an error saying how many layers failed."""
    done = [r for r in outcome.layers if r.ok]
    failed = outcome.failed_layers
    error = outcome.error
    if error is None and failed:
        error = (f"{len(failed)} of {len(outcome.layers)} layers failed (named above; their "
                 "rows are labelled -1)")
    return Outcome(outcome.source, outcome.labels_file, outcome.table_file,
                   points=sum(r.points for r in done), scanlines=sum(r.lines for r in done),
                   unlabelled=sum(r.unlabelled for r in done), seconds=outcome.seconds,
                   error=error, layers=len(outcome.layers))


class _Progress:
    """One progress bar over the files of one layer and the layers of
    builds, with the points numbered per second."""

    def __init__(self, total: int, enabled: bool,
                 report: Callable[[str], None] | None = None) -> None:
        from tqdm import tqdm

        # Drawn on terminals only: in a log, a bar is a line per update.
        self.bar = tqdm(total=total, unit="layer", desc="numbering",
                        disable=None if enabled else True, file=sys.stderr, dynamic_ncols=True)
        self.enabled = enabled
        self.report = report
        self.source = ""
        self.points = 0
        self.started = time.perf_counter()

    def _step(self, points: int) -> None:
        self.points += points
        elapsed = max(time.perf_counter() - self.started, 1e-9)
        self.bar.set_postfix_str(f"{self.points / elapsed:,.0f} points/s", refresh=False)
        self.bar.update(1)

    def done(self, outcome: Outcome) -> None:
        self._step(outcome.points)

    def describe(self, source: str) -> None:
        self.source = source
        self.bar.set_description_str(source, refresh=False)

    def layer(self, result: LayerResult) -> None:
        if not result.ok:
            self.say(f"{PROG}: {self.source}: layer {result.name}: {result.error}")
        elif result.note:
            self.say(f"{PROG}: {self.source}: layer {result.name}: {result.note}")
        self._step(result.points)

    def say(self, line: str) -> None:
        if self.report is not None:
            (self.write if self.enabled else self.report)(line)

    def write(self, line: str) -> None:
        self.bar.write(line, file=sys.stderr)

    def close(self) -> None:
        self.bar.close()


def annotate_files(paths: Sequence[Path | str], out_dir: Path | str | None = None, *,
                   plain: bool = False, columns: Columns | None = None,
                   channel_names: tuple[str, ...] | None = None,
                   overwrite: bool = False, workers: int | None = None,
                   laser: str | None = None, off_value: str = "auto",
                   units: Units = Units(),
                   scheduler: Any = None, progress: bool = False,
                   report: Callable[[str], None] | None = None,
                   layer_column: str | None = None,
                   table_format: str = "csv") -> list[Outcome]:
    """Numbers the layer files that `paths` name and writes their labels and
    tables; returns one outcome per input, in the order of the inputs.
    Files of many layers (builds, see `annotate_build`) are numbered layer
    by layer and get one labels file, one table and a summary of their
    layers.

    `workers` processes share the files and the layers of builds (default:
    one per processor; one works in this process); `scheduler`, the address
    of a Dask scheduler or a `dask.distributed.Client`, sends them to a Dask
    cluster instead. `report` receives a line for every input and every
    layer that failed, as it fails, and for every one whose off-marker
    (`off_value`: see `without_off_marker`) was taken. MissingExtra when
    `scheduler` is given without Dask installed, OSError when the scheduler
    cannot be reached.
    """
    entries = plan(paths, out_dir, plain=plain, laser=laser, off_value=off_value, units=units,
                   columns=columns, channel_names=channel_names, overwrite=overwrite,
                   layer_column=layer_column, table_format=table_format)
    jobs = [e for e in entries if isinstance(e, Job)]
    builds = [e for e in entries if isinstance(e, BuildJob)]
    place = {e.source: k for k, e in enumerate(entries) if not isinstance(e, Outcome)}
    results: list[Outcome | None] = [e if isinstance(e, Outcome) else None for e in entries]
    layers = sum(len(b.build.spans) for b in builds)
    bar = _Progress(len(jobs) + layers, progress, report)

    def tell(outcome: Outcome) -> None:
        if not outcome.ok:
            bar.say(f"{PROG}: {outcome.source}: {outcome.error}")
        elif outcome.note:
            bar.say(f"{PROG}: {outcome.source}: {outcome.note}")

    pool: ProcessPoolExecutor | None = None
    client: Any = None
    own_client = False
    try:
        for outcome in results:
            if outcome is not None:
                tell(outcome)
        tasks = len(jobs) + max((len(b.build.spans) for b in builds), default=0)
        count = min(workers or processors(), max(tasks, 1))
        if scheduler is not None:
            distributed, client, own_client = _dask_client(scheduler)
            outcomes: Iterator[Outcome] = _run_on_dask(jobs, distributed, client)
        elif count > 1:
            pool = start_pool(count)
            outcomes = _run_in_processes(jobs, pool)
        else:
            outcomes = _run_here(jobs)
        bar.describe("layer files" if jobs else "")
        for outcome in outcomes:
            results[place[outcome.source]] = outcome
            tell(outcome)
            bar.done(outcome)
        for job in builds:
            outcome = _run_build(job, pool, count, client, bar)
            results[place[outcome.source]] = outcome
            tell(outcome)
    finally:
        bar.close()
        if pool is not None:
            pool.shutdown()
        if own_client:
            client.close()
    return [r for r in results if r is not None]


# ------------------------------------------------------------ command line

def _columns(text: str) -> Columns:
    parts = [p.strip() for p in text.split(",")]
    if len(parts) != 2 or not all(parts):
        raise argparse.ArgumentTypeError(
            f"expected two column names or numbers separated by a comma, e.g. x,y or 1,2; "
            f"got {text!r}")
    return parts[0], parts[1]


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not np.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _pair_of_numbers(text: str) -> tuple[float, float]:
    parts = text.split(",")
    if len(parts) not in (1, 2):
        raise argparse.ArgumentTypeError(f"not one or two numbers: {text!r}")
    values = [_finite(p) for p in parts]
    return values[0], values[-1]


def _scale(text: str) -> tuple[float, float]:
    scale = _pair_of_numbers(text)
    if 0.0 in scale:
        raise argparse.ArgumentTypeError(f"a scale of 0 leaves no positions: {text!r}")
    return scale


def _rate(text: str) -> float:
    value = _finite(text)
    if value <= 0:
        raise argparse.ArgumentTypeError(f"not a positive number of samples per second: {text!r}")
    return value


def _off_value(text: str) -> str:
    return repr(_finite(text))


def _laser_options(parser: argparse.ArgumentParser) -> None:
    laser = parser.add_mutually_exclusive_group()
    laser.add_argument("--laser", metavar="NAME",
                       help="the column of the laser's state (bool, or power: on above 0); "
                            "default: one called " + ", ".join(LASER_NAMES) + " in any case")
    laser.add_argument("--no-laser", dest="laser", action="store_const", const="",
                       help="number from the positions alone, whatever the columns")


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of at least 1, got {text!r}")
    return value


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("rasterloom")
    except PackageNotFoundError:
        return "unknown"


def parser() -> argparse.ArgumentParser:
    formats = ", ".join(FORMATS)
    top = argparse.ArgumentParser(
        prog=PROG, description="Numbers the scan lines of powder bed fusion layer recordings.",
        epilog="Exit status: 0 when everything was done, 1 when any file failed, "
               "2 for a usage error.")
    top.add_argument("--version", action="version", version=f"{PROG} {_version()}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND")
    annotate = commands.add_parser(
        "annotate", help="number layer files, write their labels and tables of scan lines",
        description="Numbers every layer file that the paths name (a folder: the layer "
                    f"files in it, {formats}) and writes <stem>.labels.npy (int32, one "
                    "label per point, -1 = no scan line) and <stem>.scanlines.csv (one row "
                    "per scan line) for each.")
    annotate.set_defaults(usage=annotate.error)
    annotate.add_argument("paths", nargs="+", metavar="PATH", help="layer files or folders")
    annotate.add_argument("--out", type=Path, metavar="DIR",
                          help="folder for the outputs (default: beside each input)")
    annotate.add_argument("--plain", action="store_true",
                          help="number with rasterloom.annotate_scanlines alone (one meander "
                               "of lines along y at exact x) instead of annotate_layer")
    annotate.add_argument("--columns", type=_columns, metavar="X,Y",
                          help="the x and y columns: names (CSV header, Parquet column, .npz "
                               "array, HDF5 dataset path, .npy field) or numbers counted "
                               "from 1")
    _laser_options(annotate)
    off = annotate.add_mutually_exclusive_group()
    off.add_argument("--off-value", type=_off_value, metavar="V",
                     help="positions at V (x or y) have none: the laser is off there, and no "
                          "scan line runs across them (default: a value that x and y both take "
                          "far beyond the other positions, such as a scanner card's -524288, "
                          "is recognised and said)")
    off.add_argument("--no-off-value", dest="off_value", action="store_const", const="none",
                     help="take every position as recorded")
    time = annotate.add_mutually_exclusive_group()
    time.add_argument("--rate", type=_rate, metavar="HZ",
                      help="samples per second of the log: the table gets each line's start, "
                           "end, duration, speed and the time since the line before")
    annotate.add_argument("--channel-names", type=lambda text: tuple(text.split(",")),
                          metavar="A,B,...",
                          help="names for the columns of a .pcd file after x and y, in order "
                               "(default: ch3, ch4, ...)")
    annotate.add_argument("--scale", type=_scale, metavar="SX[,SY]",
                          help="the table's positions are x * SX + OX and y * SY + OY (raw "
                               "scanner units into mm, say; a negative scale flips an axis); "
                               "the labels do not depend on it")
    annotate.add_argument("--offset", type=_pair_of_numbers, metavar="OX[,OY]",
                          help="see --scale (default 0)")
    time.add_argument("--time-column", metavar="NAME",
                      help="the column of the points' times in seconds, for the same (default: "
                           "one called " + " or ".join(TIME_NAMES) + " in any case)")
    annotate.add_argument("--layer-column", metavar="NAME",
                          help="the column (CSV, Parquet) or dataset (HDF5) that says which "
                               "layer a row belongs to (default: one called layer or z, in "
                               "any case); a file with one is numbered layer by layer")
    annotate.add_argument("--table-format", choices=("csv", "parquet"), default="csv",
                          help="the format of a build's table of scan lines (default: csv; "
                               "parquet needs the extra rasterloom[parquet])")
    annotate.add_argument("--workers", type=_positive, metavar="N",
                          help="worker processes (default: one per processor)")
    annotate.add_argument("--scheduler", metavar="ADDRESS",
                          help="run on an existing Dask cluster, e.g. tcp://host:8786 "
                               "(extra rasterloom[dask])")
    annotate.add_argument("--no-progress", action="store_true", help="no progress bar")
    annotate.add_argument("--overwrite", action="store_true",
                          help="replace outputs that exist (default: refuse)")
    plot = commands.add_parser(
        "plot", help="draw a numbered layer (extra rasterloom[plot])",
        description="Draws a layer with every scan line in its own colour and its id: with "
                    "the labels that `rasterloom annotate` wrote beside it, else numbered now.")
    plot.add_argument("path", type=Path, metavar="PATH", help="a layer file")
    plot.add_argument("--out", type=Path, metavar="PNG",
                      help="the picture (default: <stem>.png beside the layer); "
                           "replaced when it exists")
    plot.add_argument("--labels", type=Path, metavar="FILE",
                      help="labels file (default: <stem>.labels.npy beside the layer)")
    plot.add_argument("--columns", type=_columns, metavar="X,Y", help="as for annotate")
    plot.add_argument("--plain", action="store_true",
                      help="when numbering now, number with annotate_scanlines alone")
    plot.add_argument("--layer-column", metavar="NAME", help="as for annotate")
    _laser_options(plot)
    which = plot.add_mutually_exclusive_group()
    which.add_argument("--layer", metavar="N",
                       help="of a file of many layers: the layer to draw (its name in "
                            "<stem>.layers.csv: a group name or a value of the layer column)")
    which.add_argument("--summary", action="store_true",
                       help="of a file of many layers: scan lines and hatch directions per "
                            "layer, from the <stem>.layers.csv that annotate wrote")
    return top


def _annotate(args: argparse.Namespace) -> int:
    usage: Callable[[str], None] = args.usage   # prints the usage and exits with status 2
    if args.scheduler is not None and args.workers is not None:
        usage("--workers and --scheduler exclude each other: a cluster has its own workers")
    if args.out is not None and args.out.exists() and not args.out.is_dir():
        usage(f"--out {args.out} is not a folder")
    started = time.perf_counter()
    try:
        outcomes = annotate_files(args.paths, args.out, plain=args.plain, laser=args.laser,
                                  off_value=args.off_value or "auto",
                                  units=Units(args.rate, args.time_column, args.scale or (1.0, 1.0),
                                              args.offset or (0.0, 0.0)),
                                  columns=args.columns, channel_names=args.channel_names,
                                  overwrite=args.overwrite, workers=args.workers,
                                  scheduler=args.scheduler, progress=not args.no_progress,
                                  report=lambda line: print(line, file=sys.stderr),
                                  layer_column=args.layer_column,
                                  table_format=args.table_format)
    except MissingExtra as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return EXIT_FAILED
    except OSError as error:
        print(f"{PROG}: cannot reach the Dask scheduler at {args.scheduler}: {error}",
              file=sys.stderr)
        return EXIT_FAILED
    seconds = time.perf_counter() - started
    done = [o for o in outcomes if o.ok]
    failed = len(outcomes) - len(done)
    points = sum(o.points for o in done)
    layers = sum(o.layers for o in outcomes)
    print(f"{PROG}: numbered {len(done)} of {len(outcomes)} files"
          + (f" ({failed} failed)" if failed else "")
          + (f", {layers:,} layers of builds" if layers else "")
          + f": {points:,} points, {sum(o.scanlines for o in done):,} scan lines, "
            f"{sum(o.unlabelled for o in done):,} points without a scan line, "
            f"{seconds:.1f} s ({points / max(seconds, 1e-9):,.0f} points/s)")
    return EXIT_FAILED if failed else EXIT_OK


def _plot(args: argparse.Namespace) -> int:
    from ._plot import draw_build_summary, draw_overview, title_of

    source: Path = args.path
    try:
        build = None
        if args.layer is not None or args.summary:
            build = open_build(source, args.columns, args.layer_column)
            if build is None:
                raise LayerFileError("it holds one layer, not many: --layer and --summary draw "
                                     "files of many layers")
        if args.summary:
            assert build is not None
            summary_file = build_outputs(source, None)[2]
            if args.out is not None:
                out = args.out / (source.stem + ".layers.png") if args.out.is_dir() else args.out
            else:
                out = source.with_name(source.stem + ".layers.png")
            if not summary_file.exists():
                raise LayerFileError(f"{summary_file} is missing: rasterloom annotate "
                                     f"{source} writes it")
            draw_build_summary(summary_file, out, source.name)
            print(f"{PROG}: drew {out} (from {summary_file})")
            return EXIT_OK
        stem = source.stem
        if build is not None:
            from ._build import read_span, stream_spans

            found = [s for s in build.spans if s.name == args.layer]
            if not found:
                shown = ", ".join(s.name for s in build.spans[:8])
                raise LayerFileError(f"it has no layer {args.layer!r} (it has {shown}"
                                     + (", ..." if len(build.spans) > 8 else "") + ")")
            span = found[0]
            if build.indexed:
                layer = read_span(build, span)
            else:
                layer = next(lay for s, lay in stream_spans(build) if s.name == span.name)
            stem = f"{source.stem}.layer_{span.name}"
            labels_file = args.labels or build_outputs(source, None)[0]
            if build.sequential:
                span = _rows_from_summary(build, span, build_outputs(source, None)[2])
        else:
            layer = read_layer(source, args.columns)
            labels_file = args.labels or output_paths(source, None)[0]
        if labels_file.exists() or args.labels is not None:
            labels = np.load(labels_file, allow_pickle=False,
                             mmap_mode="r" if build is not None else None)
            rows = len(labels) if labels.ndim == 1 else -1
            wanted = len(layer) if build is None else rows if build.sequential else build.rows
            if build is not None and build.sequential and span.points != len(layer):
                raise LayerFileError(f"{labels_file} was written for a layer {span.name} of "
                                     f"{span.points} points, not {len(layer)}")
            if labels.ndim != 1 or labels.dtype.kind not in "iu" or rows != wanted:
                raise LayerFileError(f"{labels_file} holds {labels.dtype} {labels.shape}, not "
                                     f"one integer label for each of the {wanted} points")
            if build is not None:
                labels = np.concatenate([labels[a:b] for a, b in span.runs.tolist()])
            where = f"labels from {labels_file}"
        else:
            labels = number(layer.x, layer.y, args.plain, layer.channels, args.laser)
            where = "numbered now: " + ("annotate_scanlines" if args.plain else "annotate_layer")
        out = args.out or source.with_name(stem + ".png")
        if out.is_dir():
            out = out / (stem + ".png")
        name = source.name if build is None else f"{source.name}, layer {span.name}"
        draw_overview(layer.x, layer.y, labels, out, title_of(name, labels))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:
        message = str(error) if isinstance(error, (LayerFileError, MissingExtra)) else _reason(error)
        print(f"{PROG}: {source}: {message}", file=sys.stderr)
        return EXIT_FAILED
    print(f"{PROG}: drew {out} ({where})")
    return EXIT_OK


def _rows_from_summary(build: Build, span: Span, summary_file: Path) -> Span:
    """A layer of a folder of layer files with its rows in the build's
    labels: after the points of the layers before it in the build's
    summary."""
    if not summary_file.exists():
        raise LayerFileError(f"{summary_file} is missing: rasterloom annotate {build.path} "
                             "writes it with the labels")
    start = 0
    with summary_file.open(newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            points = int(row.get("points") or 0)
            if float(row.get("layer") or "nan") == float(span.name):
                return dataclasses.replace(span, runs=np.array([[start, start + points]]))
            start += points
    raise LayerFileError(f"{summary_file} has no layer {span.name}")


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command with `argv` (default: the process's arguments) and
    returns its exit status."""
    top = parser()
    args = top.parse_args(argv)
    if args.command is None:
        top.print_help(sys.stderr)
        return EXIT_USAGE
    try:
        if args.command == "annotate":
            return _annotate(args)
        return _plot(args)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
