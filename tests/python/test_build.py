"""Files of many layers (builds): every form numbered layer by layer as
`annotate_layer` numbers each layer alone, one labels file in the input's row
order, one table and a summary; failing layers and refused layer columns;
the memory of a build bounded by its layers; layers on a Dask cluster; the
pictures."""
import csv
import os

import numpy as np
import pytest

import rasterloom_layers
from conftest import needs_proc
from test_command import PNG_SIGNATURE, run, sample_data, write_csv

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
h5py = pytest.importorskip("h5py")


def small_layers(count, seed=0):
    """`count` small layers: [(x, y, power)], each of its own size."""
    layers = []
    for k in range(count):
        rec = sample_data.small_layer(seed + k, lines=6 + k % 3)
        layers.append((rec.x, rec.y, np.linspace(0.0, 1.0, len(rec.x)) + k))
    return layers


def row_order(layers, interleaved):
    """The layer of every row: the layers one after another, or dealt out in
    runs of 7 rows in a random order (each layer's rows keep their order)."""
    if not interleaved:
        return np.concatenate([np.full(len(x), k) for k, (x, _, _) in enumerate(layers)])
    runs = [(k, min(7, len(x) - a)) for k, (x, _, _) in enumerate(layers)
            for a in range(0, len(x), 7)]
    shuffled = np.random.default_rng(3).permutation(len(runs))
    return np.concatenate([np.full(runs[i][1], runs[i][0]) for i in shuffled])


def columns_of(layers, owner):
    """x, y, power of every row for the row order `owner`."""
    out = [np.empty(len(owner)) for _ in range(3)]
    for k, layer in enumerate(layers):
        where = owner == k
        for c in range(3):
            out[c][where] = layer[c]
    return out


def write_build(folder, form):
    """A build of four layers in `form`; returns (the path, the layers'
    names in order, the layers, the layer of every row, extra arguments)."""
    folder.mkdir(parents=True, exist_ok=True)
    layers = small_layers(4)
    interleaved = form in ("hdf5 column interleaved", "tsv interleaved", "parquet interleaved")
    owner = row_order(layers, interleaved)
    x, y, power = columns_of(layers, owner)
    names = [str(k) for k in range(len(layers))]
    args = []
    if form == "hdf5 groups":
        path = folder / "build.h5"
        with h5py.File(path, "w") as f:
            for k in (0, 2, 1, 3):   # written out of order; read in natural order
                f[f"layer_{k + 8}/x"], f[f"layer_{k + 8}/y"] = layers[k][0], layers[k][1]
            f["settings/speed"] = np.ones(3)
        names = ["layer_8", "layer_9", "layer_10", "layer_11"]
    elif form == "hdf5 nested groups":
        # As NIST's AM Bench scan data: XYPT/<layer>/X, Y and the power P,
        # each of shape (1, n).
        path = folder / "build.h5"
        with h5py.File(path, "w") as f:
            for k in (0, 2, 1, 3):
                for name, values in zip("XYP", layers[k]):
                    f[f"XYPT/{k + 1}/{name}"] = values[None, :]
        names = [f"XYPT/{k + 1}" for k in range(len(layers))]
    elif form == "hdf5 column interleaved":
        path = folder / "build.hdf5"
        with h5py.File(path, "w") as f:
            f["scan/px"], f["scan/py"], f["scan/Layer"] = x, y, owner
        args = ["--columns", "/scan/px,/scan/py"]
    elif form == "csv z contiguous":
        path = folder / "build.csv"
        z = owner * 0.03
        write_csv(path, ["X", "Y", "Z", "power"], [x, y, z, power])
        names = [repr(k * 0.03) for k in range(len(layers))]
    elif form == "tsv interleaved":
        path = folder / "build.tsv"
        write_csv(path, ["x", "y", "slice", "power"], [x, y, owner + 1, power], delimiter="\t")
        names = [str(k + 1) for k in range(len(layers))]
        args = ["--layer-column", "slice"]
    elif form == "parquet interleaved":
        path = folder / "build.parquet"
        pq.write_table(pa.table({"x": x, "y": y, "LAYER": owner, "power": power}), path,
                       row_group_size=300)
        args = ["--table-format", "parquet"]
    elif form == "parquet row groups of layers":
        # Row groups that are whole layers (the second layer in two), the
        # columns of a layer read whole.
        path = folder / "build.parquet"
        with pq.ParquetWriter(path, pa.schema([("x", pa.float64()), ("y", pa.float64()),
                                               ("layer", pa.int64()), ("power", pa.float64())])
                              ) as writer:
            for k, (lx, ly, lp) in enumerate(layers):
                writer.write_table(pa.table({"x": lx, "y": ly, "layer": np.full(len(lx), k),
                                             "power": lp}),
                                   row_group_size=len(lx) // 2 + 1 if k == 1 else len(lx))
    else:   # a folder partitioned by layer, as Spark and pyarrow write it
        path = folder / "build_42"
        pq.write_to_dataset(pa.table({"x": x, "y": y, "layer": owner, "power": power}), path,
                            partition_cols=["layer"])
        # The folders come in name order, and so do the rows.
        order = sorted(range(len(layers)), key=lambda k: f"layer={k}")
        owner = np.concatenate([np.full(len(layers[k][0]), k) for k in order])
    return path, names, layers, owner, args


FORMS = ["hdf5 groups", "hdf5 nested groups", "hdf5 column interleaved", "csv z contiguous", "tsv interleaved",
         "parquet interleaved", "parquet row groups of layers", "parquet folder by layer"]


@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_build_is_numbered_layer_by_layer(tmp_path, form):
    path, names, layers, owner, args = write_build(tmp_path / "in", form)
    out = tmp_path / "out"
    result = run("annotate", path, "--out", out, "--no-progress", *args)
    assert result.returncode == 0, result.stderr
    assert f"numbered 1 of 1 files, {len(layers)} layers of builds" in result.stdout

    stem = "build_42" if path.is_dir() else "build"
    labels = np.load(out / f"{stem}.labels.npy")
    assert labels.dtype == np.int32 and len(labels) == len(owner)
    # A power column (P too) is taken for the laser's state: on above 0.
    with_power = form not in ("hdf5 groups", "hdf5 column interleaved")
    expected = {k: rasterloom_layers.annotate_layer(x, y, laser=power if with_power else None)
                for k, (x, y, power) in enumerate(layers)}
    for k in range(len(layers)):
        assert np.array_equal(labels[owner == k], expected[k]), k

    if "--table-format" in args:
        table = pq.read_table(out / f"{stem}.scanlines.parquet").to_pydict()
        header = list(table)
        rows = np.array([table[h] for h in header[1:]], dtype=np.float64).T
        layer_of_row = [str(v) for v in table["layer"]]
    else:
        with (out / f"{stem}.scanlines.csv").open(newline="") as f:
            text = list(csv.reader(f))
        header = text[0]
        rows = np.array([r[1:] for r in text[1:]], dtype=np.float64)
        layer_of_row = [r[0] for r in text[1:]]
    assert header[:2] == ["layer", "id"]
    assert ("P_mean" if form == "hdf5 nested groups" else "power_mean") in header or not with_power
    assert with_power or not any(h.endswith("_mean") for h in header)
    # One block of rows per layer, in layer order; first and last count rows
    # of the input, where the labels file holds the line's id.
    assert list(dict.fromkeys(layer_of_row)) == names
    ids, first, last = (rows[:, header.index(c) - 1].astype(int) for c in ("id", "first", "last"))
    assert np.array_equal(labels[first], ids) and np.array_equal(labels[last], ids)
    for k, name in enumerate(names):
        mine = np.array(layer_of_row) == name
        assert np.array_equal(ids[mine], np.unique(expected[k][expected[k] > 0]))

    summary_header, summary = read_csv_table_with_text(out / f"{stem}.layers.csv")
    assert summary_header == ["layer", "points", "lines", "unlabelled_share",
                              "directions_deg", "seconds", "error", "marking_s", "total_s"]
    assert all(r[7] == r[8] == "" for r in summary)   # no times known
    assert [r[0] for r in summary] == names
    assert [int(r[1]) for r in summary] == [len(layer[0]) for layer in layers]
    assert [int(r[2]) for r in summary] == [int(expected[k].max()) for k in range(len(layers))]
    # The small layers' lines run along y.
    assert all(r[4] and abs(float(r[4]) - 90.0) < 2.0 for r in summary)


@pytest.mark.parametrize("single", [False, True])
def test_whole_row_groups_are_read_as_batches_are(tmp_path, single):
    """Worker processes read a layer that is one whole Parquet row group a
    column at a time: the same arrays, types and channels as a batch at a
    time (a layer in two row groups is read in batches all the same)."""
    layers = small_layers(3)
    float_type = pa.float32() if single else pa.float64()
    schema = pa.schema([("x", float_type), ("y", float_type), ("layer", pa.int64()),
                        ("power", pa.int32())])
    for statistics in (True, False):
        path = tmp_path / ("build.parquet" if statistics else "plain.parquet")
        with pq.ParquetWriter(path, schema, write_statistics=statistics) as writer:
            for k, (lx, ly, lp) in enumerate(layers):
                power = pa.array((lp * 10).astype(np.int32), mask=np.arange(len(lx)) % 5 == 0)
                writer.write_table(pa.table([pa.array(lx, float_type), pa.array(ly, float_type),
                                             pa.array(np.full(len(lx), k)), power],
                                            schema=schema),
                                   row_group_size=len(lx) // 2 + 1 if k == 1 else len(lx))
    from rasterloom_layers._build import open_build, read_span

    # Layers found from the row groups' statistics, where they hold one
    # layer each, are those found by reading the layer column.
    build = open_build(tmp_path / "build.parquet")
    scanned = open_build(tmp_path / "plain.parquet")
    assert [(s.name, s.key, s.runs.tolist()) for s in build.spans] == \
        [(s.name, s.key, s.runs.tolist()) for s in scanned.spans]
    for span in build.spans:
        batches, whole = read_span(build, span), read_span(build, span, whole_groups=True)
        assert whole.x.dtype == batches.x.dtype == (np.float32 if single else np.float64)
        assert np.array_equal(whole.x, batches.x) and np.array_equal(whole.y, batches.y)
        assert list(whole.channels) == list(batches.channels) == ["power"]
        assert np.array_equal(whole.channels["power"], batches.channels["power"], equal_nan=True)
        assert np.isnan(whole.channels["power"][0])
        # Taken as pyarrow decoded it (read-only), but for the layer in two.
        assert whole.x.flags.writeable == (span.name == "1")


def read_csv_table_with_text(path):
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def group_build(folder, layers):
    """An HDF5 build of `layers`, one group L0, L1, ... each."""
    path = folder / "build.h5"
    with h5py.File(path, "w") as f:
        for k, (x, y, _) in enumerate(layers):
            f[f"L{k}/x"], f[f"L{k}/y"] = x, y
    return path


def test_a_failing_layer_is_named_and_the_others_are_numbered(tmp_path):
    layers = small_layers(3)
    path = group_build(tmp_path, layers)
    with h5py.File(path, "r+") as f:
        f["L1/x"][:] = np.nan   # nothing to number: no direction to find
    result = run("annotate", path, "--workers", "2", "--no-progress", "--rate", "100000")
    assert result.returncode == 1
    assert "build.h5: layer L1: cannot number it" in result.stderr
    assert "1 of 3 layers failed" in result.stderr
    labels = np.load(tmp_path / "build.labels.npy")
    n0, n1 = len(layers[0][0]), len(layers[1][0])
    assert np.all(labels[n0:n0 + n1] == -1)
    # The workers wrote the numbered layers' labels into the file themselves.
    assert np.array_equal(labels[:n0], rasterloom_layers.annotate_layer(*layers[0][:2]))
    assert np.array_equal(labels[n0 + n1:], rasterloom_layers.annotate_layer(*layers[2][:2]))
    _, summary = read_csv_table_with_text(tmp_path / "build.layers.csv")
    assert [bool(r[6]) for r in summary] == [False, True, False]
    assert "cannot number it" in summary[1][6]
    # With the sample rate, the seconds of a layer's marks and of the layer.
    for k in (0, 2):
        marking, total = float(summary[k][7]), float(summary[k][8])
        assert total == pytest.approx((len(layers[k][0]) - 1) / 1e5) and 0 < marking < total
    assert summary[1][7] == summary[1][8] == ""
    # The same from Python.
    outcome = rasterloom_layers.annotate_build(path, tmp_path / "py", rate=1e5)
    assert [r.ok for r in outcome.layers] == [True, False, True]
    assert outcome.layers[2].total == pytest.approx((len(layers[2][0]) - 1) / 1e5)
    with pytest.raises(ValueError, match="rate must be a positive number"):
        rasterloom_layers.annotate_build(path, tmp_path / "py", rate=0.0)


def test_a_dead_worker_fails_its_layers_not_the_build(tmp_path):
    from concurrent.futures.process import BrokenProcessPool

    from rasterloom_layers import _build, _command

    path = group_build(tmp_path, small_layers(3))
    pool = _command.start_pool(1)
    try:
        # Its worker killed (as the system kills one for memory): once the
        # pool knows, it takes no more tasks.
        assert pool.submit(os.getpid).result() != os.getpid()
        for process in list(pool._processes.values()):
            process.kill()
        with pytest.raises(BrokenProcessPool):
            for _ in range(1000):
                pool.submit(os.getpid).result()
        outcome = _build.number_build(
            _build.open_build(path), _build.build_outputs(path, tmp_path / "out"),
            submit=lambda task: _build.send_to_pool(pool, task), window=2, local=True)
    finally:
        pool.shutdown()
    assert outcome.error is None
    assert [r.error.split(":")[0] for r in outcome.layers] == ["its worker stopped"] * 3
    assert np.all(np.load(tmp_path / "out" / "build.labels.npy") == -1)


@pytest.mark.parametrize("case", ["nan layer", "missing layer column", "text layer",
                                  "hdf5 without positions"])
def test_refused_builds_are_named_and_nothing_is_written(tmp_path, case):
    x, y, _ = small_layers(1)[0]
    layer = np.zeros(len(x))
    args = []
    if case == "nan layer":
        layer[17] = np.nan
        write_csv(tmp_path / "build.csv", ["x", "y", "layer"], [x, y, layer])
        reason = "its layer column holds nan in row 18"
    elif case == "missing layer column":
        write_csv(tmp_path / "build.csv", ["x", "y", "z"], [x, y, layer])
        args = ["--layer-column", "slice"]
        reason = "no layer column 'slice'"
    elif case == "text layer":
        pq.write_table(pa.table({"x": x, "y": y, "layer": ["a"] * len(x)}),
                       tmp_path / "build.parquet")
        reason = "not numbers"
    else:
        with h5py.File(tmp_path / "build.h5", "w") as f:
            f["scan/px"], f["settings"] = x, np.zeros(2)
        reason = "it has groups 'scan' and datasets 'scan/px', 'settings'"
    before = sorted(p.name for p in tmp_path.iterdir())
    result = run("annotate", *before, "--no-progress", *args, cwd=tmp_path)
    assert result.returncode == 1
    assert f"rasterloom: {before[0]}: " in result.stderr and reason in result.stderr, \
        result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.skipif(os.environ.get("RASTERLOOM_SANITIZED") == "1",
                    reason="the address sanitizer keeps freed memory in quarantine")
@needs_proc
@pytest.mark.parametrize("name", ["build.h5", "build.parquet"])
def test_the_memory_of_a_build_is_bounded_by_one_layer(tmp_path, python_subprocess, name):
    """A build of 24 layers of 0.5M points (190 MB of positions) is numbered
    in a fresh process whose resident high-water mark grows by at most 4
    times one layer's arrays, from where the interpreter stands with its
    libraries imported and their readers used once (on a build of one small
    layer). The mark is the process's own (VmHWM): on Linux, resource's
    ru_maxrss starts a new program at the resident size of the process that
    started it, here pytest's, which would hide the growth."""
    rec = sample_data.sample_layer(1)
    x = np.concatenate([rec.x + 20.0 * k for k in range(28)])
    y = np.tile(rec.y, 28)
    layers = 24
    for prefix, size, count in (("small", len(rec.x), 1), ("", len(x), layers)):
        path = tmp_path / (prefix + name)
        if name == "build.h5":
            with h5py.File(path, "w") as f:
                for k in range(count):
                    f[f"layer_{k}/x"], f[f"layer_{k}/y"] = x[:size], y[:size] + k
        else:
            schema = pa.schema([("x", pa.float64()), ("y", pa.float64()),
                                ("layer", pa.int32())])
            with pq.ParquetWriter(path, schema) as writer:
                for k in range(count):
                    writer.write_table(pa.table({"x": x[:size], "y": y[:size] + k,
                                                 "layer": np.full(size, k, np.int32)}))
    points = len(x)
    del x, y, rec
    result = python_subprocess(f"""
        import rasterloom_layers

        def status(field):
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) * 1024 for l in f if l.startswith(field))

        assert rasterloom_layers.annotate_build({str(tmp_path / ("small" + name))!r}).ok
        before = status("VmRSS:")
        assert status("VmHWM:") < before + {8 * points}   # the small build stayed small
        outcome = rasterloom_layers.annotate_build({str(tmp_path / name)!r})
        assert outcome.ok and len(outcome.layers) == {layers}, outcome
        print((status("VmHWM:") - before) / {16 * points})
        """)
    assert result.returncode == 0, result.stdout + result.stderr
    assert float(result.stdout) <= 4.0, result.stdout


def test_layers_of_a_build_are_spread_over_a_dask_cluster(tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    path, names, layers, owner, _ = write_build(tmp_path, "hdf5 groups")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  protocol="tcp", host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            from rasterloom_layers import _command
            outcomes = _command.annotate_files([path], tmp_path / "out", scheduler=client)
            # Every layer was a task of its own.
            keys = [k for k in client.run_on_scheduler(
                lambda dask_scheduler: list(dask_scheduler.task_prefixes))]
    assert [o.ok for o in outcomes] == [True] and outcomes[0].layers == len(layers)
    assert "number_layer" in keys
    labels = np.load(tmp_path / "out" / "build.labels.npy")
    for k, (x, y, _) in enumerate(layers):
        assert np.array_equal(labels[owner == k], rasterloom_layers.annotate_layer(x, y))


def test_plot_draws_a_layer_of_a_build_and_its_summary(tmp_path):
    pytest.importorskip("matplotlib")
    path, names, layers, owner, _ = write_build(tmp_path, "hdf5 groups")
    missing = run("plot", path, "--summary")
    assert missing.returncode == 1 and "build.layers.csv is missing" in missing.stderr
    assert run("annotate", path, "--no-progress").returncode == 0
    drawn = run("plot", path, "--layer", "layer_9")
    assert drawn.returncode == 0, drawn.stderr
    assert "labels from" in drawn.stdout
    assert (tmp_path / "build.layer_layer_9.png").read_bytes().startswith(PNG_SIGNATURE)
    summary = run("plot", path, "--summary")
    assert summary.returncode == 0, summary.stderr
    assert (tmp_path / "build.layers.png").read_bytes().startswith(PNG_SIGNATURE)
    unknown = run("plot", path, "--layer", "7")
    assert unknown.returncode == 1 and "it has no layer '7'" in unknown.stderr
