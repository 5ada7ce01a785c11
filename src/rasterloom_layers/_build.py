"""Whole builds: files that hold many layers, numbered layer by layer.

A build is one HDF5 file with a group per layer, or with datasets x, y and a
layer dataset beside them; a CSV, TSV, text or Parquet table with a layer
column (`layer` or `z` in any case, or the one named); or a Parquet table
written in parts (a folder). Each layer is read, numbered and tabulated on
its own, so that the memory in use is that of the layers in flight, never the
build's. The outputs of `<stem>` are

- `<stem>.labels.npy`: one label per row of the input, in its row order (the
  layers of an HDF5 file one after another in natural group order), each
  layer's ids its own (1, 2, ... per layer);
- `<stem>.scanlines.csv` (or `.parquet`): one table for the build, a `layer`
  column first, `first` and `last` counted in rows of the input;
- `<stem>.layers.csv`: one row per layer: its points, lines, share of points
  on no line, hatch directions, seconds, why it failed if it did, and where
  the points' times are known the seconds of its marks and of the layer.
"""
from __future__ import annotations

import collections
import concurrent.futures
import csv
import dataclasses
import importlib
import math
import os
import re
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._files import (
    LABELS_SUFFIX,
    LAYERS_SUFFIX,
    TABLE_PARQUET_SUFFIX,
    TABLE_SUFFIX,
    Columns,
    Layer,
    LayerFileError,
    MissingExtra,
    _pair,
    _pick,
    hdf5_contents,
    holds_one_per_point,
    import_extra,
    is_parquet_dataset,
    machine_layer_files,
    one_per_point,
    read_layer,
    text_layout,
    write_csv_rows,
)
from ._table import add_gaps, line_runs, scanline_table, table_channels, tabulate

# The names a layer column goes by when `--layer-column` does not name it.
LAYER_NAMES = ("layer", "z")
# Rows read at a time where a file is scanned or read in pieces.
BLOCK_ROWS = 1 << 20
# Points tabulated at a time: the table's own scratch memory stays at about
# 40 bytes per point of a piece instead of per point of the layer.
TABLE_PIECE = 1 << 16
# Directions that hold fewer of a layer's numbered points are not counted as
# its hatch directions; directions closer than this (degrees) are one.
DIRECTION_SHARE = 0.05
DIRECTION_GAP = 10.0

Runs = NDArray[np.int64]   # (k, 2): [start, stop) rows of the input


@dataclass(frozen=True)
class Span:
    """One layer of a build: its name, the value that selects it (a group
    path, a key of the layer column) and the rows of the input it holds."""

    name: str
    key: Any
    runs: Runs

    @property
    def points(self) -> int:
        return int((self.runs[:, 1] - self.runs[:, 0]).sum())


@dataclass(frozen=True)
class Build:
    """Where the layers of a build are and how to read one: everything a
    worker process or a Dask task needs to read its own layer."""

    path: str
    kind: str                 # "hdf5-groups", "hdf5-column", "parquet", "text", "folder"
    x: str
    y: str
    layer: str = ""           # the layer column or dataset ("" for groups)
    channels: tuple[str, ...] = ()
    rows: int = 0
    spans: tuple[Span, ...] = ()
    # Parquet: the files in row order, each with its row groups' row counts.
    parts: tuple[tuple[str, tuple[int, ...]], ...] = ()
    # A folder of layer files: the names of their columns after x and y.
    channel_names: tuple[str, ...] | None = None

    @property
    def sequential(self) -> bool:
        """Whether the layers' rows are known only once they are read (a
        folder of layer files: its layers' rows follow each other in the
        order of the files)."""
        return self.kind == "folder"

    @property
    def indexed(self) -> bool:
        """Whether one layer can be read without the others (text tables
        are read once, front to back)."""
        return self.kind != "text"


@dataclass(frozen=True)
class LayerResult:
    """One numbered layer (or why it failed): its labels, its table with the
    `layer` column, and its line of the summary."""

    name: str
    runs: Runs
    labels: NDArray[np.int32] | None = None
    table: NDArray[np.void] | None = None
    points: int = 0
    lines: int = 0
    unlabelled: int = 0
    directions: tuple[float, ...] = ()
    seconds: float = 0.0
    error: str | None = None
    note: str = ""   # what was found out about it (an off-marker)
    marking: float = math.nan   # seconds of its lines' marks, where its times are known
    total: float = math.nan     # seconds from its first point to its last, likewise
    labels_written: bool = False   # into the labels file by the task itself

    @property
    def ok(self) -> bool:
        return self.error is None


@dataclass(frozen=True)
class BuildOutcome:
    """What became of a build: its layers' results (without their labels
    and tables), the files written, or why nothing was."""

    source: str
    layers: list[LayerResult] = field(default_factory=list)
    labels_file: str = ""
    table_file: str = ""
    summary_file: str = ""
    seconds: float = 0.0
    error: str | None = None

    @property
    def ok(self) -> bool:
        return self.error is None and all(r.ok for r in self.layers)

    @property
    def failed_layers(self) -> list[LayerResult]:
        return [r for r in self.layers if not r.ok]


# ---------------------------------------------------------------- finding

def natural_key(name: str) -> list[Any]:
    """Sorts `layer_2` before `layer_10`."""
    return [int(part) if part.isdigit() else part.lower()
            for part in re.split(r"(\d+)", name)]


def _layer_name_of(names: list[str], layer_column: str | None) -> str | None:
    """The layer column among `names`: the one named (exactly, else in any
    case), else the first called `layer` or `z` in any case; None when there
    is none and none was named."""
    if layer_column is not None:
        exact = [n for n in names if n == layer_column]
        found = exact or [n for n in names if n.strip().lower() == layer_column.strip().lower()]
        if not found:
            shown = ", ".join(repr(n) for n in names[:12]) + (", ..." if len(names) > 12 else "")
            raise LayerFileError(f"it has no layer column {layer_column!r} (it has {shown})")
        return found[0]
    for wanted in LAYER_NAMES:
        for name in names:
            if name.strip().lower() == wanted:
                return name
    return None


def _run_finder() -> tuple[Callable[..., None], Callable[[], dict[Any, Runs]]]:
    """Collects the runs of equal layer keys from blocks of the layer column
    given in row order: `feed(block, first_row)`, then `finish()` gives
    {key: runs}. Only the runs are kept, never the column."""
    keys: list[NDArray[Any]] = []
    starts: list[NDArray[np.int64]] = []
    stops: list[NDArray[np.int64]] = []

    def feed(block: NDArray[Any], first_row: int, length: int | None = None) -> None:
        """`length`: the one value of `block` stands for that many rows."""
        if block.dtype.kind not in "iuf":
            raise LayerFileError(f"its layer column holds {block.dtype} values, not numbers")
        if block.dtype.kind == "f":
            bad = np.flatnonzero(~np.isfinite(block))
            if bad.size:
                raise LayerFileError(
                    f"its layer column holds {block[bad[0]]} in row {first_row + int(bad[0]) + 1} "
                    "(counted from 1): every row needs the layer it belongs to")
        if block.size == 0 or length == 0:
            return
        change = np.flatnonzero(block[1:] != block[:-1]) + 1
        begin = np.concatenate([[0], change]).astype(np.int64)
        end = np.concatenate([change, [block.size if length is None else length]]
                             ).astype(np.int64)
        keys.append(block[begin])
        starts.append(begin + first_row)
        stops.append(end + first_row)

    def finish() -> dict[Any, Runs]:
        if not keys:
            return {}
        key = np.concatenate(keys)
        start = np.concatenate(starts)
        stop = np.concatenate(stops)
        # Runs that continue across two blocks are one run.
        joined = np.concatenate([[False], (key[1:] == key[:-1]) & (start[1:] == stop[:-1])])
        if joined.any():
            head = np.flatnonzero(~joined)
            stop = np.concatenate([stop[head[1:] - 1], stop[-1:]])
            key, start = key[head], start[head]
        order = np.argsort(key, kind="stable")
        key, start, stop = key[order], start[order], stop[order]
        bounds = np.flatnonzero(np.concatenate([[True], key[1:] != key[:-1], [True]]))
        return {key[a].item(): np.column_stack([start[a:b], stop[a:b]])
                for a, b in zip(bounds[:-1], bounds[1:])}

    return feed, finish


def _key_names(keys: list[Any]) -> list[str]:
    """Layer keys as the outputs name them: whole numbers without a decimal
    point, other values in their shortest exact form."""
    if all(float(k).is_integer() for k in keys):
        return [str(int(k)) for k in keys]
    return [repr(float(k)) for k in keys]


def _spans_of(runs: dict[Any, Runs]) -> tuple[Span, ...]:
    keys = sorted(runs)
    return tuple(Span(name, key, runs[key]) for name, key in zip(_key_names(keys), keys))


def _hdf5_build(path: Path, columns: Columns | None, layer_column: str | None) -> Build | None:
    h5py = import_extra("h5py", "hdf5", "reading .h5 and .hdf5 files")
    with h5py.File(path, "r") as f:
        top = [n for n in f.keys() if isinstance(f[n], h5py.Dataset)]
        lowered = [n.lower() for n in top]
        has_top = columns is not None or ("x" in lowered and "y" in lowered)
        if has_top:
            if columns is None:
                i, j = _pick(top, None, "the file's top level")
                xname, yname = top[i], top[j]
            else:
                xname, yname = columns
            if xname not in f or not isinstance(f[xname], h5py.Dataset):
                # --columns may name the datasets inside every layer's group.
                return _hdf5_groups(f, path, columns, layer_column)
            parent = f[xname].parent
            beside = [n for n in parent.keys() if isinstance(parent[n], h5py.Dataset)]
            name = _layer_name_of(beside, layer_column)
            if name is None:
                return None
            layer = parent[name]
            length = f[xname].shape[0] if f[xname].ndim else 0
            if layer.ndim != 1 or layer.shape[0] != length:
                raise LayerFileError(f"its layer dataset {layer.name!r} has shape {layer.shape}, "
                                     f"not one value for each of the {length} points")
            feed, finish = _run_finder()
            for a in range(0, length, BLOCK_ROWS):
                feed(np.asarray(layer[a:a + BLOCK_ROWS]), a)
            return Build(str(path), "hdf5-column", f[xname].name, f[yname].name, layer.name,
                         rows=length, spans=_spans_of(finish()))
        return _hdf5_groups(f, path, columns, layer_column)


def _points_in(dataset: Any) -> int:
    """The values of a dataset of one value per point: n for shapes (n,),
    (1, n) and (n, 1)."""
    shape = tuple(dataset.shape)
    if len(shape) == 2 and 1 in shape:
        return int(shape[0] * shape[1])
    return int(shape[0]) if shape else 0


def _hdf5_groups(f: Any, path: Path, columns: Columns | None,
                 layer_column: str | None) -> Build | None:
    """A build whose layers are groups: every group, at any depth, that holds
    the x and y datasets (in any case: `XYPT/1/X`), in natural order of
    their paths. A layer's group is not searched further."""
    h5py = import_extra("h5py", "hdf5", "reading .h5 and .hdf5 files")
    found: list[tuple[str, Any, str, str]] = []

    def search(group: Any) -> None:
        for name in group.keys():
            item = group[name]
            if not isinstance(item, h5py.Group):
                continue
            inside = [n for n in item.keys() if isinstance(item[n], h5py.Dataset)]
            try:
                i, j = _pick(inside, columns, f"group {item.name!r}")
            except LayerFileError:
                search(item)   # metadata, or a group of layers
                continue
            found.append((item.name.lstrip("/"), item, inside[i], inside[j]))

    search(f)
    found.sort(key=lambda entry: natural_key(entry[0]))
    spans: list[Span] = []
    row = 0
    xname = yname = ""
    for name, group, xname, yname in found:
        count = _points_in(group[xname])
        spans.append(Span(name, group.name, np.array([[row, row + count]], dtype=np.int64)))
        row += count
    if not spans:
        if columns is not None:
            raise LayerFileError(f"the file has no dataset {columns[0]!r}, at its top level or "
                                 f"in a group ({hdf5_contents(f)})")
        return None
    if layer_column is not None:
        raise LayerFileError("its layers are groups: --layer-column names a dataset beside "
                             "x and y instead")
    return Build(str(path), "hdf5-groups", xname if columns else "", yname if columns else "",
                 rows=row, spans=tuple(spans))


def _parquet_build(path: Path, columns: Columns | None, layer_column: str | None) -> Build | None:
    dataset = import_extra("pyarrow.dataset", "parquet", "reading .parquet files")
    parquet = import_extra("pyarrow.parquet", "parquet", "reading .parquet files")
    types = import_extra("pyarrow.types", "parquet", "reading .parquet files")
    data = dataset.dataset(path.resolve(), format="parquet", partitioning="hive")
    names = list(data.schema.names)
    layer = _layer_name_of(names, layer_column)
    if layer is None:
        return None
    i, j = _pick([n if n != layer else "" for n in names], columns, "the table")
    # The files one after another, as pyarrow reads the folder; a column of
    # the folders' names (layer=N) is the same in all rows of a file.
    parts: list[tuple[str, tuple[int, ...]]] = []
    partition_keys: set[str] = set()
    feed, finish = _run_finder()
    row = 0
    for fragment in data.get_fragments():
        keys = dataset.get_partition_keys(fragment.partition_expression)
        partition_keys.update(keys)
        meta = fragment.metadata
        groups = tuple(meta.row_group(g).num_rows for g in range(meta.num_row_groups))
        parts.append((fragment.path, groups))
        if layer in keys:
            feed(np.array([keys[layer]]), row, sum(groups))
            row += sum(groups)
            continue
        with parquet.ParquetFile(fragment.path, pre_buffer=False, buffer_size=1 << 20) as f:
            kind = f.schema_arrow.field(layer).type
            leaves = [meta.schema.column(c).path for c in range(meta.num_columns)]
            at = leaves.index(layer) if types.is_integer(kind) and layer in leaves else None
            for g, rows in enumerate(groups):
                value = None if at is None else _single_value(meta.row_group(g).column(at))
                if value is not None:
                    feed(np.array([value], dtype=kind.to_pandas_dtype()), row, rows)
                    row += rows
                    continue
                for batch in f.iter_batches(batch_size=1 << 16, row_groups=[g], columns=[layer]):
                    column = batch.column(0)
                    if column.null_count:
                        first_null = int(np.flatnonzero(np.asarray(column.is_null()))[0])
                        raise LayerFileError(
                            f"its layer column holds no value in row {row + first_null + 1} "
                            "(counted from 1): every row needs the layer it belongs to")
                    feed(np.asarray(column.to_numpy(zero_copy_only=False)), row)
                    row += len(column)
    numeric = [k for k, name in enumerate(names)
               if types.is_integer(data.schema.field(k).type)
               or types.is_floating(data.schema.field(k).type)]
    repeats = collections.Counter(names)
    channels = tuple(names[k] for k in numeric
                     if k not in (i, j) and names[k] != layer and repeats[names[k]] == 1
                     and names[k] not in partition_keys)
    if names[i] in partition_keys or names[j] in partition_keys:
        raise LayerFileError("x and y must be columns of the files, not of their folders' names")
    return Build(str(path), "parquet", names[i], names[j], layer, channels, row,
                 _spans_of(finish()), tuple(parts))


def _single_value(chunk: Any) -> int | None:
    """The one value of a row group's column of whole numbers, where its
    statistics say that every row holds it (no nulls, least and greatest
    equal): a build written a layer to a row group is then scanned from its
    footer alone. None where they do not tell."""
    stats = chunk.statistics
    if (stats is None or not stats.has_min_max or not stats.has_null_count
            or stats.null_count != 0 or stats.min != stats.max
            or not isinstance(stats.min, int)):
        return None
    return int(stats.min)


def _text_blocks(path: Path, layout: Any, used: list[int]) -> Iterator[NDArray[np.float64]]:
    """The columns `used` of a text table in blocks of rows (a 2-D array
    each): pyarrow's reader when it is installed and the fields are
    separated by one character, else NumPy's."""
    arrow_csv: Any
    try:
        arrow_csv = importlib.import_module("pyarrow.csv")
    except ImportError:
        arrow_csv = None
    names = layout.names
    if arrow_csv is not None and layout.delimiter is not None and len(set(names)) == len(names):
        def skip_comment(row: Any) -> str:
            return "skip" if row.text.lstrip().startswith("#") else "error"

        # A row that is not UTF-8 fails in the reader before the handler
        # sees it; the reader then stops with its own error, and the
        # interpreter's report of the first failure is not printed.
        unraisable = sys.unraisablehook
        sys.unraisablehook = lambda report: None
        try:
            reader = arrow_csv.open_csv(
                path,
                read_options=arrow_csv.ReadOptions(skip_rows=layout.skip, column_names=names,
                                                   block_size=4 << 20, encoding="utf-8",
                                                   use_threads=True),
                parse_options=arrow_csv.ParseOptions(delimiter=layout.delimiter,
                                                     invalid_row_handler=skip_comment),
                convert_options=arrow_csv.ConvertOptions(
                    include_columns=[names[k] for k in used],
                    column_types={names[k]: "float64" for k in used}))
            for batch in reader:
                yield np.column_stack([batch.column(names[k]).to_numpy(zero_copy_only=False)
                                       for k in used]).astype(np.float64, copy=False)
        finally:
            sys.unraisablehook = unraisable
        return
    import itertools
    import warnings

    with path.open(encoding="utf-8-sig", newline="") as f:
        for _ in range(layout.skip):
            next(f, None)
        while True:
            lines = list(itertools.islice(f, 1 << 16))
            if not lines:
                return
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)   # a block of comments alone
                yield np.loadtxt(lines, delimiter=layout.delimiter, usecols=used,
                                 dtype=np.float64, ndmin=2, comments="#", quotechar='"')


def _text_build(path: Path, columns: Columns | None, layer_column: str | None) -> Build | None:
    layout = text_layout(path, columns, others=LAYER_NAMES if layer_column is None
                         else (layer_column,))
    if not layout.header:
        if layer_column is None:
            return None
        number = int(layer_column) - 1 if layer_column.isdigit() else -1
        if not 0 <= number < len(layout.names):
            raise LayerFileError("the file has no header row: give the layer column's number "
                                 "with --layer-column")
        layer = layout.names[number]
    else:
        found = _layer_name_of(layout.names, layer_column)
        if found is None:
            return None
        layer = found
    k_layer = layout.names.index(layer)
    if k_layer in (layout.x, layout.y):
        raise LayerFileError(f"the layer column {layer!r} is also the x or y column")
    channels = [k for k in layout.channels if k != k_layer]
    feed, finish = _run_finder()
    row = 0
    try:
        for block in _text_blocks(path, layout, [k_layer]):
            feed(block[:, 0], row)
            row += len(block)
    except (LayerFileError, MissingExtra):
        raise
    except Exception as error:
        raise LayerFileError(f"not a table of numbers: {error}") from error
    return Build(str(path), "text", layout.names[layout.x], layout.names[layout.y], layer,
                 tuple(layout.names[k] for k in channels), row, _spans_of(finish()))


def _folder_build(path: Path, files: list[Path], columns: Columns | None,
                  channel_names: tuple[str, ...] | None) -> Build:
    """A machine's folder of layer files as a build: a layer per file, named
    by the file's number (its height), in the order of the heights."""
    x, y = columns or ("1", "2")
    no_rows = np.zeros((1, 2), dtype=np.int64)
    return Build(str(path), "folder", x, y, spans=tuple(Span(f.stem, str(f), no_rows) for f in files),
                 channel_names=channel_names)


def open_build(path: Path | str, columns: Columns | None = None,
               layer_column: str | None = None,
               channel_names: tuple[str, ...] | None = None) -> Build | None:
    """The layers of `path` when it holds many (a build), else None (a file
    of one layer, read as before). LayerFileError when it cannot be read,
    MissingExtra when its format needs a package that is not installed.
    `channel_names` names the columns after x and y of a machine's layer
    files."""
    path = Path(path)
    suffix = path.suffix.lower()
    files = machine_layer_files(path)
    if files is not None:
        if layer_column is not None:
            raise LayerFileError("a folder of layer files holds no layer column: each file is a layer")
        return _folder_build(path, files, columns, channel_names)
    try:
        if is_parquet_dataset(path) or (suffix == ".parquet" and path.is_file()):
            return _parquet_build(path, columns, layer_column)
        if suffix in (".h5", ".hdf5"):
            return _hdf5_build(path, columns, layer_column)
        if suffix in (".csv", ".tsv", ".txt"):
            return _text_build(path, columns, layer_column)
    except (LayerFileError, MissingExtra):
        raise
    except Exception as error:
        reason = str(error) or type(error).__name__
        kind = "a .parquet folder" if path.is_dir() else suffix
        raise LayerFileError(f"cannot read it as {kind}: {reason}") from error
    if layer_column is not None:
        raise LayerFileError(f"a {suffix} file holds no layer column: --layer-column reads "
                             "HDF5, CSV, TSV, text and Parquet files")
    return None


# ----------------------------------------------------------------- reading

def _gather(read: Callable[[int, int], list[NDArray[Any]]], runs: Runs,
            count: int) -> list[NDArray[Any]]:
    """The `count` columns of the rows `runs`, read by `read(start, stop)` in
    windows of at most a block beyond the longest run, so that rows of an
    interleaved layer are read a block at a time, not row by row."""
    parts: list[list[NDArray[Any]]] = [[] for _ in range(count)]
    k = 0
    while k < len(runs):
        start = int(runs[k, 0])
        end = k + 1
        while end < len(runs) and runs[end, 1] - start <= BLOCK_ROWS:
            end += 1
        stop = int(runs[end - 1, 1])
        columns = read(start, stop)
        local = runs[k:end] - start
        for c in range(count):
            if end - k == 1:
                parts[c].append(columns[c])
            else:
                parts[c].extend(columns[c][a:b] for a, b in local)
        k = end
    return [np.concatenate(p) if len(p) != 1 else p[0] for p in parts]


def read_span(build: Build, span: Span, whole_groups: bool = False) -> Layer:
    """The points and channels of one layer of `build`, read from the file
    alone (text tables: see `stream_spans`). With `whole_groups`, a layer
    that is one whole row group of a Parquet file is read a column at a
    time without a copy, which is faster and holds a column's pages besides
    the layer while it is decoded."""
    if build.kind == "hdf5-groups":
        h5py = import_extra("h5py", "hdf5", "reading .h5 and .hdf5 files")
        with h5py.File(build.path, "r") as f:
            group = f[span.key]
            inside = [n for n in group.keys() if isinstance(group[n], h5py.Dataset)]
            if build.x:
                xname, yname = build.x, build.y
            else:
                i, j = _pick(inside, None, f"group {span.name!r}")
                xname, yname = inside[i], inside[j]
            x, y = _pair(group[xname][()], group[yname][()], f"group {span.name!r}")
            n = len(x)
            channels = {name: one_per_point(np.asarray(group[name][()], dtype=np.float64))
                        for name in inside
                        if name not in (xname, yname) and holds_one_per_point(group[name].shape, n)
                        and group[name].dtype.kind in "iuf"}
            return Layer(x, y, channels)
    if build.kind == "hdf5-column":
        h5py = import_extra("h5py", "hdf5", "reading .h5 and .hdf5 files")
        with h5py.File(build.path, "r") as f:
            xs, ys = f[build.x], f[build.y]
            x, y = _gather(lambda a, b: [xs[a:b], ys[a:b]], span.runs, 2)
            return Layer(*_pair(x, y, "the datasets"))
    if build.kind == "parquet":
        whole = _read_parquet_group(build, span) if whole_groups else None
        return whole if whole is not None else _read_parquet_span(build, span)
    if build.kind == "folder":
        return read_layer(Path(span.key), (build.x, build.y), build.channel_names)
    raise ValueError(f"layers of a {build.kind} build are read front to back")


def _read_parquet_group(build: Build, span: Span) -> Layer | None:
    """The layer `span` when it is one whole row group: each column read
    whole and taken as it is decoded (a copy only where it comes in more
    than one chunk or its type differs); None for any other layer."""
    if len(span.runs) != 1:
        return None
    start, stop = (int(v) for v in span.runs[0])
    parquet = import_extra("pyarrow.parquet", "parquet", "reading .parquet files")
    group_start = 0
    for path, groups in build.parts:
        for g, rows in enumerate(groups):
            if group_start == start and group_start + rows == stop:
                wanted = [build.x, build.y, *build.channels]
                # Each column chunk read whole, as it is decoded whole: a
                # stream of pages would cost more reads for nothing.
                with parquet.ParquetFile(path, pre_buffer=False, buffer_size=0) as f:
                    single = all(f.schema_arrow.field(n).type == "float" for n in wanted[:2])
                    arrays: list[NDArray[Any]] = []
                    for c, name in enumerate(wanted):
                        column = f.read_row_group(g, columns=[name], use_threads=False).column(0)
                        if len(column) != span.points:
                            raise LayerFileError(f"layer {span.name} holds other rows now than "
                                                 "when the file was scanned")
                        arrays.append(np.asarray(column.to_numpy(zero_copy_only=False),
                                                 dtype=np.float32 if single and c < 2
                                                 else np.float64))
                        del column
                x, y = _pair(arrays[0], arrays[1], "the table")
                return Layer(x, y, dict(zip(build.channels, arrays[2:])))
            group_start += rows
            if group_start > start:
                return None
    return None


def _read_parquet_span(build: Build, span: Span) -> Layer:
    """The rows of a layer of a Parquet build, read a batch at a time from
    the row groups that hold them and copied into the layer's arrays, so
    that besides the layer only a batch is held."""
    parquet = import_extra("pyarrow.parquet", "parquet", "reading .parquet files")
    wanted = [build.x, build.y, *build.channels]
    arrays: list[NDArray[Any]] = []
    filled = 0
    runs = span.runs.tolist()
    part_start = 0
    for path, groups in build.parts:
        part_stop = part_start + sum(groups)
        inside = [(max(a, part_start), min(b, part_stop)) for a, b in runs
                  if a < part_stop and b > part_start]
        if not inside:
            part_start = part_stop
            continue
        # A stream of pages rather than whole column chunks read ahead.
        with parquet.ParquetFile(path, pre_buffer=False, buffer_size=1 << 20) as f:
            if not arrays:
                single = all(f.schema_arrow.field(n).type == "float" for n in wanted[:2])
                arrays = [np.empty(span.points, dtype=np.float32 if single and c < 2
                                   else np.float64) for c in range(len(wanted))]
            group_start = part_start
            for g, rows in enumerate(groups):
                group_stop = group_start + rows
                wanted_rows = [(max(a, group_start), min(b, group_stop)) for a, b in inside
                               if a < group_stop and b > group_start]
                if not wanted_rows:
                    group_start = group_stop
                    continue
                # A column at a time: one column chunk of the row group is
                # decoded at once, not all of them.
                for c, name in enumerate(wanted):
                    at, put = group_start, filled
                    for batch in f.iter_batches(batch_size=1 << 16, row_groups=[g],
                                                columns=[name], use_threads=False):
                        stop = at + batch.num_rows
                        for a, b in wanted_rows:
                            a, b = max(a, at), min(b, stop)
                            if a < b:
                                arrays[c][put:put + b - a] = batch.column(0).slice(
                                    a - at, b - a).to_numpy(zero_copy_only=False)
                                put += b - a
                        at = stop
                filled = put
                group_start = group_stop
        part_start = part_stop
    # pyarrow's allocator keeps what the batches freed for its next use;
    # the layer's numbering needs it more.
    import_extra("pyarrow", "parquet", "reading .parquet files").default_memory_pool(
    ).release_unused()
    if filled != span.points:
        raise LayerFileError(f"layer {span.name} holds other rows now than when the file was "
                             "scanned")
    x, y = _pair(arrays[0], arrays[1], "the table")
    return Layer(x, y, dict(zip(build.channels, arrays[2:])))


def stream_spans(build: Build) -> Iterator[tuple[Span, Layer]]:
    """Every layer of a text build as its last row is read, in the order in
    which layers end; a layer's rows are held until then (for layers in
    contiguous rows: one layer and a block at a time)."""
    try:
        yield from _stream_spans(build)
    except (LayerFileError, MissingExtra):
        raise
    except Exception as error:
        raise LayerFileError(f"not a table of numbers: {_reason_of(error)}") from error


def _reason_of(error: BaseException) -> str:
    return str(error) or type(error).__name__


def _stream_spans(build: Build) -> Iterator[tuple[Span, Layer]]:
    path = Path(build.path)
    layout = text_layout(path, (build.x, build.y), others=(build.layer,))
    names = layout.names
    used = [names.index(build.x), names.index(build.y), names.index(build.layer)]
    used += [names.index(c) for c in build.channels]
    last_row = sorted((int(span.runs[-1, 1]), n) for n, span in enumerate(build.spans))
    keys = {span.key: n for n, span in enumerate(build.spans)}
    held: dict[int, list[NDArray[np.float64]]] = collections.defaultdict(list)
    row = 0
    ending = 0
    for block in _text_blocks(path, layout, used):
        stop = row + len(block)
        layer = block[:, 2]
        change = np.flatnonzero(layer[1:] != layer[:-1]) + 1
        for a, b in zip(np.concatenate([[0], change]), np.concatenate([change, [len(block)]])):
            held[keys[layer[a].item()]].append(block[a:b][:, [0, 1, *range(3, len(used))]])
        row = stop
        while ending < len(last_row) and last_row[ending][0] <= row:
            n = last_row[ending][1]
            data = np.concatenate(held.pop(n))
            x, y = _pair(data[:, 0], data[:, 1], "the table")
            yield build.spans[n], Layer(x, y, {name: np.ascontiguousarray(data[:, 2 + c])
                                               for c, name in enumerate(build.channels)})
            ending += 1


# --------------------------------------------------------------- numbering

def layer_table(x: Any, y: Any, labels: NDArray[np.int32],
                channels: dict[str, NDArray[np.float64]],
                times: dict[str, Any] | None = None) -> NDArray[np.void]:
    """`scanline_table` of a layer, computed in pieces of about TABLE_PIECE
    points cut where no line continues across the cut, so that its scratch
    memory is that of a piece. Rows in increasing order of id."""
    n = len(labels)
    columns: dict[str, Any] = table_channels(channels)
    times = times or {}
    runs = line_runs(labels)
    if n <= TABLE_PIECE or runs is not None:
        # Lines that are runs of the path, in order of id, are tabulated
        # from the runs' ends: no scratch memory of a point's size.
        return tabulate(x, y, labels, times.get("t"), times.get("rate"), columns, runs)
    if "rate" in times:
        times = {"t": np.arange(n, dtype=np.float64) / times["rate"]}
    # The first and last point of every id, from the runs of equal labels
    # (a line is one run, or a few where it crosses a hole).
    top = int(labels.max(initial=-1))
    first = np.full(top + 1, n, dtype=np.int64)
    last = np.full(top + 1, -1, dtype=np.int64)
    change = np.flatnonzero(labels[1:] != labels[:-1]) + 1
    run_start = np.concatenate([[0], change])
    run_end = np.concatenate([change, [n]]) - 1
    run_id = labels[run_start]
    numbered = run_id >= 0
    np.minimum.at(first, run_id[numbered], run_start[numbered])
    np.maximum.at(last, run_id[numbered], run_end[numbered])
    del change, run_start, run_end, run_id, numbered
    present = last >= 0
    order = np.argsort(first[present], kind="stable")
    starts = first[present][order]
    reach = np.maximum.accumulate(last[present][order])
    cuts = [0]
    while cuts[-1] + TABLE_PIECE < n:
        cut = cuts[-1] + TABLE_PIECE
        while True:   # past the end of every line that began before the cut
            k = int(np.searchsorted(starts, cut, side="left"))
            if k == 0 or reach[k - 1] < cut:
                break
            cut = int(reach[k - 1]) + 1
        if cut >= n:
            break
        cuts.append(cut)
    cuts.append(n)
    pieces = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        sliced: dict[str, Any] = {name: c[a:b] for name, c in {**times, **columns}.items()}
        part = scanline_table(x[a:b], y[a:b], labels[a:b], **sliced)
        part["first"] += a
        part["last"] += a
        pieces.append(part)
    table = np.concatenate(pieces)
    table = table[np.argsort(table["id"], kind="stable")]
    if times:
        add_gaps(table)   # across the pieces' cuts too
    return table


def hatch_directions(table: NDArray[np.void]) -> tuple[float, ...]:
    """The hatch directions of a numbered layer in degrees [0, 180), from its
    table: the directions of its lines (modulo 180) gathered where they lie
    within DIRECTION_GAP degrees of each other, weighted by their points;
    directions that hold less than DIRECTION_SHARE of the numbered points
    are left out. Costs a sort of the lines, not of the points."""
    if len(table) == 0:
        return ()
    angle = np.asarray(table["angle_deg"], dtype=np.float64) % 180.0
    weight = np.asarray(table["points"], dtype=np.float64)
    keep = np.isfinite(angle)
    angle, weight = angle[keep], weight[keep]
    if angle.size == 0:
        return ()
    order = np.argsort(angle)
    angle, weight = angle[order], weight[order]
    group = np.concatenate([[0], np.cumsum(np.diff(angle) > DIRECTION_GAP)])
    # The groups at both ends of [0, 180) are one when they meet across 0.
    if group[-1] > 0 and angle[0] + 180.0 - angle[-1] <= DIRECTION_GAP:
        group[group == group[-1]] = 0
    total = weight.sum()
    found = []
    for g in np.unique(group):
        member = group == g
        w = weight[member]
        if w.sum() < DIRECTION_SHARE * total:
            continue
        # The mean on the doubled circle, where 0 and 180 degrees meet.
        doubled = np.radians(2.0 * angle[member])
        mean = math.degrees(math.atan2(float((w * np.sin(doubled)).sum()),
                                       float((w * np.cos(doubled)).sum()))) / 2.0
        found.append(round(mean % 180.0, 1) % 180.0)
    return tuple(sorted(found))


@dataclass(frozen=True)
class LayerTask:
    """One layer to number: read from the build by the task itself, or
    given (the layers of text tables, read front to back by the caller)."""

    build: Build
    span: Span
    plain: bool = False
    layer: Layer | None = None
    laser: str | None = None
    off_value: str = "auto"
    units: Any = None   # the log's times and the table's positions (the command's Units), or none
    # A worker on this machine writes the layer's labels into the labels
    # file itself (its rows at this offset) instead of sending them back.
    labels_file: str = ""
    labels_offset: int = 0
    # A worker process reads a layer that is one whole Parquet row group a
    # column at a time (read_span); the command's own process keeps to a
    # batch at a time, which bounds its memory more tightly.
    whole_groups: bool = False


def _rows_of(runs: Runs, index: NDArray[np.int64]) -> NDArray[np.int64]:
    """The rows of the input of the layer's points `index`."""
    if len(runs) == 1:
        return np.asarray(index + runs[0, 0], dtype=np.int64)
    ends = np.cumsum(runs[:, 1] - runs[:, 0])
    k = np.searchsorted(ends, index, side="right")
    return np.asarray(runs[k, 0] + index - (ends[k] - (runs[k, 1] - runs[k, 0])),
                      dtype=np.int64)


def number_layer(task: LayerTask) -> LayerResult:
    """Reads (unless given), numbers and tabulates one layer; a fault of the
    layer comes back as the result's error instead of being raised."""
    from ._command import Units, _reason, laser_state, number, split_times, without_off_marker

    started = time.perf_counter()
    span = task.span
    try:
        layer = (task.layer if task.layer is not None
                 else read_span(task.build, span, whole_groups=task.whole_groups))
    except (LayerFileError, MissingExtra) as error:
        return LayerResult(span.name, span.runs, error=f"cannot read it: {error}")
    except Exception as error:
        return LayerResult(span.name, span.runs, error=f"cannot read it: {_reason(error)}")
    try:
        x, y, note = without_off_marker(
            layer.x, layer.y, task.off_value,
            None if task.plain else laser_state(layer.channels, task.laser))
        channels, times = split_times(layer.channels, task.units or Units(), len(layer))
    except LayerFileError as error:
        return LayerResult(span.name, span.runs, points=len(layer), error=str(error))
    try:
        labels = number(x, y, task.plain, channels, task.laser)
        units = task.units or Units()
        tx, ty = units.table_positions(layer.x, layer.y)
        table = units.named(layer_table(tx, ty, labels, channels, times))
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:   # the module's PanicException derives from BaseException
        return LayerResult(span.name, span.runs, points=len(layer),
                           error=f"cannot number it: {_reason(error)}")
    table["first"] = _rows_of(span.runs, table["first"])
    table["last"] = _rows_of(span.runs, table["last"])
    marking = total = math.nan
    if times and len(labels):
        t = times["t"] if "t" in times else np.arange(len(labels)) / times["rate"]
        marking, total = float(table["duration"].sum()), float(t[-1] - t[0])
    result = LayerResult(span.name, span.runs, labels, table, points=len(labels),
                         lines=len(table), unlabelled=int(np.count_nonzero(labels < 0)),
                         directions=hatch_directions(table),
                         seconds=time.perf_counter() - started, note=note,
                         marking=marking, total=total)
    if task.labels_file:
        try:
            write_labels(task.labels_file, task.labels_offset, span.runs, labels)
        except OSError as error:
            return LayerResult(span.name, span.runs, points=len(labels),
                               error=f"cannot write its labels: {_reason(error)}")
        result = dataclasses.replace(result, labels=None, labels_written=True)
    return result


class SentLayer:
    """A layer sent to a worker process or a Dask task: its result, or the
    layer failed with the reason when the worker died."""

    def __init__(self, future: Any, task: LayerTask) -> None:
        self.future, self.task = future, task

    def result(self) -> LayerResult:
        from ._command import _reason

        try:
            result: LayerResult = self.future.result()
        except Exception as error:
            return LayerResult(self.task.span.name, self.task.span.runs,
                               error=f"its worker stopped: {_reason(error)}")
        return result


def send_to_pool(pool: concurrent.futures.Executor, task: LayerTask) -> SentLayer:
    """`task` sent to a worker process of `pool`. A worker that died (killed
    for memory, say) breaks the pool: the layers still sent then fail with
    the reason, as those it held do, instead of stopping the build."""
    try:
        future = pool.submit(number_layer, task)
    except concurrent.futures.BrokenExecutor as error:
        future = concurrent.futures.Future()
        future.set_exception(error)
    return SentLayer(future, task)


def write_labels(path: str, offset: int, runs: Runs, labels: NDArray[np.int32] | None) -> None:
    """A layer's labels (-1 for every row without them) into the rows
    `runs` of a labels file whose rows start at byte `offset`."""
    with open(path, "r+b") as f:
        write_labels_into(f, offset, runs, labels)


def write_labels_into(f: Any, offset: int, runs: Runs, labels: NDArray[np.int32] | None) -> None:
    """`write_labels` into the open file `f`."""
    done = 0
    for a, b in runs.tolist():
        f.seek(offset + 4 * a)
        if labels is None:
            f.write(np.full(b - a, -1, dtype="<i4").tobytes())
        else:
            # Written from the array's own memory, without a copy.
            f.write(np.ascontiguousarray(labels[done:done + b - a], dtype="<i4").data)
        done += b - a


# ----------------------------------------------------------------- writing

class BuildWriter:
    """The three outputs of a build, written as its layers come (in layer
    order) into temporary files beside their targets, which take the
    targets' names in `finish` only; `abort` removes them."""

    def __init__(self, build: Build, labels_file: Path, table_file: Path,
                 summary_file: Path, *, overwrite: bool) -> None:
        self.targets = [labels_file, table_file, summary_file]
        if not overwrite:
            for target in self.targets:
                if target.exists():
                    raise FileExistsError(f"{target} exists; --overwrite replaces it")
        for target in self.targets:
            target.parent.mkdir(parents=True, exist_ok=True)
        self.temporary = [t.with_name(f".{t.name}.{os.getpid()}.partial") for t in self.targets]
        self.parquet = table_file.name.endswith(TABLE_PARQUET_SUFFIX)
        self.rows = build.rows
        self.names = [s.name for s in build.spans]
        self.numeric_names = build.kind != "hdf5-groups"
        # Layers whose rows are known once read take the rows after the
        # last layer's; the labels' header gets their count at the end.
        self.sequential = build.sequential
        self._labels = self.temporary[0].open("wb")
        np.lib.format.write_array_header_1_0(self._labels, self._header(build.rows))
        self.labels_offset = self._labels.tell()
        # (Truncating flushes the header: workers write beyond it.)
        self._labels.truncate(self.labels_offset + 4 * build.rows)
        self._summary = self.temporary[2].open("w", newline="", encoding="utf-8")
        self._summary_csv = csv.writer(self._summary, lineterminator="\n")
        self._summary_csv.writerow(["layer", "points", "lines", "unlabelled_share",
                                    "directions_deg", "seconds", "error", "marking_s", "total_s"])
        self._table: Any = None
        self._parquet_writer: Any = None
        if self.parquet:
            import_extra("pyarrow.parquet", "parquet", "--table-format parquet")
        else:
            self._table = self.temporary[1].open("w", newline="", encoding="utf-8")
        self._table_csv: Any = None
        self._channels: tuple[str, ...] = build.channels
        # Tables and summary lines go out in layer order; layers of text
        # tables may end out of order, and wait here until their turn.
        self._place = {s.name: k for k, s in enumerate(build.spans)}
        self._waiting: dict[int, LayerResult] = {}
        self._next = 0

    @staticmethod
    def _header(rows: int) -> dict[str, Any]:
        return {"descr": "<i4", "fortran_order": False, "shape": (rows,)}

    def _layer_value(self, name: str) -> Any:
        if not self.numeric_names:
            return name
        return int(name) if re.fullmatch(r"-?\d+", name) else float(name)

    def _write_table(self, name: str, table: NDArray[np.void]) -> None:
        if self.parquet:
            pa = import_extra("pyarrow", "parquet", "--table-format parquet")
            pq = import_extra("pyarrow.parquet", "parquet", "--table-format parquet")
            value = self._layer_value(name)
            columns = {"layer": pa.array([value] * len(table))}
            columns.update({f: table[f] for f in table.dtype.names or ()})
            arrow = pa.table(columns)
            if self._parquet_writer is None:
                self._parquet_writer = pq.ParquetWriter(self.temporary[1], arrow.schema)
            self._parquet_writer.write_table(arrow.cast(self._parquet_writer.schema))
            return
        if self._table_csv is None:
            self._table_csv = csv.writer(self._table, lineterminator="\n")
            self._table_csv.writerow(["layer", *(table.dtype.names or ())])
        write_csv_rows(self._table, table, self._layer_value(name))

    def add(self, result: LayerResult) -> None:
        """Writes a layer's labels into its rows of the labels file (-1 for
        a failed layer), its table and its line of the summary."""
        if self.sequential:
            result = self._placed(result)
        if not result.labels_written:
            write_labels_into(self._labels, self.labels_offset, result.runs, result.labels)
        self._waiting[self._place[result.name]] = dataclasses.replace(result, labels=None)
        while self._next in self._waiting:
            self._write_rows(self._waiting.pop(self._next))
            self._next += 1

    def _placed(self, result: LayerResult) -> LayerResult:
        """A layer of a sequential build with its rows: those after the
        layers before it (none for a layer that could not be read)."""
        runs = np.array([[self.rows, self.rows + result.points]], dtype=np.int64)
        self.rows += result.points
        table = result.table
        if table is not None and len(table):
            table = table.copy()
            table["first"] += runs[0, 0]
            table["last"] += runs[0, 0]
        return dataclasses.replace(result, runs=runs, table=table)

    def _write_rows(self, result: LayerResult) -> None:
        if result.table is not None:
            self._write_table(result.name, result.table)
        points = result.points if result.ok else int((result.runs[:, 1] - result.runs[:, 0]).sum())
        self._summary_csv.writerow([
            self._layer_value(result.name), points, result.lines if result.ok else "",
            f"{result.unlabelled / points:.6f}" if result.ok and points else "",
            ";".join(f"{d:g}" for d in result.directions), f"{result.seconds:.3f}",
            result.error or "", *("" if math.isnan(v) else f"{v:.6g}" for v in (result.marking,
                                                                            result.total))])

    def _close(self) -> None:
        if self.sequential:
            # The header's length does not depend on the count (it is
            # padded to 64 bytes), so it is written over in place.
            self._labels.seek(0)
            np.lib.format.write_array_header_1_0(self._labels, self._header(self.rows))
            if self._labels.tell() != self.labels_offset:
                raise OSError("the labels' header changed its length")
        self._labels.close()
        self._summary.close()
        if self._table is not None:
            if self._table_csv is None:   # no layer numbered: the header alone
                csv.writer(self._table, lineterminator="\n").writerow(
                    ["layer", *(scanline_table(
                        np.zeros(0), np.zeros(0), np.zeros(0, np.int32),
                        **table_channels({c: np.zeros(0) for c in self._channels})).dtype.names or ())])
            self._table.close()
        if self._parquet_writer is not None:
            self._parquet_writer.close()
        elif self.parquet:
            pa = import_extra("pyarrow", "parquet", "--table-format parquet")
            pq = import_extra("pyarrow.parquet", "parquet", "--table-format parquet")
            pq.write_table(pa.table({"layer": pa.array([], pa.string())}), self.temporary[1])

    def finish(self) -> None:
        self._close()
        moved: list[Path] = []
        try:
            for source, target in zip(self.temporary, self.targets):
                os.replace(source, target)
                moved.append(target)
        except BaseException:
            for path in self.temporary + moved:
                path.unlink(missing_ok=True)
            raise

    def abort(self) -> None:
        try:
            self._close()
        finally:
            for path in self.temporary:
                path.unlink(missing_ok=True)


def build_outputs(source: Path, out_dir: Path | None,
                  table_format: str = "csv") -> tuple[Path, Path, Path]:
    """Where the labels, the table and the summary of a build go."""
    folder = source.parent if out_dir is None else out_dir
    stem = source.stem if source.is_file() or source.suffix.lower() == ".parquet" else source.name
    table = TABLE_PARQUET_SUFFIX if table_format == "parquet" else TABLE_SUFFIX
    return (folder / (stem + LABELS_SUFFIX), folder / (stem + table),
            folder / (stem + LAYERS_SUFFIX))


# ----------------------------------------------------------------- running

Submit = Callable[[LayerTask], Any]   # gives something with .result()


class _Done:
    """A finished result in the shape of a future."""

    def __init__(self, value: LayerResult) -> None:
        self.value = value

    def result(self) -> LayerResult:
        return self.value


def run_build(build: Build, writer: BuildWriter, *, plain: bool = False, laser: str | None = None,
              off_value: str = "auto", units: Any = None, submit: Submit | None = None,
              window: int = 1, local: bool = False,
              done: Callable[[LayerResult], None] | None = None) -> list[LayerResult]:
    """Numbers every layer of `build` and writes it, in layer order (text
    builds: in the order their layers end). `submit` sends a task away
    (worker processes, Dask) and returns its future; at most `window` are in
    flight, which bounds the memory to that many layers. Without `submit`,
    layers are numbered here, one at a time. Returns the layers' results
    without their labels and tables."""
    # Workers on this machine write their layers' labels themselves (the
    # rows of a layer are known before it is read, but in a folder of layer
    # files), so that they need not travel back.
    labels_at: dict[str, Any] = {"whole_groups": True} if submit is not None and local else {}
    if submit is not None and local and not writer.sequential:
        labels_at.update(labels_file=str(writer.temporary[0].resolve()),
                         labels_offset=writer.labels_offset)

    def tasks() -> Iterator[LayerTask]:
        if build.indexed:
            # A task reads its layer without the others' spans: sent to a
            # worker, it then costs the same whatever the number of layers.
            lean = dataclasses.replace(build, spans=())
            for span in build.spans:
                yield LayerTask(lean, span, plain, laser=laser, off_value=off_value, units=units,
                                **labels_at)
        else:
            for span, layer in stream_spans(build):
                yield LayerTask(build, span, plain, layer, laser, off_value, units, **labels_at)

    results: list[LayerResult] = []
    flight: collections.deque[Any] = collections.deque()
    pending = tasks()

    def send() -> bool:
        task = next(pending, None)
        if task is None:
            return False
        if submit is None:
            flight.append(_Done(number_layer(task)))
        else:
            # A task that carries its layer is sent without keeping a copy.
            flight.append(submit(task))
        return True

    send()
    while flight:
        while submit is not None and len(flight) < max(window, 1) and send():
            pass
        result: LayerResult = flight.popleft().result()
        # With workers, the next layer goes out before this one is written,
        # so that no worker waits for the writing.
        if submit is not None:
            send()
        writer.add(result)
        results.append(dataclasses.replace(result, labels=None, table=None))
        del result   # its labels and table, before the next layer is read
        if done is not None:
            done(results[-1])
        if submit is None:
            send()
    return results


def annotate_build(path: Path | str, out_dir: Path | str | None = None, *,
                   columns: Columns | None = None, layer_column: str | None = None,
                   plain: bool = False, overwrite: bool = False, workers: int | None = 1,
                   table_format: str = "csv", laser: str | None = None, off_value: str = "auto",
                   rate: float | None = None, time_column: str | None = None,
                   progress: Callable[[LayerResult], None] | None = None) -> BuildOutcome:
    """Numbers every layer of the build `path` on its own and writes
    `<stem>.labels.npy`, `<stem>.scanlines.csv` (or `.parquet` with
    `table_format="parquet"`) and `<stem>.layers.csv` beside it or into
    `out_dir`.

    A build is an HDF5 file with one group per layer (x and y datasets in
    each, groups in natural order of their names) or with x, y and a layer
    dataset beside them; a CSV, TSV, text or Parquet table with a layer
    column (`layer` or `z` in any case, else `layer_column`); a Parquet
    table written in parts (a folder); or a machine's folder of `.pcd` layer
    files named by their heights (`0.03.pcd`), the layers in the order of
    the heights, their rows one file after the other. `columns` names x and y as the command's
    `--columns` does. Layers are read, numbered and written one at a time
    (with `workers` above 1, that many at a time in worker processes), so
    that the memory in use is that of the layers in flight. `laser`,
    `off_value`, `rate` and `time_column` are the command's `--laser`,
    `--off-value` ("auto", "none" or a number), `--rate` and
    `--time-column`.

    Returns the outcome: one result per layer (its points, lines, points on
    no line, hatch directions and seconds, or the error that stopped it; a
    failed layer's rows are labelled -1 and the others are still numbered)
    and the files written. When the file is no build or cannot be read,
    the outcome's error says why and nothing is written. `progress` is
    called with every layer's result as it is written.
    """
    source = Path(path)
    started = time.perf_counter()
    try:
        build = open_build(source, columns, layer_column)
    except (LayerFileError, MissingExtra) as error:
        return BuildOutcome(str(source), error=str(error))
    if build is None:
        return BuildOutcome(str(source), error=(
            "it holds one layer, not many: no groups of x and y, and no layer column "
            f"({' or '.join(LAYER_NAMES)}, or --layer-column)"))
    out = None if out_dir is None else Path(out_dir)
    from ._command import Units

    if rate is not None and not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"rate must be a positive number of samples per second, got {rate!r}")
    units = Units(rate, time_column)
    return number_build(build, build_outputs(source, out, table_format), plain=plain, laser=laser,
                        off_value=off_value, units=units, overwrite=overwrite, workers=workers,
                        progress=progress, started=started, source=str(source))


def number_build(build: Build, outputs: tuple[Path, Path, Path], *, plain: bool = False,
                 laser: str | None = None, off_value: str = "auto", units: Any = None,
                 overwrite: bool = False, workers: int | None = 1, submit: Submit | None = None,
                 window: int = 1, local: bool = False,
                 progress: Callable[[LayerResult], None] | None = None,
                 started: float | None = None, source: str | None = None) -> BuildOutcome:
    """Numbers and writes a build that `open_build` found (see
    `annotate_build`). `submit` and `window` share the caller's workers
    (`local`: processes on this machine); otherwise `workers` processes are
    started for it (one: this process)."""
    started = time.perf_counter() if started is None else started
    source = build.path if source is None else source
    labels_file, table_file, summary_file = outputs
    try:
        writer = BuildWriter(build, labels_file, table_file, summary_file, overwrite=overwrite)
    except (FileExistsError, MissingExtra) as error:
        return BuildOutcome(source, error=str(error))
    except OSError as error:
        return BuildOutcome(source, error=f"cannot write its outputs: {error}")
    pool = None
    try:
        if submit is None and (workers or 1) > 1 and len(build.spans) > 1:
            from ._command import start_pool
            pool = start_pool(min(workers or 1, len(build.spans)))
            submit, window = (lambda task: send_to_pool(pool, task)), (workers or 1) + 1
            local = True
        results = run_build(build, writer, plain=plain, laser=laser, off_value=off_value,
                            units=units, submit=submit, window=window, local=local,
                            done=progress)
        writer.finish()
    except (LayerFileError, MissingExtra) as error:
        writer.abort()
        return BuildOutcome(source, error=str(error))
    except OSError as error:
        writer.abort()
        return BuildOutcome(source, error=f"cannot write its outputs: {error}")
    except BaseException:
        writer.abort()
        raise
    finally:
        if pool is not None:
            pool.shutdown()
    return BuildOutcome(source, results, str(labels_file), str(table_file), str(summary_file),
                        seconds=time.perf_counter() - started)
