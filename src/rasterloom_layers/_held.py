"""Logs that hold their positions: sampled faster than the scanner updates
its position, they repeat each position over several samples, exactly or
with noise on every sample, whatever the ratio of the two rates (whole or
not).

Exact repeats are runs of equal positions. With noise, the holds show in the
lengths of the steps: a step between two holds is a move, a step inside one
is noise, so the step lengths carry a comb whose period r is the number of
samples per update. Its period comes from the recurrence and the spectrum of
the step lengths; where its teeth sit comes from folding the steps over one
period, segment by segment along the log, so that a ratio that drifts a
little is followed. A comb that the positions do not bear out (the samples
of a hold as far apart as the holds) is no hold.
"""
from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

Mask = NDArray[np.bool_]
Floats = NDArray[np.float64]

# Exact repeats: over WINDOWS stretches of STEPS steps spread over the layer,
# at least EXACT_SHARE of the runs of equal positions are two samples or
# longer (the waits at the ends of vectors make few long runs among the many
# single samples of marking).
WINDOWS = 8
STEPS = 1024
EXACT_SHARE = 0.4
MIN_RUNS = 64

# Noisy repeats, read over WINDOWS stretches of NOISY_STEPS steps: only where
# at least REVERSALS of the steps turn back on the step before: half or more
# of a held log's do (the noise inside its holds), few of a log without
# holds unless it mostly stands or its noise outgrows its steps (a fifth of
# the test suite's layers). The lengths of
# the steps are cut at CLIP times their median. Periods of MIN_PERIOD to MAX_PERIOD samples
# (a ratio below 2 holds most positions once). The candidates: the shortest
# lag that recurs at RECUR of the strongest, and the PEAKS highest peaks of
# the spectrum. A comb stands out when the sample-wide window round its
# teeth holds FOLD_CONTRAST times the length of the average one (of two
# candidates within SAME_CONTRAST, the shorter): a comb of 2 samples, 10 um
# steps and 2 um of noise reaches 1.5, layers without holds up to 1.37 (their
# delays at the ends of lines). The holds stand when the steps between them
# are CONTRAST times as long as the spread between the first and the last
# sample of a hold: 2.8 for that comb, at most 1.1 on every layer of the
# test suite without holds.
NOISY_STEPS = 1024
REVERSALS = 0.3
CLIP = 3.0
MIN_PERIOD = 2.0
MAX_PERIOD = 24.0
RECUR = 0.7
PEAKS = 1
SAME_CONTRAST = 1.05
FOLD_CONTRAST = 1.3
CONTRAST = 1.5
# The phase of the comb is read over segments of SEGMENT samples, each with
# its neighbours either side (a segment that only waits borrows theirs).
SEGMENT = 256
FOLLOW_STEPS = 1024 * SEGMENT
BINS = 20


class Holds(NamedTuple):
    """The holds of a log: whether each sample is the first of its hold,
    and whether the samples of every hold are equal."""

    first: Mask
    exact: bool


def held_positions(x: NDArray[np.floating], y: NDArray[np.floating]) -> Holds | None:
    """The holds of a log that holds its positions; None otherwise."""
    n = x.shape[0]
    if n < 2 * MIN_RUNS:
        return None
    exact = _exact_holds(x, y)
    if exact is not None:
        return Holds(exact, True)
    noisy = _noisy_holds(x, y)
    return None if noisy is None else Holds(noisy, False)


def hold_positions(values: NDArray[np.floating], holds: Holds) -> NDArray[np.floating]:
    """Each hold's position, in the values' own type: its value where the
    samples of every hold are equal, else the mean of its finite samples
    (NaN where it has none)."""
    starts = np.flatnonzero(holds.first)
    if holds.exact:
        return values[starts]
    finite = np.isfinite(values)
    counts = np.add.reduceat(finite.astype(np.int64), starts)
    # Summed in units of a power of two at least the largest value, so that
    # no sum overflows and the unit changes no digit.
    largest = float(np.max(np.abs(values[finite]))) if np.any(finite) else 0.0
    unit = math.ldexp(1.0, math.frexp(largest)[1]) if largest > 0 else 1.0
    sums = np.add.reduceat(np.where(finite, values, 0.0).astype(np.float64) / unit, starts)
    with np.errstate(invalid="ignore", divide="ignore"):
        means = sums / counts * unit
    return means.astype(values.dtype)


def _windows(n: int, steps: int) -> NDArray[np.intp]:
    """Index of the first sample of each step of WINDOWS stretches of `steps`
    steps spread over a log of n samples, one row per stretch."""
    steps = min(steps, n - 1)
    a = np.linspace(0, n - 1 - steps, WINDOWS).astype(np.intp)
    return a[:, None] + np.arange(steps)


def _exact_holds(x: NDArray[np.floating], y: NDArray[np.floating]) -> Mask | None:
    i = _windows(x.shape[0], STEPS)
    same = (x[i + 1] == x[i]) & (y[i + 1] == y[i])
    runs = int(np.count_nonzero(~same)) + WINDOWS
    longer = int(np.count_nonzero(same[:, 1:] & ~same[:, :-1])) + int(np.count_nonzero(same[:, 0]))
    if runs < MIN_RUNS or longer < EXACT_SHARE * runs:
        return None
    same = (x[1:] == x[:-1]) & (y[1:] == y[:-1])
    return np.concatenate([[True], ~same])


def _steps(x: NDArray[np.floating], y: NDArray[np.floating], start: NDArray[np.intp],
           steps: int) -> tuple[Floats, Floats]:
    """The `steps` steps (dx, dy) from each sample start[k] on, a row per
    start, as float64."""
    dx = np.empty((start.shape[0], steps))
    dy = np.empty((start.shape[0], steps))
    with np.errstate(over="ignore", invalid="ignore"):
        for k, a in enumerate(start):
            np.subtract(x[a + 1:a + steps + 1], x[a:a + steps], out=dx[k], casting="unsafe")
            np.subtract(y[a + 1:a + steps + 1], y[a:a + steps], out=dy[k], casting="unsafe")
    return dx, dy


def _step_lengths(dx: Floats, dy: Floats) -> Floats:
    """Lengths of steps, each row's in units of its median step and cut at
    CLIP of them (a jump is one step, not a comb); 0 where a position is not
    finite."""
    with np.errstate(over="ignore", invalid="ignore"):
        s = np.hypot(dx, dy)
    s[~np.isfinite(s)] = 0.0
    unit = np.median(s, axis=1, keepdims=True)
    unit = np.where(unit > 0, unit, np.maximum(s.max(axis=1, keepdims=True), np.finfo(float).tiny))
    return np.minimum(s / unit, CLIP)


def _comb(s: Floats, start: NDArray[np.intp], frequency: float) -> NDArray[np.complex128]:
    """The component at `frequency` (cycles per sample) of each row of step
    lengths, row k starting at sample start[k] of the log."""
    turn = -2j * np.pi * frequency
    z: NDArray[np.complex128] = np.exp(turn * start) * (s @ np.exp(turn * np.arange(s.shape[1])))
    return z


def _with_neighbours(v: Floats) -> Floats:
    """Each segment's value summed with those of the segments either side
    (along the first axis)."""
    out = v.copy()
    out[:-1] += v[1:]
    out[1:] += v[:-1]
    return out


def _folded(s: Floats, start: NDArray[np.intp], period: float) -> Floats:
    """Each row of step lengths folded over one period: the lengths summed in
    bins of 1/BINS of a sample by where the steps fall in the period (row k
    starts at step start[k] of the log)."""
    rows, m = s.shape
    bins = int(np.ceil(period * BINS))
    at = np.mod(start[:, None] + np.arange(m, dtype=np.float64), period) * BINS
    at = np.minimum(at.astype(np.intp), bins - 1) + (np.arange(rows) * bins)[:, None]
    folded: Floats = np.bincount(at.ravel(), weights=s.ravel(), minlength=rows * bins).astype(np.float64)
    return folded.reshape(rows, bins)


def _teeth(folded: Floats, period: float) -> tuple[Floats, Floats]:
    """Where the teeth of the comb sit in each folded row (in the middle of
    the sample-wide window that holds the most, round the period), and what
    that window holds."""
    rows, bins = folded.shape
    sums = np.cumsum(np.concatenate([np.zeros((rows, 1)), folded, folded[:, :BINS]], axis=1), axis=1)
    window = sums[:, BINS:BINS + bins] - sums[:, :bins]
    most = window.max(axis=1)
    best = window >= most[:, None] * (1.0 - 1e-12)
    turn = np.exp(2j * np.pi * np.arange(bins) / bins)
    middle = np.mod(np.angle(best @ turn) / (2.0 * np.pi) * bins, bins)
    return np.mod((middle + 0.5 * BINS) / BINS, period), most


def _segment_phases(s: Floats, start: int, period: float) -> Floats:
    """Where the comb of `period` has its teeth (the steps phase + j period,
    mod period) over each SEGMENT steps of a row of step lengths that starts
    at step `start` of the log, each segment read with its neighbours."""
    m = s.shape[0]
    segments = -(-m // SEGMENT)
    rows = np.zeros(segments * SEGMENT)
    rows[:m] = s
    folded = _folded(rows.reshape(segments, SEGMENT), start + np.arange(segments) * SEGMENT, period)
    return _teeth(_with_neighbours(folded), period)[0]


def _first_samples(s: Floats, start: int, period: float) -> Mask:
    """Whether each sample of a row of the log (the samples of the row of
    step lengths `s` and the one after the last step) begins a hold of
    `period` samples, the first always; the row starts at sample `start`."""
    phase = np.repeat(_segment_phases(s, start, period), SEGMENT)
    # Sample i begins a hold when step i - 1 ends one.
    phase = np.append(phase[0], phase[:s.shape[0]])
    i = np.arange(start, start + s.shape[0] + 1, dtype=np.float64)
    first = np.mod(i - 0.5 - phase, period) < 1.0
    first[0] = True
    return first


def _refined(s: Floats, start: NDArray[np.intp], frequency: float) -> float:
    """The frequency of a comb refined from the turn of its phase between
    the halves of every stretch."""
    half = s.shape[1] // 2
    early = _comb(s[:, :half], start, frequency)
    late = _comb(s[:, half:2 * half], start + half, frequency)
    turn = float(np.angle(np.sum(late * np.conj(early))))
    return float(frequency + turn / (2.0 * np.pi * half))


def _holds_stand(x: Floats, y: Floats, first: Mask, width: int) -> float:
    """How many times the steps between holds are as long as the spread of
    the holds of two samples and more (first to last sample), over rows of
    `width` samples laid end to end; 0 for too few holds."""
    starts = np.flatnonzero(first)
    lasts = np.append(starts[1:], x.shape[0]) - 1
    lasts = np.minimum(lasts, (starts // width + 1) * width - 1)
    held = lasts > starts
    if starts.shape[0] < MIN_RUNS or np.count_nonzero(held) < MIN_RUNS:
        return 0.0
    within = starts[1:] % width != 0
    with np.errstate(over="ignore", invalid="ignore"):
        spread = np.hypot(x[lasts[held]] - x[starts[held]], y[lasts[held]] - y[starts[held]])
        moves = np.hypot(x[starts[1:]] - x[lasts[:-1]], y[starts[1:]] - y[lasts[:-1]])[within]
    spread, moves = spread[np.isfinite(spread)], moves[np.isfinite(moves)]
    if spread.shape[0] < MIN_RUNS or moves.shape[0] < MIN_RUNS:
        return 0.0
    # Jumps and moves across holes cut to the common steps.
    cap = np.quantile(np.concatenate([spread, moves]), 0.9)
    if not cap > 0.0:
        return 0.0
    inside = float(np.minimum(spread / cap, 1.0).mean())
    between = float(np.minimum(moves / cap, 1.0).mean())
    if not inside > 0.0:
        return np.inf if between > 0.0 else 0.0
    return between / inside


def _periods(s: Floats, start: NDArray[np.intp]) -> list[float]:
    """Periods the comb in rows of step lengths may have.

    A hold of a whole number r of samples ends every r steps: the lengths
    come back at every multiple of r, and the shortest lag at which they come
    back about as strongly as at any other gives r. A ratio that is not whole
    jitters the ends of the holds by a sample: its comb is strongest at its
    own frequency, so the highest peaks of the spectrum give it. Each is made
    precise from the spectrum near it."""
    rows, m = s.shape
    power = np.sum(np.abs(np.fft.rfft(s - s.mean(axis=1, keepdims=True), n=2 * m, axis=1)) ** 2, axis=0)
    f = np.fft.rfftfreq(2 * m)
    seen = []
    again = np.fft.irfft(power)[:int(MAX_PERIOD) + 2]
    lags = np.arange(int(np.ceil(MIN_PERIOD)), int(MAX_PERIOD) + 1)
    peak = lags[(again[lags] >= again[lags - 1]) & (again[lags] >= again[lags + 1]) & (again[lags] > 0)]
    if peak.shape[0]:
        lag = int(peak[np.argmax(again[peak] >= RECUR * again[peak].max())])
        near = np.flatnonzero((f >= 1.0 / (lag + 1)) & (f <= 1.0 / max(lag - 1, 1.5)))
        seen.append(int(near[np.argmax(power[near])]))
    usable = np.flatnonzero(f >= 1.0 / MAX_PERIOD)
    padded = np.concatenate([[np.inf], power, [0.0]])
    top = usable[(padded[usable + 1] >= padded[usable]) & (padded[usable + 1] > padded[usable + 2])]
    seen += [int(k) for k in top[np.argsort(power[top])[::-1][:PEAKS]]]
    periods = []
    for k in dict.fromkeys(seen):
        if 0 < k < power.shape[0] - 1:
            a, b, c = np.log(power[k - 1:k + 2] + 1e-300)
            k_shift = 0.5 * (a - c) / (a - 2.0 * b + c) if a - 2.0 * b + c < 0 else 0.0
        else:
            k_shift = 0.0
        # Beyond half a cycle a sample, a frequency is its own mirror.
        frequency = min(_refined(s, start, (k + k_shift) / (2 * m)), 0.5)
        if frequency > 0 and MIN_PERIOD <= 1.0 / frequency <= MAX_PERIOD:
            periods.append(1.0 / frequency)
    return periods


def _noisy_holds(x: NDArray[np.floating], y: NDArray[np.floating]) -> Mask | None:
    n = x.shape[0]
    i = _windows(n, NOISY_STEPS)
    start = i[:, 0]
    dx, dy = _steps(x, y, start, i.shape[1])
    # Inside a hold the steps are noise, which turns back on itself about
    # every other step; a log whose path goes on straight far more often
    # than REVERSALS of its steps holds no positions.
    with np.errstate(over="ignore", invalid="ignore"):
        back = dx[:, 1:] * dx[:, :-1] + dy[:, 1:] * dy[:, :-1] < 0
    if np.count_nonzero(back) < REVERSALS * back.size:
        return None
    s = _step_lengths(dx, dy)
    # How many times the sample-wide window round the teeth holds the
    # length of the average one; the shorter period where two hold as much
    # (a comb of r is also one of 2r).
    best, period = FOLD_CONTRAST, 0.0
    for candidate in sorted(_periods(s, start)):
        folded = _folded(s, start, candidate)
        contrast = float(np.sum(_teeth(folded, candidate)[1]) * candidate / max(np.sum(folded), 1e-300))
        if contrast > best * SAME_CONTRAST:
            best, period = contrast, candidate
    if period == 0.0:
        return None
    wi = np.c_[i, i[:, -1:] + 1]
    first = np.concatenate([_first_samples(s[w], int(start[w]), period) for w in range(WINDOWS)])
    if _holds_stand(x[wi].ravel().astype(np.float64), y[wi].ravel().astype(np.float64),
                    first, wi.shape[1]) < CONTRAST:
        return None
    return _follow(x, y, period)


def _follow(x: NDArray[np.floating], y: NDArray[np.floating], period: float) -> Mask:
    """The first samples of the holds of `period` samples over the whole log,
    read in rows of FOLLOW_STEPS steps."""
    n = x.shape[0]
    rows = []
    for start in range(0, n - 1, FOLLOW_STEPS):
        steps = min(FOLLOW_STEPS, n - 1 - start)
        first = _first_samples(_step_lengths(*_steps(x, y, np.array([start]), steps))[0],
                               start, period)
        # A row's first sample is the last of the row before.
        rows.append(first if start == 0 else first[1:])
    return np.concatenate(rows)
