"""The table of scan lines: where every numbered line starts and ends, how long
it is, and what the recorded channels show along it."""
from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

# The fields every table has, in this order; each channel adds three more.
BASE_FIELDS: list[tuple[str, type[np.generic]]] = [
    ("id", np.int32),
    ("first", np.int64),
    ("last", np.int64),
    ("points", np.int64),
    ("x_start", np.float64),
    ("y_start", np.float64),
    ("x_end", np.float64),
    ("y_end", np.float64),
    ("length", np.float64),
    ("angle_deg", np.float64),
]
CHANNEL_STATISTICS = ("mean", "min", "max")
# The fields a table has when the points' times are known, after the base.
TIME_FIELDS: list[tuple[str, type[np.generic]]] = [
    ("t_start", np.float64),
    ("t_end", np.float64),
    ("duration", np.float64),
    ("speed", np.float64),
    ("gap_before", np.float64),
]
_INT32_MAX = int(np.iinfo(np.int32).max)


# Names that channels cannot go by as keywords of scanline_table.
_OWN_ARGUMENTS = ("x", "y", "labels", "t", "rate")

def table_channels(channels: Mapping[str, Any]) -> dict[str, Any]:
    """The channels under names that clash with nothing in the table: one
    named as scanline_table's own arguments (a file's `labels` column from
    an earlier numbering, `x` and `y` beside the positions chosen) becomes
    `channel_<name>`, with more underscores where that name is taken too."""
    out: dict[str, Any] = {}
    for name, values in channels.items():
        if name in _OWN_ARGUMENTS:
            renamed = f"channel_{name}"
            while renamed in channels or renamed in out:
                renamed = "_" + renamed
            name = renamed
        out[name] = values
    return out


def table_dtype(channel_names: list[str] | tuple[str, ...], timed: bool = False) -> np.dtype[np.void]:
    """The record type of a table with these channels (and the time fields
    where the points' times are known)."""
    fields: list[tuple[str, Any]] = list(BASE_FIELDS) + (TIME_FIELDS if timed else [])
    for name in channel_names:
        fields += [(f"{name}_{statistic}", np.float64) for statistic in CHANNEL_STATISTICS]
    return np.dtype(fields)


def _real_column(value: ArrayLike, what: str) -> NDArray[Any]:
    """`value` as a one-dimensional array of real numbers (integers or
    floats), read in place where it already is one; TypeError otherwise."""
    array = np.asarray(value)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{what} must be a 1D array of real numbers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise TypeError(f"{what} must be a 1D array of real numbers, got {array.ndim} dimensions")
    return array


def _group_order(keys: NDArray[np.int64]) -> NDArray[np.intp]:
    """The order that sorts the non-negative `keys` and keeps equal keys in
    their order: a least-significant-digit radix sort in 16-bit digits, each
    pass a stable sort of 16-bit keys, which NumPy does by counting, so that
    the whole is linear in the number of keys."""
    order = np.argsort((keys & 0xFFFF).astype(np.uint16), kind="stable")
    shift = 16
    while shift < 63 and np.any(keys >> shift):
        digit = ((keys[order] >> shift) & 0xFFFF).astype(np.uint16)
        order = order[np.argsort(digit, kind="stable")]
        shift += 16
    return order


def point_times(n: int, t: ArrayLike | None, rate: float | None, *,
                where: str = "point {}", first: int = 0) -> NDArray[np.float64] | None:
    """The time of each of n points in seconds: `t` as given, or the index
    over `rate` (samples per second); None with neither. ValueError for a
    time that is not finite or goes backwards (naming the first such point
    as `where` with its index counted from `first`), a rate that is not a
    positive number, or both."""
    if t is not None and rate is not None:
        raise ValueError("give the points' times t or the sample rate, not both")
    if rate is not None:
        if not (isinstance(rate, (int, float, np.integer, np.floating)) and np.isfinite(rate)
                and rate > 0):
            raise ValueError(f"rate must be a positive number of samples per second, got {rate!r}")
        return np.arange(n, dtype=np.float64) / float(rate)
    if t is None:
        return None
    times = _real_column(t, "t").astype(np.float64)
    if len(times) != n:
        raise ValueError(f"t has {len(times)} values, x has {n}")
    bad = np.flatnonzero(~np.isfinite(times))
    if bad.size:
        raise ValueError(f"t holds {float(times[bad[0]])} at {where.format(int(bad[0]) + first)}: "
                         "every point needs a time")
    back = np.flatnonzero(np.diff(times) < 0)
    if back.size:
        raise ValueError(f"t goes backwards at {where.format(int(back[0]) + 1 + first)}: "
                         f"{float(times[back[0] + 1])!r} after {float(times[back[0]])!r}")
    return times


def add_gaps(table: NDArray[np.void]) -> None:
    """Every row's `gap_before`: the time from the end of the row before
    (lines in order of id, which is the order of the path) to its start;
    NaN for the first."""
    if len(table):
        table["gap_before"][0] = np.nan
        table["gap_before"][1:] = table["t_start"][1:] - table["t_end"][:-1]


def scanline_table(x: ArrayLike, y: ArrayLike, labels: ArrayLike, *, t: ArrayLike | None = None,
                   rate: float | None = None, **channels: ArrayLike) -> NDArray[np.void]:
    """One record per scan line id of `labels`, in increasing order of id.

    `x`, `y`: the positions that were numbered; `labels`: one id per point,
    as `annotate_layer` and `rasterloom.annotate_scanlines` return them
    (negative labels, -1, mean no scan line); every keyword argument is a
    channel recorded with the points, such as a melt-pool signal, named by
    its keyword. All of them are one-dimensional arrays of the same length,
    of real numbers (labels: of integers); they are only read.

    Returns a NumPy structured array with the fields

    - `id` (int32);
    - `first`, `last`: the index of the line's first and last point;
    - `points`: how many points carry the id;
    - `x_start`, `y_start`, `x_end`, `y_end`: its first and last point;
    - `length`: the distance from its first to its last point (a scan
      vector's length; NaN where one of them is not finite);
    - `angle_deg`: the direction from its first to its last point, degrees
      counter-clockwise from +x in [0, 360) (NaN where the two coincide or
      one is not finite);
    - with `t` (the time of every point in seconds, never decreasing) or
      `rate` (samples per second; point i at i / rate): `t_start`, `t_end`
      (its first and last point's), `duration`, `speed` (length over
      duration; NaN for none) and `gap_before` (from the end of the line
      before, in order of id, to its start; NaN for the first line);
    - for every channel `<name>_mean`, `<name>_min` and `<name>_max` over the
      line's finite values of the channel (NaN when it has none).

    The points of an id need not be consecutive. The work is linear in the
    number of points, whatever the ids.

    Raises TypeError for arrays of the wrong kind or shape and ValueError
    for lengths that differ, ids beyond the range of int32, and times as
    `point_times` refuses them.
    """
    return tabulate(x, y, labels, t, rate, channels)


def tabulate(x: ArrayLike, y: ArrayLike, labels: ArrayLike, t: ArrayLike | None,
             rate: float | None, channels: Mapping[str, ArrayLike],
             runs: tuple[NDArray[np.intp], NDArray[np.intp]] | None = None) -> NDArray[np.void]:
    """`scanline_table` with its channels as a mapping; `runs`: what
    `line_runs(labels)` gave the caller, where it has them already."""
    xs = _real_column(x, "x")
    ys = _real_column(y, "y")
    ids_all = np.asarray(labels)
    if ids_all.dtype.kind not in "iu" or ids_all.ndim != 1:
        raise TypeError("labels must be a 1D array of integers, got "
                        f"dtype {ids_all.dtype} with {ids_all.ndim} dimensions")
    columns = {name: _real_column(value, f"channel {name!r}") for name, value in channels.items()}
    n = len(xs)
    for what, array in [("y", ys), ("labels", ids_all)] + [
            (f"channel {name!r}", c) for name, c in columns.items()]:
        if len(array) != n:
            raise ValueError(f"{what} has {len(array)} values, x has {n}")

    times = point_times(n, t, rate)
    timed = times is not None
    runs = line_runs(ids_all) if runs is None else runs
    if runs is not None:
        # Every line one run of the path, in increasing order of id (as the
        # numberings give them): the ends of the runs are the lines' ends,
        # and no point need be gathered.
        run_starts, lines = runs
        first = run_starts[lines]
        last = np.append(run_starts[1:], n)[lines] - 1
        if int(ids_all[first[-1]]) > _INT32_MAX:   # the greatest id
            raise ValueError(f"scan line ids must fit into int32, got {int(ids_all.max())}")
        distinct = ids_all[first].astype(np.int64)
        counts = last - first + 1
        table = _ends_table(xs, ys, distinct, first, last, counts, list(columns), times)
        for name, column in columns.items():
            values = column.astype(np.float64, copy=False)
            sums = np.add.reduceat(values, run_starts)[lines]
            if np.isfinite(sums).all():
                table[f"{name}_mean"] = sums / counts
                table[f"{name}_min"] = np.minimum.reduceat(values, run_starts)[lines]
                table[f"{name}_max"] = np.maximum.reduceat(values, run_starts)[lines]
            else:
                _channel_statistics(table, name, values[np.flatnonzero(ids_all >= 0)],
                                    np.cumsum(counts) - counts, counts)
        return table

    positions = np.flatnonzero(ids_all >= 0)
    if positions.size == 0:
        return np.zeros(0, dtype=table_dtype(list(columns), timed))
    ids = ids_all[positions]
    if int(ids.max()) > _INT32_MAX:
        raise ValueError(f"scan line ids must fit into int32, got {int(ids_all.max())}")
    ids = ids.astype(np.int64, copy=False)
    # From here on every labelled point is taken grouped by id, and within an
    # id in the order of the path. Ids that never decrease along the path
    # are grouped so already.
    if np.all(ids[1:] >= ids[:-1]):
        points = positions
    else:
        order = _group_order(ids)
        points = positions[order]
        ids = ids[order]
    new_id = np.concatenate([[True], ids[1:] != ids[:-1]])
    starts = np.flatnonzero(new_id)
    distinct = ids[starts]
    counts = np.diff(np.append(starts, len(ids)))
    table = _ends_table(xs, ys, distinct, points[starts], points[starts + counts - 1], counts,
                        list(columns), times)
    for name, column in columns.items():
        _channel_statistics(table, name, column[points].astype(np.float64), starts, counts)
    return table


def line_runs(ids: NDArray[Any]) -> tuple[NDArray[np.intp], NDArray[np.intp]] | None:
    """Where the runs of equal ids start, and which of the runs are lines,
    when every id is one run and the ids increase along the path; None
    otherwise (an id in pieces, ids out of order)."""
    if len(ids) == 0:
        return None
    run_starts = np.concatenate([[0], np.flatnonzero(ids[1:] != ids[:-1]) + 1])
    lines = np.flatnonzero(ids[run_starts] >= 0)
    if lines.size == 0:
        return None
    line_ids = ids[run_starts[lines]]
    if not np.all(line_ids[1:] > line_ids[:-1]):
        return None
    return run_starts, lines


def _ends_table(xs: NDArray[Any], ys: NDArray[Any], distinct: NDArray[np.int64],
                first: NDArray[np.intp], last: NDArray[np.intp], counts: NDArray[np.intp],
                channel_names: list[str], times: NDArray[np.float64] | None) -> NDArray[np.void]:
    """The table's rows with every field that the lines' first and last
    points give (the channels' fields left to fill)."""
    table = np.zeros(len(distinct), dtype=table_dtype(channel_names, times is not None))
    table["id"] = distinct
    table["first"] = first
    table["last"] = last
    table["points"] = counts
    table["x_start"], table["y_start"] = xs[first], ys[first]
    table["x_end"], table["y_end"] = xs[last], ys[last]

    with np.errstate(invalid="ignore", over="ignore"):   # infinite ends give NaN
        dx = table["x_end"] - table["x_start"]
        dy = table["y_end"] - table["y_start"]
        table["length"] = np.hypot(dx, dy)
        angle = np.degrees(np.arctan2(dy, dx)) % 360.0
    # A direction just below 0 degrees comes out as 360.0 after rounding.
    angle[angle >= 360.0] = 0.0
    angle[(dx == 0) & (dy == 0)] = np.nan
    table["angle_deg"] = angle
    if times is not None:
        table["t_start"], table["t_end"] = times[first], times[last]
        table["duration"] = table["t_end"] - table["t_start"]
        with np.errstate(invalid="ignore", divide="ignore"):
            table["speed"] = np.where(table["duration"] > 0,
                                      table["length"] / table["duration"], np.nan)
        add_gaps(table)
    return table


def _channel_statistics(table: NDArray[np.void], name: str, values: NDArray[np.float64],
                        starts: NDArray[np.intp], counts: NDArray[np.intp]) -> None:
    """A channel's mean, least and greatest finite value on every line, from
    its values grouped by line (line k's from starts[k], counts[k] of them)."""
    keep = np.isfinite(values)
    if keep.all():
        # Every value finite (as usual): one reduction per line.
        table[f"{name}_mean"] = np.add.reduceat(values, starts) / counts
        table[f"{name}_min"] = np.minimum.reduceat(values, starts)
        table[f"{name}_max"] = np.maximum.reduceat(values, starts)
        return
    rows = np.repeat(np.arange(len(counts)), counts)
    kept, kept_rows = values[keep], rows[keep]
    have = np.bincount(kept_rows, minlength=len(counts))
    mean = np.full(len(counts), np.nan)
    low = np.full(len(counts), np.nan)
    high = np.full(len(counts), np.nan)
    if kept.size:
        # Kept values are still grouped by row: one reduction per group.
        group_starts = (np.cumsum(have) - have)[have > 0]
        mean[have > 0] = np.add.reduceat(kept, group_starts) / have[have > 0]
        low[have > 0] = np.minimum.reduceat(kept, group_starts)
        high[have > 0] = np.maximum.reduceat(kept, group_starts)
    table[f"{name}_mean"] = mean
    table[f"{name}_min"] = low
    table[f"{name}_max"] = high
