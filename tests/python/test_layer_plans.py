"""The layer generator of the examples (examples/layer_plans.py): the truth of
its layers is the plan, vector by vector, its scan strategies and recordings
do what they say, and its scores tell the numberings they are meant to tell
apart."""
import functools
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import layer_plans as lp  # noqa: E402

R = lp.Recording


def truth(layer):
    """The numbering that gives every vector its own id and nothing else."""
    return np.where(layer.line >= 0, layer.line + 1, -1).astype(np.int32)


def last_points(layer):
    """The index of every vector's last recorded marking point."""
    marking = np.flatnonzero(layer.line >= 0)
    last = np.full(layer.lines, -1)
    last[layer.line[marking]] = marking
    return last


def standing_after(layer):
    """For every vector, how many points right after its last marking point
    stand exactly at its planned end."""
    ends = layer.vectors[:, 2:]
    at_end = np.zeros(len(layer), bool)
    owner = np.maximum.accumulate(np.where(layer.line >= 0, np.arange(len(layer)), 0))
    vector = layer.line[owner]
    at_end = ((layer.line < 0) & (vector >= 0) & (layer.x == ends[vector, 0])
              & (layer.y == ends[vector, 1]))
    # The run of such points that begins right after the vector's last point.
    run_start = np.flatnonzero(at_end & ~np.concatenate([[False], at_end[:-1]]))
    run_end = np.flatnonzero(at_end & ~np.concatenate([at_end[1:], [False]])) + 1
    runs = np.zeros(layer.lines, np.int64)
    begins_after = np.isin(run_start - 1, last_points(layer))
    runs[layer.line[run_start[begins_after] - 1]] = (run_end - run_start)[begins_after]
    return runs


SMALL = [lp.disc_with_hole(0.0, 0.0, 3.0, 1.0)]
LAYERS = {
    "meander 67, noise": lambda: lp.meander_layer(67.0, noise=0.002, seed=7),
    "frame, meander 20": lambda: lp.meander_layer(20.0, parts=lp.SHAPES["frame"]()),
    "plate with hole, unidirectional, delays, micrometres": lambda: lp.meander_layer(
        0.0, parts=lp.SHAPES["plate with hole"](), unidirectional=True,
        recording=R(delay=5, unit=1000.0)),
    "hole lattice, stripes 40, unidirectional, skywriting": lambda: lp.stripe_layer(
        40.0, parts=lp.hole_lattice(), unidirectional=True, recording=R(skywriting=0.5)),
    "islands shuffled, waits creeping": lambda: lp.island_layer(
        67.0, size=2.0, parts=SMALL, shuffle=True, recording=R(wait=(2e-4, 5e-4), creep=0.02)),
    "bridge even": lambda: lp.bridge_layer(False, legs=3),
    "bridge odd, laser on only, noise": lambda: lp.bridge_layer(
        True, legs=3, recording=R(mark_speed=800.0, laser_on_only=True, noise=0.002, seed=2)),
}


@functools.lru_cache(maxsize=None)
def layer(name):
    return LAYERS[name]()


# ------------------------------------------------------------------ the truth

@pytest.mark.parametrize("name", list(LAYERS))
def test_every_vector_is_marked_from_its_planned_start_to_its_end(name):
    layer_ = layer(name)
    rec = layer_.recording
    x, y, line = layer_.x, layer_.y, layer_.line
    assert layer_.vectors.shape == (layer_.lines, 4) and layer_.lines > 0
    # Numbered in the order they are marked, each in one stretch of points.
    marking = np.flatnonzero(line >= 0)
    assert set(np.diff(line[marking]).tolist()) <= {0, 1} and line[marking[0]] == 0
    # On the planned segment, from its start to its end.
    v = layer_.vectors[line[marking]]
    along = np.column_stack([v[:, 2] - v[:, 0], v[:, 3] - v[:, 1]])
    length = np.hypot(along[:, 0], along[:, 1])
    dx, dy = x[marking] - v[:, 0], y[marking] - v[:, 1]
    t = (dx * along[:, 0] + dy * along[:, 1]) / length
    off = np.abs(dx * along[:, 1] - dy * along[:, 0]) / length
    slack = (6 * rec.noise + 1e-9) * rec.unit
    assert np.all(off <= slack) and np.all((t >= -slack) & (t <= length + slack))
    step = (rec.mark_speed / rec.rate_hz) * rec.unit + slack
    firsts = np.concatenate([[0], np.flatnonzero(np.diff(line[marking])) + 1])
    lasts = np.concatenate([firsts[1:] - 1, [len(marking) - 1]])
    assert np.all(t[firsts] <= step) and np.all(t[lasts] >= length[lasts] - step)
    if rec.noise == 0:
        same = np.diff(line[marking]) == 0
        assert np.all(np.diff(t)[same] > 0)
    # The laser is on for the vectors and the contours, and nowhere else.
    assert np.array_equal(layer_.laser, (line >= 0) | layer_.contour)
    if not rec.laser_on_only:
        assert not np.all(layer_.laser)
    # The numbering the truth gives scores in full.
    assert lp.own_and_mark(layer_, truth(layer_)) == (1.0, 1.0)
    assert lp.own_id_share(layer_, truth(layer_)) == 1.0


def test_existing_layers_keep_their_points():
    # Length, sums and sums weighted by the position in the recording of x
    # and of y, as the layers were before each vector had its own number.
    before = {
        "meander": (155448, 871100.9964201048, -80161.16377779152, 713720.7803629452,
                    -83886.89539620416),
        "frame": (155480, 504842.01546517585, 713885.8711125486, 436419.0733745682,
                  554886.8817367257),
        "stripes": (313519, 1800132.6908634743, -171500.0553380749, 1433448.8154875415,
                    -59228.25373643594),
        "islands": (150687, 833823.1306857911, -76774.4826605242, 648398.8920156085,
                    -17223.27574307055),
        "lattice": (97555, -345100.4803587049, 551071.5556683689, 75297054.61693329,
                    -181919.8378182901),
    }
    layers = {
        "meander": lp.meander_layer(67.0, noise=0.002, seed=7),
        "frame": lp.meander_layer(30.0, frame=True),
        "stripes": lp.stripe_layer(67.0, recording=R(delay=20, skywriting=1.0, noise=0.005,
                                                     seed=4)),
        "islands": lp.island_layer(67.0, size=3.0, recording=R(laser_on_only=True, noise=0.005,
                                                               seed=5)),
        "lattice": lp.island_layer(0.0, size=3.0, parts=lp.hole_lattice(),
                                   recording=R(contours_first=True, unit=1000.0)),
    }
    for name, layer_ in layers.items():
        w = np.arange(len(layer_)) / len(layer_)
        n, *sums = before[name]
        assert len(layer_) == n, name
        scale = 1e-9 * n * max(np.abs(layer_.x).max(), np.abs(layer_.y).max())
        got = [layer_.x.sum(), layer_.y.sum(), np.dot(layer_.x, w), np.dot(layer_.y, w)]
        assert np.allclose(got, sums, rtol=0, atol=scale), name


# ----------------------------------------------------------------- the scores

def test_scores_tell_joined_stretched_and_cut_vectors_apart():
    # A frame hatched across its window: most lines are two vectors. Slow
    # jumps, so that a turn-around is many samples; delays and short waits
    # stand at the vector ends.
    layer_ = lp.meander_layer(0.0, parts=[lp.frame_part()],
                              recording=R(jump_speed=1000.0, delay=7, wait=1e-4))
    labels = truth(layer_)
    marking = layer_.line >= 0
    # Joined across the window: both pieces lose their own id.
    v = layer_.vectors
    direction = v[:, 2:] - v[:, :2]
    gap = v[1:, :2] - v[:-1, 2:]
    onward = np.einsum("ij,ij->i", gap, direction[:-1]) > 0
    collinear = np.abs(gap[:, 0] * direction[:-1, 1] - gap[:, 1] * direction[:-1, 0]) < 1e-9
    joined = np.flatnonzero(onward & collinear)
    assert 0 < len(joined) < layer_.lines / 2
    together = labels.copy()
    together[np.isin(layer_.line, joined + 1)] -= 1
    assert lp.own_id_share(layer_, together) == pytest.approx(1 - 2 * len(joined) / layer_.lines)
    # Given the standing points at their ends: still exact.
    standing = standing_after(layer_)
    assert np.all(standing >= 10)
    owner = np.maximum.accumulate(np.where(marking, np.arange(len(layer_)), 0))
    follows = ~marking & ~layer_.contour & (layer_.line[owner] >= 0) & (np.arange(len(layer_)) > 0)
    ends = v[layer_.line[owner], 2:]
    at_end = follows & (layer_.x == ends[:, 0]) & (layer_.y == ends[:, 1])
    held = np.where(at_end, labels[owner], labels)
    assert lp.own_and_mark(layer_, held) == (1.0, 1.0)
    # Given everything up to the next mark (the turn-around or the jump):
    # still their own ids, but not only their marks.
    stretched = np.where(follows, labels[owner], labels)
    own, mark = lp.own_and_mark(layer_, stretched)
    assert own == 1.0 and mark < 0.05
    # Without the first 5 % of their marks: the long vectors lose theirs.
    rank = np.arange(len(layer_)) - np.maximum.accumulate(
        np.where(marking & (np.diff(layer_.line, prepend=-1) != 0), np.arange(len(layer_)), 0))
    counts = np.bincount(layer_.line[marking])
    cut = np.where(marking & (rank < 0.05 * counts[np.maximum(layer_.line, 0)]), -1, labels)
    own, mark = lp.own_and_mark(layer_, cut)
    assert own == 1.0 and mark == pytest.approx(np.mean(0.05 * counts < 5))


def test_noise_widens_the_ends_by_its_spread():
    noisy = lp.meander_layer(0.0, parts=[lp.plate_with_hole()],
                             recording=R(delay=10, noise=0.003, seed=4, unit=1000.0))
    labels = truth(noisy)
    marking = noisy.line >= 0
    owner = np.maximum.accumulate(np.where(marking, np.arange(len(noisy)), 0))
    after = ~marking & ~noisy.contour & (noisy.line[owner] >= 0)
    # The delays at the line ends, noise and all, are within the ends.
    ends = noisy.vectors[noisy.line[owner], 2:]
    near = np.hypot(noisy.x - ends[:, 0], noisy.y - ends[:, 1]) < 0.03 * 1000.0
    assert lp.mark_share(noisy, np.where(after & near, labels[owner], labels)) == 1.0


# -------------------------------------------------------- strategies, records

@pytest.mark.parametrize("make", [
    lambda **k: lp.meander_layer(67.0, parts=lp.hole_lattice(), **k),
    lambda **k: lp.stripe_layer(67.0, width=3.0, parts=SMALL, **k),
    lambda **k: lp.island_layer(30.0, size=2.0, parts=SMALL, **k),
], ids=["meander", "stripes", "islands"])
def test_unidirectional_marks_every_vector_of_a_region_in_one_sense(make):
    one_way, meander = make(unidirectional=True), make()

    def senses(layer_):
        v = layer_.vectors
        sense = np.arctan2(v[:, 3] - v[:, 1], v[:, 2] - v[:, 0])
        region = layer_.region[np.flatnonzero(layer_.line >= 0)[
            np.searchsorted(layer_.line[layer_.line >= 0], np.arange(layer_.lines))]]
        return sense, region

    sense, region = senses(one_way)
    for r in np.unique(region):
        assert np.ptp(sense[region == r]) < 1e-9
    # A meander turns back; the same pieces, only marked one way.
    sense, region = senses(meander)
    assert np.ptp(sense[region == 0]) > 3.0
    canonical = [np.sort(np.sort(layer_.vectors.reshape(-1, 2, 2).round(9), axis=1)
                         .reshape(-1, 4), axis=0) for layer_ in (one_way, meander)]
    assert np.array_equal(*canonical)


def test_shuffled_islands_are_the_same_islands_in_another_order():
    rows = lp.island_layer(67.0, size=3.0, seed=5)
    shuffled = lp.island_layer(67.0, size=3.0, seed=5, shuffle=True)
    assert np.array_equal(shuffled.x, lp.island_layer(67.0, size=3.0, seed=5, shuffle=True).x)
    assert not np.array_equal(shuffled.x, lp.island_layer(67.0, size=3.0, seed=6,
                                                          shuffle=True).x)

    def islands(layer_):
        """Every region's vectors, in the order the regions are marked."""
        on = layer_.line >= 0
        region = np.zeros(layer_.lines, np.int64)
        region[layer_.line[on]] = layer_.region[on]
        return [layer_.vectors[region == r].tobytes() for r in range(region.max() + 1)]

    assert sorted(islands(rows)) == sorted(islands(shuffled))
    assert islands(rows) != islands(shuffled)
    assert sorted(rows.angles) == sorted(shuffled.angles)


def test_waits_stand_or_creep_after_every_vector_and_only_jumps_record_them():
    rate = lp.RATE_HZ
    plain = lp.meander_layer(67.0, parts=SMALL)
    standing = lp.meander_layer(67.0, parts=SMALL, recording=R(wait=1e-3))
    vectors = plain.lines
    assert abs(len(standing) - len(plain) - vectors * 1e-3 * rate) <= 1
    runs = standing_after(standing)
    assert np.all((runs >= 99) & (runs <= 101)), runs
    # A log of laser-on samples only keeps the delays, not the waits.
    # (Whole sampling periods: the samples fall where they fell without, but
    # for the rounding of the times summed up.)
    on_only = dict(laser_on_only=True, delay=4)
    without = lp.meander_layer(67.0, parts=SMALL, recording=R(**on_only))
    waiting = lp.meander_layer(67.0, parts=SMALL, recording=R(wait=1e-3, **on_only))
    assert np.array_equal(without.line, waiting.line)
    assert np.allclose(without.x, waiting.x, rtol=0, atol=1e-9)
    assert np.allclose(without.y, waiting.y, rtol=0, atol=1e-9)
    # Drawn from a range: in it, and the same for the same seed.
    drawn = lp.meander_layer(67.0, parts=SMALL, recording=R(wait=(2e-3, 25e-3), seed=3))
    runs = standing_after(drawn)
    assert np.all((runs >= 199) & (runs <= 2501)) and np.ptp(runs) > 1000
    assert len(drawn) == len(lp.meander_layer(67.0, parts=SMALL,
                                              recording=R(wait=(2e-3, 25e-3), seed=3)))
    # Creeping: 0.02 mm on, steadily, towards where the scanner goes next.
    creeping = lp.meander_layer(67.0, parts=SMALL, recording=R(wait=1e-3, creep=0.02))
    last = last_points(creeping)
    wait = last[:, None] + np.arange(1, 100)
    end = creeping.vectors[:, None, 2:]
    drift = np.hypot(creeping.x[wait] - end[..., 0], creeping.y[wait] - end[..., 1])
    assert np.all(np.diff(drift, axis=1) > 0) and np.all(drift <= 0.02 + 1e-12)
    assert np.all(drift[:, -1] > 0.019)
    ahead = creeping.vectors[1:, :2]
    crept = np.column_stack([creeping.x[wait[:-1, -1]], creeping.y[wait[:-1, -1]]])
    assert np.all(np.hypot(*(ahead - crept).T) < np.hypot(*(ahead - end[:-1, 0]).T))
    assert not np.any(creeping.laser[wait])


def test_bridge_layers_along_and_across_the_legs():
    legs, width, length, gap = 5, 1.0, 5.0, 3.0
    even = lp.bridge_layer(False, legs=legs)
    rate = even.recording.rate_hz
    assert even.recording.mark_speed == 800.0
    v = even.vectors
    # Each leg on its own: lines along it, the whole length, a meander a leg.
    assert even.lines == legs * round(width / lp.HATCH) and int(even.region.max()) + 1 == legs
    assert np.all(v[:, 0] == v[:, 2]) and np.allclose(np.abs(v[:, 3] - v[:, 1]), length)
    assert np.all(np.diff(np.sign(v[:, 3] - v[:, 1])[:10]) != 0)
    runs = standing_after(even)
    expected = np.where(np.arange(even.lines) % 2, 21.3e-3, 6.7e-3) * rate
    assert np.all(np.abs(runs - expected) <= 1)
    # Across: row by row, a vector a leg, every row one way, the next back.
    odd = lp.bridge_layer(True, legs=legs)
    v = odd.vectors
    assert odd.lines == legs * round(length / lp.HATCH)
    assert np.all(v[:, 1] == v[:, 3]) and np.allclose(np.abs(v[:, 2] - v[:, 0]), width)
    rows = np.sign(v[:, 2] - v[:, 0]).reshape(-1, legs)
    assert np.all(rows == rows[:, :1]) and np.all(rows[1:, 0] == -rows[:-1, 0])
    centres = ((v[:, 0] + v[:, 2]) / 2).reshape(-1, legs)
    assert np.allclose(np.abs(np.diff(centres, axis=1)), width + gap)
    runs = standing_after(odd)
    assert np.all((runs >= 2e-3 * rate - 1) & (runs <= 23e-3 * rate + 1)) and np.ptp(runs) > 1000
    # The recording's own waits and speeds, where it has them.
    own = lp.bridge_layer(False, legs=2, recording=R(wait=1e-3))
    assert own.recording.mark_speed == lp.MARK_SPEED
    assert np.all(np.abs(standing_after(own) - 1e-3 * rate) <= 1)
    # The contours go round every leg.
    assert len(np.unique(np.round(even.x[even.contour]))) >= legs
