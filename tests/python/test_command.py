"""The installed command `rasterloom`: layer files of every format read,
numbered and written with their tables; failures named, exit statuses, the
picture; and the readers behind it."""
import csv
import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import numpy as np
import pytest

import rasterloom
import rasterloom_layers
from rasterloom_layers import _command, _files

from conftest import meander, needs_proc

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))
import sample_data  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def command():
    """The console script that the wheel installed next to this interpreter."""
    scripts = Path(sysconfig.get_path("scripts"))
    found = [p for p in (scripts / "rasterloom", scripts / "rasterloom.exe") if p.exists()]
    assert found, f"no rasterloom command in {scripts}"
    return str(found[0])


def run(*args, module=False, cwd=None):
    program = [sys.executable, "-m", "rasterloom_layers"] if module else [command()]
    return subprocess.run(program + [str(a) for a in args], capture_output=True, text=True,
                          timeout=300, cwd=cwd)


def write_csv(path, header, columns, delimiter=","):
    with path.open("w", newline="") as f:
        writer = csv.writer(f, delimiter=delimiter)
        if header:
            writer.writerow(header)
        writer.writerows(zip(*[[v if isinstance(v, str) else repr(float(v)) for v in c]
                               for c in columns]))


def read_csv_table(path):
    with path.open(newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=np.float64).reshape(len(rows) - 1, len(rows[0]))


def write_every_format(folder):
    """One small layer per format the command reads, each stored in its own
    way. Returns {stem: (x, y, channels)} of what each file holds."""
    folder.mkdir(parents=True, exist_ok=True)
    layers = {}

    def layer(stem, seed, dtype=np.float64):
        rec = sample_data.small_layer(seed)
        layers[stem] = (rec.x.astype(dtype), rec.y.astype(dtype), {})
        return layers[stem][0], layers[stem][1]

    x, y = layer("plain", 1, np.float32)
    np.save(folder / "plain.npy", np.column_stack([x, y]))
    x, y = layer("fields", 2)
    record = np.zeros(len(x), dtype=[("t", "f8"), ("y", "f8"), ("x", "f8")])
    record["x"], record["y"], record["t"] = x, y, np.arange(len(x))
    np.save(folder / "fields.npy", record)
    x, y = layer("arrays", 3)
    np.savez(folder / "arrays.npz", y=y, x=x)
    x, y = layer("single", 4)
    np.savez_compressed(folder / "single.npz", np.column_stack([x, y]))
    x, y = layer("table", 5)
    melt = np.cos(np.arange(len(x)))
    layers["table"][2]["melt pool"] = melt
    # A column of text is no channel.
    write_csv(folder / "table.csv", ["X", "melt pool", "Y", "note"],
              [x, melt, y, ["ok"] * len(x)])
    x, y = layer("tabs", 6)
    write_csv(folder / "tabs.tsv", ["x", "y"], [x, y], delimiter="\t")
    x, y = layer("spaced", 7)
    (folder / "spaced.txt").write_text("# exported by the scanner\nx y\n" + "".join(
        f"{a!r} {b!r}\n" for a, b in zip(x.tolist(), y.tolist())))
    pa = pytest.importorskip("pyarrow")
    pq = pytest.importorskip("pyarrow.parquet")
    x, y = layer("columns", 8)
    power = np.linspace(100.0, 200.0, len(x))
    layers["columns"][2]["power"] = power
    pq.write_table(pa.table({"y": y, "power": power, "x": x, "part": ["a"] * len(x)}),
                   folder / "columns.parquet")
    h5py = pytest.importorskip("h5py")
    x, y = layer("datasets", 9)
    with h5py.File(folder / "datasets.h5", "w") as f:
        f["x"], f["y"] = x, y
        f["scan/power"] = np.zeros(len(x))
    return layers


# ---------------------------------------------------------------- the command

def test_command_numbers_a_folder_of_every_format(tmp_path):
    folder = tmp_path / "layers"
    layers = write_every_format(folder)
    (folder / "broken.parquet").write_bytes(b"PAR1 cut off")
    np.save(folder / "tiny.npy", np.zeros((2, 2)))             # too few points to number
    np.save(folder / "clash.npy", np.zeros((5, 2)))
    write_csv(folder / "clash.csv", ["x", "y"], [np.zeros(5), np.zeros(5)])
    np.save(folder / "old.labels.npy", np.zeros(3, np.int32))   # an earlier output, no layer
    out = tmp_path / "out"

    result = run("annotate", folder, "--out", out, "--workers", "2", "--no-progress")

    assert result.returncode == 1, result.stderr
    failed = {line.split(": ")[1]: line for line in result.stderr.splitlines()}
    assert sorted(Path(p).name for p in failed) == [
        "broken.parquet", "clash.csv", "clash.npy", "tiny.npy"]
    assert "name clash" in failed[str(folder / "clash.npy")]
    assert "cannot number it" in failed[str(folder / "tiny.npy")]
    written = sorted(p.name for p in out.iterdir())
    assert written == sorted(f"{stem}{suffix}" for stem in layers
                             for suffix in (".labels.npy", ".scanlines.csv"))
    points = 0
    for stem, (x, y, channels) in layers.items():
        labels = np.load(out / f"{stem}.labels.npy")
        assert labels.dtype == np.int32
        assert np.array_equal(labels, rasterloom_layers.annotate_layer(x, y)), stem
        header, rows = read_csv_table(out / f"{stem}.scanlines.csv")
        expected = rasterloom_layers.scanline_table(x, y, labels, **channels)
        assert header == list(expected.dtype.names), stem
        assert len(expected) >= 4
        for k, name in enumerate(header):
            np.testing.assert_array_equal(rows[:, k], expected[name].astype(np.float64))
        points += len(x)
    summary = result.stdout.strip().splitlines()
    assert len(summary) == 1
    assert summary[0].startswith(f"rasterloom: numbered {len(layers)} of {len(layers) + 4} "
                                 f"files (4 failed): {points:,} points")


def test_outputs_are_kept_unless_overwrite_and_plain_numbers_with_the_module(tmp_path):
    rec = sample_data.sample_layer()
    # Lines along x: annotate_layer turns them, the module alone cannot.
    layer = tmp_path / "turned.npy"
    np.save(layer, np.column_stack([rec.y, -rec.x]))
    x, y = np.ascontiguousarray(rec.y), np.ascontiguousarray(-rec.x)
    labels_file = tmp_path / "turned.labels.npy"

    assert run("annotate", layer, "--no-progress", module=True).returncode == 0
    assert np.array_equal(np.load(labels_file), rasterloom_layers.annotate_layer(x, y))
    before = labels_file.read_bytes(), (tmp_path / "turned.scanlines.csv").read_bytes()
    again = run("annotate", layer, "--plain", "--no-progress")
    assert again.returncode == 1
    assert "exists; --overwrite replaces it" in again.stderr
    assert (labels_file.read_bytes(), (tmp_path / "turned.scanlines.csv").read_bytes()) == before
    assert run("annotate", layer, "--plain", "--overwrite", "--no-progress").returncode == 0
    plain = rasterloom.annotate_scanlines(x, y)
    assert np.array_equal(np.load(labels_file), plain)
    assert not np.array_equal(plain, rasterloom_layers.annotate_layer(x, y))
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "turned.labels.npy", "turned.npy", "turned.scanlines.csv"]


@pytest.mark.parametrize("args", [
    [], ["annotate"], ["annotate", "{layer}", "--workers", "0"],
    ["annotate", "{layer}", "--columns", "x"], ["annotate", "{layer}", "--columns", "x,y,z"],
    ["annotate", "{layer}", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
    ["annotate", "{layer}", "--out", "{layer}"], ["annotate", "{layer}", "--colour"],
    ["plot"],
])
def test_usage_errors_exit_with_2_and_write_nothing(tmp_path, args):
    layer = sample_data.write_layers(tmp_path, 1)[0]
    result = run(*[a.format(layer=layer) for a in args])
    assert result.returncode == 2, result.stderr
    assert "usage: rasterloom" in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == [layer.name]


def test_paths_that_name_no_layer_fail_and_the_rest_is_numbered(tmp_path):
    layer = sample_data.write_layers(tmp_path / "layers", 1)[0]
    (tmp_path / "empty").mkdir()
    result = run("annotate", tmp_path / "missing.npy", tmp_path / "empty", layer, layer.parent,
                 "--no-progress")
    assert result.returncode == 1
    assert "missing.npy: no such file or folder" in result.stderr
    assert "empty: the folder holds no layer files" in result.stderr
    # The layer named twice, directly and by its folder, is numbered once.
    assert "numbered 1 of 3 files (2 failed)" in result.stdout
    assert (layer.parent / "layer_0000.labels.npy").is_file()


def test_command_runs_on_an_existing_dask_cluster(tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    paths = sample_data.write_layers(tmp_path, 3, seed=20)
    # Workers in this process, the scheduler on a port of this machine.
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False,
                                  protocol="tcp", host="127.0.0.1",
                                  dashboard_address=None) as cluster:
        result = run("annotate", tmp_path, "--out", tmp_path / "out",
                     "--scheduler", cluster.scheduler_address, "--no-progress")
    assert result.returncode == 0, result.stderr
    assert "numbered 3 of 3 files" in result.stdout
    for path in paths:
        data = np.load(path)
        assert np.array_equal(np.load(tmp_path / "out" / f"{path.stem}.labels.npy"),
                              rasterloom_layers.annotate_layer(data[:, 0].copy(),
                                                               data[:, 1].copy()))


def test_worker_processes_number_with_one_thread_unless_the_user_chose(monkeypatch):
    monkeypatch.delenv("RAYON_NUM_THREADS", raising=False)
    _command.limit_numbering_threads()
    assert os.environ["RAYON_NUM_THREADS"] == "1"
    monkeypatch.setenv("RAYON_NUM_THREADS", "3")
    _command.limit_numbering_threads()
    assert os.environ["RAYON_NUM_THREADS"] == "3"


@needs_proc
def test_worker_processes_keep_what_a_layer_freed_for_the_next(python_subprocess):
    # A layer's worth of memory, freed and taken again: faulted in anew
    # without the set-up, reused with it.
    result = python_subprocess("""
        import resource
        from rasterloom_layers import _command

        def faults_of_a_block():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            block = bytearray(b"\\1") * (16 << 20)
            del block
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

        plain = faults_of_a_block()
        print(_command.keep_freed_memory(), plain, faults_of_a_block(), faults_of_a_block())
        """)
    assert result.returncode == 0, result.stderr
    kept, plain, first, again = result.stdout.split()
    assert int(plain) > 1000   # 16 MB in pages of 4 kB, as the test assumes
    if kept == "True":
        assert int(again) < int(plain) // 20, result.stdout


def test_plot_draws_the_labels_written_beside_the_layer(tmp_path):
    pytest.importorskip("matplotlib")
    layer = sample_data.write_layers(tmp_path, 1)[0]
    fresh = run("plot", layer, "--out", tmp_path / "fresh.png")
    assert fresh.returncode == 0, fresh.stderr
    assert "numbered now: annotate_layer" in fresh.stdout
    assert run("annotate", layer, "--no-progress").returncode == 0
    drawn = run("plot", layer)
    assert drawn.returncode == 0, drawn.stderr
    assert "labels from" in drawn.stdout
    assert (tmp_path / "layer_0000.png").read_bytes().startswith(PNG_SIGNATURE)
    np.save(tmp_path / "short.npy", np.zeros(3, np.int32))
    wrong = run("plot", layer, "--labels", tmp_path / "short.npy", "--out", tmp_path / "w.png")
    assert wrong.returncode == 1
    assert "not one integer label for each of the" in wrong.stderr
    assert not (tmp_path / "w.png").exists()


# ------------------------------------------------------------------ readers

def test_columns_name_or_number_the_x_and_y_of_any_format(tmp_path):
    x, y = np.linspace(0, 1, 7), np.linspace(5, 6, 7)
    write_csv(tmp_path / "bare.csv", None, [np.zeros(7), x, y])
    write_csv(tmp_path / "semi.csv", ["px", "py"], [x, y], delimiter=";")
    np.save(tmp_path / "wide.npy", np.column_stack([y, np.zeros(7), x]))
    np.savez(tmp_path / "named.npz", px=x, py=y)
    cases = [("bare.csv", ("2", "3")), ("semi.csv", ("PX", "py")), ("semi.csv", ("1", "py")),
             ("wide.npy", ("3", "1")), ("named.npz", ("px", "py"))]
    refused = []
    try:
        import h5py
    except ImportError:   # the NumPy matrix runs without the extras
        h5py = None
    if h5py is not None:
        with h5py.File(tmp_path / "deep.hdf5", "w") as f:
            f["scan/px"], f["scan/py"] = x, y
        # A row and a column of values, as some machines store them.
        with h5py.File(tmp_path / "row.h5", "w") as f:
            f["X"], f["Y"], f["P"], f["wide"] = x[None, :], y[:, None], np.ones((1, 7)), np.ones((2, 7))
        cases += [("deep.hdf5", ("/scan/px", "scan/py")), ("row.h5", None)]
        refused = [("deep.hdf5", None, "it has groups 'scan' and datasets 'scan/px', 'scan/py'"),
                   ("deep.hdf5", ("scan", "scan/py"), "a group, not a dataset"),
                   ("row.h5", ("wide", "Y"), "x has shape (2, 7), not one value per point")]
    for name, columns in cases:
        layer = _files.read_layer(tmp_path / name, columns)
        assert np.array_equal(layer.x, x) and np.array_equal(layer.y, y), name
        assert layer.x.flags.c_contiguous and layer.x.dtype == np.float64
        assert list(layer.channels) == (["P"] if name == "row.h5" else []), name
    for name, columns, reason in [
            ("bare.csv", None, "no header row naming the x and y columns"),
            ("bare.csv", ("a", "b"), "give their numbers"),
            ("semi.csv", None, "has no column 'x'"), ("semi.csv", ("px", "9"), "no column 9"),
            ("semi.csv", ("px", "px"), "the same column"),
            ("wide.npy", None, "expected an (n, 2) array"),
            ("wide.npy", ("x", "y"), "give their numbers"),
            ("named.npz", None, "expected arrays x and y")] + refused:
        with pytest.raises(_files.LayerFileError, match=re.escape(reason)):
            _files.read_layer(tmp_path / name, columns)


@pytest.mark.parametrize("module, suffix, extra", [
    ("pyarrow.parquet", ".parquet", "parquet"), ("h5py", ".h5", "hdf5")])
def test_a_format_whose_extra_is_missing_says_which_to_install(tmp_path, monkeypatch,
                                                               module, suffix, extra):
    monkeypatch.setitem(sys.modules, module, None)   # makes importing it fail
    path = tmp_path / f"layer{suffix}"
    path.write_bytes(b"")
    with pytest.raises(_files.MissingExtra, match=rf"pip install 'rasterloom\[{extra}\]'"):
        _files.read_layer(path)
    outcome = _command.number_file(_command.Job(str(path), str(tmp_path / "l.npy"),
                                                str(tmp_path / "t.csv")))
    assert f"rasterloom[{extra}]" in outcome.error
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_a_laser_column_makes_every_line_its_mark_and_the_table_describes_it(tmp_path):
    import layer_plans

    # Skywriting run-outs at marking speed: only the laser's state tells them
    # from the marks. The melt-pool signal is 0 while the laser is off.
    layer = layer_plans.meander_layer(67.0, parts=layer_plans.long_plate(6.0, 1.5),
                                      recording=layer_plans.Recording(skywriting=0.3))
    melt = np.where(layer.laser, 1.0 + 0.01 * np.sin(np.arange(len(layer))), 0.0)
    power = np.where(layer.laser, 200.0, 0.0)
    write_csv(tmp_path / "layer.csv", ["x", "y", "Power", "melt_pool"],
              [layer.x, layer.y, power, melt])
    write_csv(tmp_path / "other.csv", ["x", "y", "state", "melt_pool"],
              [layer.x, layer.y, layer.laser.astype(float), melt])
    assert run("annotate", tmp_path / "layer.csv").returncode == 0
    assert run("annotate", tmp_path / "other.csv", "--laser", "STATE").returncode == 0
    expected = rasterloom_layers.annotate_layer(layer.x, layer.y, laser=power)
    for stem in ("layer", "other"):
        labels = np.load(tmp_path / f"{stem}.labels.npy")
        assert np.array_equal(labels, expected), stem
        assert layer_plans.mark_share(layer, labels) == 1.0
        header, rows = read_csv_table(tmp_path / f"{stem}.scanlines.csv")
        table = dict(zip(header, rows.T))
        for row, line_id in enumerate(table["id"]):
            own = labels == line_id
            assert table["melt_pool_mean"][row] == pytest.approx(melt[own].mean(), rel=1e-9)
            first, last = np.flatnonzero(own)[[0, -1]]
            assert table["length"][row] == pytest.approx(
                np.hypot(layer.x[last] - layer.x[first], layer.y[last] - layer.y[first]))
        assert np.all(table["melt_pool_min"] > 0.9)   # no laser-off sample in any line
    # Without the laser's state the run-outs stay in the lines.
    assert run("annotate", tmp_path / "layer.csv", "--no-laser", "--overwrite").returncode == 0
    assert np.array_equal(np.load(tmp_path / "layer.labels.npy"),
                          rasterloom_layers.annotate_layer(layer.x, layer.y))
    missing = run("annotate", tmp_path / "other.csv", "--laser", "gate", "--overwrite")
    assert missing.returncode == 1
    assert "other.csv" in missing.stderr and "no column 'gate'" in missing.stderr


def test_channels_named_as_the_positions_or_the_labels_keep_to_themselves(tmp_path):
    # A file numbered before (its labels column), with x and y beside the
    # positions chosen with --columns: all three are channels of the table.
    x, y, _ = meander(6, 40, 4)
    labels = rasterloom_layers.annotate_layer(x, y)
    write_csv(tmp_path / "again.csv", ["X2", "Y2", "x", "y", "labels", "channel_x"],
              [x, y, 2 * x, 2 * y, labels.astype(float), 3 * x])
    job = _command.Job(str(tmp_path / "again.csv"), str(tmp_path / "l.npy"),
                       str(tmp_path / "t.csv"), columns=("X2", "Y2"))
    outcome = _command.number_file(job)
    assert outcome.error is None and outcome.scanlines == labels.max()
    header, rows = read_csv_table(tmp_path / "t.csv")
    table = dict(zip(header, rows.T))
    assert np.array_equal(np.load(tmp_path / "l.npy"), labels)
    assert np.array_equal(table["channel_labels_min"], table["id"])
    # x became _channel_x, as channel_x is the file's own.
    assert np.allclose(1.5 * table["_channel_x_max"], table["channel_x_max"])
    assert np.allclose(table["channel_y_min"], 2 * np.minimum(table["y_start"], table["y_end"]))


def test_machine_layer_files_are_read_in_the_order_of_their_heights(tmp_path):
    # Aconity's .pcd: integer x, y in scanner bits and two pyrometer
    # channels, blank-separated, no header; files named by their height.
    heights = ["1.2", "0.3", "0.12"]
    layers = {}
    for k, height in enumerate(heights):
        x, y, _ = meander(5 + k, 30, 3)
        data = np.column_stack([np.round(x * 1000), np.round(y * 1000), np.full((len(x), 2), k)])
        np.savetxt(tmp_path / f"{height}.pcd", data, fmt="%d")
        layers[height] = data
    (tmp_path / "bad.pcd").write_text("1 2 3\n4 five 6\n")
    found, problems = _files.find_layer_files([tmp_path])
    assert [p.name for p in found] == ["0.12.pcd", "0.3.pcd", "1.2.pcd", "bad.pcd"] and not problems
    for height, data in layers.items():
        layer = _files.read_layer(tmp_path / f"{height}.pcd")
        assert np.array_equal(layer.x, data[:, 0]) and np.array_equal(layer.y, data[:, 1])
        assert list(layer.channels) == ["ch3", "ch4"]
        swapped = _files.read_layer(tmp_path / f"{height}.pcd", ("2", "1"))
        assert np.array_equal(swapped.x, data[:, 1]) and list(swapped.channels) == ["ch3", "ch4"]
    result = run("annotate", tmp_path, "--no-progress")
    assert result.returncode == 1 and "bad.pcd: not rows of numbers" in result.stderr
    assert "row 1, column 2" in result.stderr
    for height, data in layers.items():
        assert np.array_equal(np.load(tmp_path / f"{height}.labels.npy"),
                              rasterloom_layers.annotate_layer(data[:, 0], data[:, 1]))
    with pytest.raises(_files.LayerFileError, match="give their numbers"):
        _files.read_layer(tmp_path / "0.3.pcd", ("x", "y"))
    named = _files.read_layer(tmp_path / "0.3.pcd", channel_names=("pyro1",))
    assert list(named.channels) == ["pyro1", "ch4"]
    with pytest.raises(_files.LayerFileError, match="gives 3 names for the 2 other columns"):
        _files.read_layer(tmp_path / "0.3.pcd", channel_names=("a", "b", "c"))
    assert run("annotate", tmp_path / "0.3.pcd", "--overwrite", "--channel-names",
               "pyro1,pyro2").returncode == 0
    assert "pyro2_mean" in read_csv_table(tmp_path / "0.3.scanlines.csv")[0]
    # Every file named by its height: the folder is a build, its layers in
    # the order of the heights, the bad one failed with its reason.
    build = tmp_path / "build_7"
    build.mkdir()
    for height in heights:
        (tmp_path / f"{height}.pcd").rename(build / f"{height}.pcd")
    (tmp_path / "bad.pcd").rename(build / "0.5.pcd")
    assert _files.find_layer_files([build]) == ([build], [])
    result = run("annotate", build, "--no-progress", "--channel-names", "pyro1")
    assert result.returncode == 1 and "0.5" in result.stderr and "not rows of numbers" in result.stderr
    with (tmp_path / "build_7.layers.csv").open(newline="") as f:
        summary = list(csv.DictReader(f))
    assert [float(r["layer"]) for r in summary] == [0.12, 0.3, 0.5, 1.2]
    assert [bool(r["error"]) for r in summary] == [False, False, True, False]
    labels = np.load(tmp_path / "build_7.labels.npy")
    ordered = [layers[h] for h in ("0.12", "0.3", "1.2")]
    assert np.array_equal(labels, np.concatenate(
        [rasterloom_layers.annotate_layer(d[:, 0], d[:, 1]) for d in ordered]))
    names, table = read_csv_table(tmp_path / "build_7.scanlines.csv")
    column = dict(zip(names, table.T))
    assert "pyro1_mean" in column and names[0] == "layer"
    assert np.array_equal(labels[column["first"].astype(int)], column["id"])
    assert sorted(set(column["layer"])) == [0.12, 0.3, 1.2]


def test_off_markers_are_recognised_or_named_and_no_line_runs_across_them(tmp_path):
    import layer_plans

    # A scanner card's log: positions in bits while the laser is on, the
    # marker -524288 in both while it is off.
    layer = layer_plans.island_layer(67.0, size=3.0, parts=layer_plans.small_parts(1, 2),
                                     recording=layer_plans.Recording(noise=0.002, seed=2))
    on = layer.laser
    x, y = np.round(layer.x * 1e4), np.round(layer.y * 1e4)
    expected = rasterloom_layers.annotate_layer(np.where(on, x, np.nan), np.where(on, y, np.nan))
    assert layer_plans.own_and_mark(layer, expected, 10) == (1.0, 1.0)
    marked = {"card": -524288.0, "named": 7.5e5}
    for stem, value in marked.items():
        write_csv(tmp_path / f"{stem}.csv", ["x", "y"], [np.where(on, x, value), np.where(on, y, value)])
    state = on.astype(float)
    write_csv(tmp_path / "lit.csv", ["x", "y", "laser"], [np.where(on, x, -524288.0),
                                                         np.where(on, y, -524288.0), state])
    state[np.flatnonzero(~on)[5]] = 1.0
    write_csv(tmp_path / "contradicted.csv", ["x", "y", "laser"],
              [np.where(on, x, -524288.0), np.where(on, y, -524288.0), state])
    write_csv(tmp_path / "plain.csv", ["x", "y"], [x, y])

    result = run("annotate", *(tmp_path / f"{s}.csv" for s in ("card", "lit", "contradicted", "plain")))
    assert result.returncode == 1
    assert f"card.csv: positions at -524288 recognised as the laser off: {np.count_nonzero(~on):,}" \
        in result.stderr
    row = np.flatnonzero(~on)[5] + 1
    assert f"contradicted.csv: row {row} (counted from 1) holds the off-marker -524288" in result.stderr
    assert "plain.csv" not in result.stderr   # no marker in a log without one
    for stem in ("card", "lit"):
        assert np.array_equal(np.load(tmp_path / f"{stem}.labels.npy"), expected), stem
    assert np.array_equal(np.load(tmp_path / "plain.labels.npy"),
                          rasterloom_layers.annotate_layer(x, y))
    # A marker of the log's own, named; recognition turned off.
    assert run("annotate", tmp_path / "named.csv", "--off-value", "750000").returncode == 0
    assert np.array_equal(np.load(tmp_path / "named.labels.npy"), expected)
    assert run("annotate", tmp_path / "card.csv", "--no-off-value", "--overwrite").returncode == 0
    raw = rasterloom_layers.annotate_layer(np.where(on, x, -524288.0), np.where(on, y, -524288.0))
    assert np.array_equal(np.load(tmp_path / "card.labels.npy"), raw)
    assert run("annotate", tmp_path / "card.csv", "--off-value", "x").returncode == 2
    # Found alike in either float type, in integers and beside a position
    # without a value (the one read of both arrays and NumPy's reductions).
    cx, cy = np.where(on, x, -524288.0), np.where(on, y, -524288.0)
    holed = cx.copy()
    holed[np.flatnonzero(on)[3]] = np.nan
    for ax, ay in ((cx, cy), (cx.astype(np.float32), cy.astype(np.float32)),
                   (cx.astype(np.int64), cy.astype(np.int64)), (holed, cy), (cx[::2], cy[::2])):
        assert _command.off_marker(ax, ay) == -524288.0, (ax.dtype, ax.strides)
        assert _command.off_marker(np.where(on, x, 0.0).astype(ax.dtype), y.astype(ax.dtype)) is None


def test_a_rate_or_a_time_column_gives_each_line_its_times_and_speed(tmp_path):
    import layer_plans

    rate = 1e5
    recording = layer_plans.Recording(seed=4, wait=0.002)
    layer = layer_plans.meander_layer(67.0, parts=layer_plans.long_plate(6.0, 1.5),
                                      recording=recording)
    t = np.arange(len(layer)) / rate
    write_csv(tmp_path / "timed.csv", ["x", "y", "TIME"], [layer.x, layer.y, t])
    write_csv(tmp_path / "rated.csv", ["x", "y"], [layer.x, layer.y])
    backwards = t.copy()
    backwards[40] = backwards[38]
    write_csv(tmp_path / "backwards.csv", ["x", "y", "t"], [layer.x, layer.y, backwards])
    result = run("annotate", tmp_path / "timed.csv", tmp_path / "backwards.csv")
    assert result.returncode == 1
    assert ("backwards.csv: its time column 't': t goes backwards at row 41 (counted from 1)"
            in result.stderr)
    assert run("annotate", tmp_path / "rated.csv", "--rate", "100000").returncode == 0
    labels = np.load(tmp_path / "timed.labels.npy")
    assert np.array_equal(labels, rasterloom_layers.annotate_layer(layer.x, layer.y))
    header, rows = read_csv_table(tmp_path / "timed.scanlines.csv")
    np.testing.assert_allclose(rows, read_csv_table(tmp_path / "rated.scanlines.csv")[1],
                               rtol=1e-12, equal_nan=True)
    table = dict(zip(header, rows.T))
    assert "TIME_mean" not in table   # the time column is no channel
    # Each vector's speed is the marking speed; the time before it is the
    # generated laser-off time between it and the vector before.
    vectors = [np.flatnonzero(layer.line == v) for v in range(layer.line.max() + 1)]
    long = table["points"] >= 50
    assert np.all(np.abs(table["speed"][long] / recording.mark_speed - 1.0) < 0.01)
    assert layer_plans.own_and_mark(layer, labels, 10) == (1.0, 1.0)
    off = np.array([t[vectors[v][0]] - t[vectors[v - 1][-1]] for v in range(1, len(vectors))])
    assert np.isnan(table["gap_before"][0])
    assert np.all(np.abs(table["gap_before"][1:] - off) <= 1.000001 / rate)


def test_scale_and_offset_turn_raw_units_into_the_tables_and_leave_the_labels(tmp_path):
    x, y, _ = meander(6, 40, 4)
    raw_x, raw_y = np.round(x * 8000), np.round(y * 8000)   # bits, 8000 to the mm
    write_csv(tmp_path / "raw.csv", ["x", "y"], [raw_x, raw_y])
    assert run("annotate", tmp_path / "raw.csv").returncode == 0
    labels = np.load(tmp_path / "raw.labels.npy")
    header, plain = read_csv_table(tmp_path / "raw.scanlines.csv")
    assert run("annotate", tmp_path / "raw.csv", "--overwrite", "--scale", "0.000125,-0.000125",
               "--offset", "10").returncode == 0
    assert np.array_equal(np.load(tmp_path / "raw.labels.npy"), labels)
    scaled_header, scaled = read_csv_table(tmp_path / "raw.scanlines.csv")
    table = dict(zip(scaled_header, scaled.T))
    before = dict(zip(header, plain.T))
    # The columns in mm say so; the others keep their names.
    assert [n for n in scaled_header if n not in header] == [
        "x_start_mm", "y_start_mm", "x_end_mm", "y_end_mm", "length_mm"]
    np.testing.assert_allclose(table["x_start_mm"], before["x_start"] / 8000 + 10)
    np.testing.assert_allclose(table["y_end_mm"], -before["y_end"] / 8000 + 10)
    np.testing.assert_allclose(table["length_mm"], before["length"] / 8000)
    np.testing.assert_allclose(table["angle_deg"], (360.0 - before["angle_deg"]) % 360.0)
    for bad in ("0", "1,2,3", "a"):
        assert run("annotate", tmp_path / "raw.csv", "--scale", bad).returncode == 2
