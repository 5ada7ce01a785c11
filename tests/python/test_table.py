"""rasterloom_layers.scanline_table: one record per scan line id, checked
against a plain loop over the ids."""
import math

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import rasterloom
from rasterloom_layers import _native, scanline_table

from conftest import meander

BASE = ["id", "first", "last", "points", "x_start", "y_start", "x_end", "y_end", "length",
        "angle_deg"]


def direct_table(x, y, labels, channels, t=None):
    """The table, one id at a time, as its fields are defined."""
    x, y = list(map(float, x)), list(map(float, y))
    rows = []
    end_before = math.nan
    for scanline_id in sorted({int(v) for v in labels if v >= 0}):
        own = [k for k in range(len(labels)) if labels[k] == scanline_id]
        dx, dy = x[own[-1]] - x[own[0]], y[own[-1]] - y[own[0]]
        row = {"id": scanline_id, "first": own[0], "last": own[-1], "points": len(own),
               "x_start": x[own[0]], "y_start": y[own[0]],
               "x_end": x[own[-1]], "y_end": y[own[-1]],
               "length": math.hypot(dx, dy),
               "angle_deg": math.nan if dx == 0 and dy == 0 else
               math.degrees(math.atan2(dy, dx)) % 360.0}
        if t is not None:
            start, end = float(t[own[0]]), float(t[own[-1]])
            row.update(t_start=start, t_end=end, duration=end - start,
                       speed=row["length"] / (end - start) if end > start else math.nan,
                       gap_before=start - end_before)
            end_before = end
        for name, values in channels.items():
            kept = [float(values[k]) for k in own if math.isfinite(values[k])]
            row[f"{name}_mean"] = sum(kept) / len(kept) if kept else math.nan
            row[f"{name}_min"] = min(kept) if kept else math.nan
            row[f"{name}_max"] = max(kept) if kept else math.nan
        rows.append(row)
    return rows


def assert_table_is(table, rows):
    assert len(table) == len(rows)
    for name in table.dtype.names:
        got = table[name].astype(np.float64)
        expected = np.array([row[name] for row in rows], dtype=np.float64)
        assert np.array_equal(np.isnan(got), np.isnan(expected)), name
        if name == "angle_deg":
            assert np.all((got[np.isfinite(got)] >= 0) & (got[np.isfinite(got)] < 360))
            # 359.99... and 0 are the same direction.
            got = np.where(np.isfinite(got), (got - expected + 180.0) % 360.0 - 180.0, got)
            expected = np.where(np.isfinite(expected), 0.0, expected)
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-9, equal_nan=True,
                                   err_msg=name)


coordinate = st.one_of(st.floats(-1e3, 1e3), st.sampled_from([math.nan, math.inf]))
point = st.tuples(coordinate, coordinate, st.sampled_from([-1, 0, 1, 2, 5, 70_000, 2**31 - 1]),
                  st.one_of(st.floats(-10, 10), st.just(math.nan)))


@settings(max_examples=150, deadline=None)
@given(st.lists(point, max_size=60), st.sampled_from([np.float64, np.float32]))
# A direction a hair below 0 degrees, which rounds to 360 when wrapped.
@example([(0.0, 0.0, 1, 0.0), (1.0, -1e-300, 1, 0.0)], np.float64)
def test_table_matches_the_direct_computation(points, dtype):
    x = np.array([p[0] for p in points], dtype=dtype)
    y = np.array([p[1] for p in points], dtype=dtype)
    labels = np.array([p[2] for p in points], dtype=np.int32)
    signal = np.array([p[3] for p in points], dtype=np.float32)
    # As drawn, and sorted: every id one run of the path in increasing
    # order, as the numberings give them, which is tabulated from the runs.
    for ids in (labels, np.sort(labels)):
        table = scanline_table(x, y, ids, melt_pool=signal, index=np.arange(len(points)))
        assert table.dtype.names == tuple(BASE) + tuple(
            f"{c}_{s}" for c in ("melt_pool", "index") for s in ("mean", "min", "max"))
        assert table["id"].dtype == np.int32
        assert_table_is(table, direct_table(x.astype(np.float64), y.astype(np.float64), ids,
                                            {"melt_pool": signal, "index": np.arange(len(points))}))


def test_table_of_a_numbered_meander():
    x, y, _ = meander(12, 30, 3)
    labels = rasterloom.annotate_scanlines(x, y)
    table = scanline_table(x, y, labels, speed=np.hypot(np.gradient(x), np.gradient(y)))
    assert_table_is(table, direct_table(x, y, labels,
                                        {"speed": np.hypot(np.gradient(x), np.gradient(y))}))
    # Times of the points, as a column or a sample rate; channels named as
    # the arguments go by keywords of their own only through the command.
    t = np.cumsum(np.random.default_rng(2).uniform(1e-5, 3e-5, len(x)))
    for timed, times in [({"t": t}, t), ({"rate": 2e4}, np.arange(len(x)) / 2e4)]:
        table = scanline_table(x, y, labels, **timed)
        assert table.dtype.names == tuple(BASE) + ("t_start", "t_end", "duration", "speed",
                                                   "gap_before")
        assert_table_is(table, direct_table(x, y, labels, {}, times))
    # Every id is one stretch of the path, and the stretches follow each other.
    assert np.array_equal(table["points"], table["last"] - table["first"] + 1)
    assert np.array_equal(table["first"][1:], table["last"][:-1] + 1)


def test_table_refuses_wrong_arrays_and_never_writes_them():
    x = np.arange(4.0)
    labels = np.array([1, 1, 2, -1], dtype=np.int32)
    for args, kwargs in [((x.reshape(2, 2), x, labels), {}), ((x, x, labels.astype(float)), {}),
                         ((x, np.array(["a"] * 4), labels), {}), ((x, x, labels), {"c": "text"}),
                         ((x, x, np.ones(4, bool)), {})]:
        with pytest.raises(TypeError):
            scanline_table(*args, **kwargs)
    for args, kwargs in [((x, x[:3], labels), {}), ((x, x, labels[:3]), {}),
                         ((x, x, labels), {"c": x[:2]}),
                         ((x, x, np.array([1, 2**40, 1, 1])), {}),
                         ((x, x, np.array([1, 1, 2**40, -1])), {}),
                         ((x, x, np.array([1, 1, 2**63 + 5, 2**63 + 5], dtype=np.uint64)), {})]:
        with pytest.raises(ValueError):
            scanline_table(*args, **kwargs)
    for kwargs, message in [({"t": [0.0, 1.0, 0.5, 2.0]}, "t goes backwards at point 2: 0.5 after 1.0"),
                            ({"t": [0.0, np.nan, 1.0, 2.0]}, "t holds nan at point 1"),
                            ({"t": x[:3]}, "t has 3 values"), ({"rate": 0.0}, "rate must be"),
                            ({"rate": 1.0, "t": x}, "not both")]:
        with pytest.raises(ValueError, match=message):
            scanline_table(x, x, labels, **kwargs)
    frozen = [x.copy(), x[::-1].copy(), labels.copy(), x.copy()]
    for array in frozen:
        array.flags.writeable = False
    table = scanline_table(frozen[0], frozen[1], frozen[2], c=frozen[3])
    assert list(table["id"]) == [1, 2]
    empty = scanline_table(x, x, np.full(4, -1))
    assert empty.dtype.names == tuple(BASE) and len(empty) == 0


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.floats(width=64), st.floats(width=32),
                          st.integers(-2**63, 2**63 - 1)), min_size=1, max_size=40))
def test_table_text_reads_back_exactly_as_pyarrow_writes_it(rows):
    """Numbers of a table's CSV rows in their shortest exact form: each reads
    back as the same value (nan as nan), and the rows are pyarrow's own."""
    doubles, singles, whole = (np.array(c, dtype=t) for c, t in
                               zip(zip(*rows), (np.float64, np.float32, np.int64)))
    text = _native.csv_rows((doubles, singles, whole), "dfq", b"7").decode()
    cells = [line.split(",") for line in text.splitlines()]
    assert text.endswith("\n") and [c[0] for c in cells] == ["7"] * len(rows)
    for column, values, kind in ((1, doubles, np.float64), (2, singles, np.float32)):
        back = np.array([c[column] for c in cells], dtype=kind)
        assert np.array_equal(back, values, equal_nan=True)
        assert np.array_equal(np.signbit(back[values == 0]), np.signbit(values[values == 0]))
        # The fewest digits: one digit less reads back as another value.
        for cell, value in zip((c[column] for c in cells), values):
            digits = len(cell.lstrip("-").split("e")[0].replace(".", "").strip("0"))
            if np.isfinite(value) and digits > 1:
                assert kind(f"{value:.{digits - 2}e}") != value, cell
    assert [int(c[3]) for c in cells] == whole.tolist()
    pa = pytest.importorskip("pyarrow")
    pa_csv = pytest.importorskip("pyarrow.csv")
    out = pa.BufferOutputStream()
    pa_csv.write_csv(pa.table({"lead": ["7"] * len(rows), "d": doubles, "f": singles, "q": whole}),
                     out, pa_csv.WriteOptions(include_header=False, quoting_style="none"))
    assert out.getvalue().to_pybytes().decode() == text
