"""The public functions: one meander at any angle, a whole layer, and the
estimated direction of its lines. The arguments are checked here with the
public messages; then the compiled pipeline (`_native`) numbers the layer in
C++ without the interpreter lock, so that several Python threads can number
layers at once.
"""
from __future__ import annotations

import math
from collections.abc import Callable

import numpy as np
from numpy.typing import NDArray

from . import _native
from ._held import held_positions, hold_positions

Labels = NDArray[np.int32]

TYPE_MESSAGE = "x and y must both be 1D numpy arrays of float64 or float32 type"
TOO_FEW = "too few points to estimate the scan line angle"
_FLOAT_TYPES = (np.dtype(np.float64), np.dtype(np.float32))

Coordinates = NDArray[np.floating[np.typing.NBitBase]]


def check_pair(x: object, y: object) -> bool:
    """Whether a valid pair of coordinate arrays is float32 (else float64);
    TypeError and ValueError with rasterloom's own messages otherwise."""
    if not (isinstance(x, np.ndarray) and isinstance(y, np.ndarray)):
        raise TypeError(TYPE_MESSAGE)
    if x.ndim != 1 or y.ndim != 1 or x.dtype != y.dtype or x.dtype not in _FLOAT_TYPES:
        raise TypeError(TYPE_MESSAGE)
    if not x.dtype.isnative:
        raise TypeError(TYPE_MESSAGE)
    if x.shape[0] != y.shape[0]:
        raise ValueError(f"Input x and y length mismatch: {x.shape[0]} vs {y.shape[0]}")
    return bool(x.dtype == np.float32)


def check_angle(angle_deg: object) -> float:
    """A finite angle in degrees as a float; ValueError otherwise."""
    if isinstance(angle_deg, bool) or not isinstance(angle_deg, (int, float, np.integer,
                                                                  np.floating)):
        raise TypeError(f"angle_deg must be a number or None, not {type(angle_deg).__name__}")
    value = float(angle_deg)
    if not math.isfinite(value):
        raise ValueError(f"angle_deg must be finite, got {value}")
    return value


EXTENTS = ("marks", "turns")


def check_numbering(all_lines: object, extent: object) -> str:
    """The compiled pipeline's numbering for `all_lines` and `extent`;
    ValueError for an extent it does not know."""
    if extent not in EXTENTS:
        raise ValueError(f"extent must be 'marks' or 'turns', got {extent!r}")
    if not all_lines:
        return "module"
    return str(extent)


def check_laser(laser: object, n: int, numbering: str) -> NDArray[np.uint8] | None:
    """The laser state as one byte per point (1 where the laser is on): a
    bool array as it is, a numeric one (power) on where it is above 0;
    ValueError for a wrong length, a non-numeric array, NaN, or a numbering
    that does not read it."""
    if laser is None:
        return None
    if numbering != "marks":
        raise ValueError("laser is read only by the default numbering (all_lines=True, extent='marks')")
    state = np.asarray(laser)
    if state.ndim != 1 or state.shape[0] != n:
        raise ValueError(f"laser must be a 1D array of one value per point ({n}), "
                         f"got shape {state.shape}")
    if state.dtype == np.bool_:
        return np.ascontiguousarray(state).view(np.uint8)
    if not (np.issubdtype(state.dtype, np.integer) or np.issubdtype(state.dtype, np.floating)):
        raise ValueError(f"laser must be bool or numeric, not {state.dtype}")
    if np.issubdtype(state.dtype, np.floating):
        bad = np.flatnonzero(np.isnan(state))
        if bad.size:
            raise ValueError(f"laser holds NaN (first at point {int(bad[0])})")
    return (state > 0).view(np.uint8)


def _once_per_position(x: Coordinates, y: Coordinates, laser: NDArray[np.uint8] | None,
                       number: Callable[..., Labels]) -> Labels:
    """`number(x, y, laser)` with held positions numbered once, every
    sample of a held position taking its label."""
    holds = held_positions(x, y)
    if holds is None:
        return number(x, y, laser)
    held = number(hold_positions(x, holds), hold_positions(y, holds),
                  None if laser is None else laser[holds.first])
    return np.ascontiguousarray(held[np.cumsum(holds.first) - 1], dtype=np.int32)


def estimate_angle(x: Coordinates, y: Coordinates) -> float:
    """The direction of the scan lines of a meander, in degrees
    counter-clockwise from the +x axis, in [0, 180).

    Estimated from the directions of the path's straight steps, weighted by
    their length, and refined over whole scan lines; NaN and infinite points
    are ignored. Raises ValueError when the path has too few straight pieces
    to tell.
    """
    check_pair(x, y)
    return _native.estimate_angle(x, y)


def annotate_at_angle(x: Coordinates, y: Coordinates, angle_deg: float | None = None, *,
                      all_lines: bool = True, extent: str = "marks",
                      laser: NDArray[np.generic] | None = None) -> Labels:
    """Scan line ids of a meander whose lines run at any angle.

    `x`, `y`: one-dimensional arrays of equal length, both float64 or both
    float32 (any stride); never written. `angle_deg`: the direction of the
    scan lines in degrees, counter-clockwise from the +x axis (90 means lines
    along y, as `rasterloom.annotate_scanlines` expects); None estimates it
    from the path (see `estimate_angle`).

    With `all_lines` (the default) every scan vector of that direction (one
    straight mark, whatever the order of the path) gets an id of its own, 1,
    2, ... along the path, over its own points: from its first to its last
    marked point, so that turn-arounds, jumps, run-ups, run-outs and waits
    get -1. `extent="turns"` numbers the lines of meanders instead, from just
    after the middle of the turn-around before a line to the middle of the
    one after it. See `annotate_layer` for both and for `laser`. Points on
    no scan line get -1.

    `all_lines=False` gives the module's own numbering at that angle: the
    path is turned so that its lines run along y, the points of every stretch
    that runs straight along a line get one shared x, noisy positions off
    the lines are smoothed, and `rasterloom.annotate_scanlines` numbers the
    result in the caller's element type (so the first two lines and usually
    the last one get -1).

    Returns int32 labels, one per input point; points with a NaN or infinite
    coordinate get -1 and are left out of everything else. Raises TypeError
    and ValueError as `rasterloom.annotate_scanlines` does for wrong arrays,
    ValueError for an angle that is not finite and for too few points to
    estimate the angle.
    """
    check_pair(x, y)
    angle = None if angle_deg is None else check_angle(angle_deg)
    numbering = check_numbering(all_lines, extent)
    state = check_laser(laser, x.shape[0], numbering)
    return _once_per_position(
        x, y, state, lambda px, py, on: _native.annotate_at_angle(px, py, angle, numbering, on))


def annotate_layer(x: Coordinates, y: Coordinates, *, all_lines: bool = True,
                   extent: str = "marks", laser: NDArray[np.generic] | None = None) -> Labels:
    """Scan line ids of a whole layer, whatever its scan strategy.

    The layer may be one meander at any angle, stripes, or islands whose
    hatch direction alternates, with contours and travel moves in between,
    recorded all along or only while the laser is on. The path's hatch
    directions are found, and in each the scan vectors: the straight
    stretches marked along a direction at an even pace, each found from its
    own points, whatever the order in which they are scanned (meanders,
    lines all run the same way, rows across several parts, single lines). A
    jump, a stop, a creeping wait or a gap in the log ends a vector, so the
    pieces of a line either side of a hole are two vectors. Where the path
    runs on at the same pace into another direction (a contour's edge that
    lies along a hatch direction) it is no scan vector.

    With `all_lines` (the default) every scan vector gets an id of its own:
    ids 1, 2, ... are unique within the layer, increase along the path, and
    each covers one contiguous stretch of the finite points. With
    `extent="marks"` (the default) that stretch is the vector's mark, from
    its first to its last marked point: turn-arounds, jumps, run-ups,
    run-outs and waits get -1 (standing samples at the very ends may fall
    either way). `extent="turns"` numbers the lines of meanders found by
    their opposite-sense neighbours, from just after the middle of the
    turn-around before a line to the middle of the one after it (from one
    line to the next where nothing lies between them). Contours, travel
    moves between regions and parts, NaN and infinite points are -1.

    A NaN or infinite position is no position. With `extent="marks"` it also
    cuts the path: no vector runs across it. A log that holds every position
    over several samples (sampled faster than the scanner updates it: runs
    of equal positions, or of positions that differ by noise, recurring every
    2 to 24 samples) is numbered once per position, at the mean of its
    samples, every sample taking its position's label. A log that writes a marker
    value while the laser is off (a scanner card's -524288) is numbered by
    turning the marker into NaN before the call, as the `rasterloom`
    command does by itself.

    `laser`: the laser's state where the log has it, one value per point:
    bool, or numeric (power; on where above 0), read with `extent="marks"`.
    Vectors are then the straight parts of the laser-on stretches (a
    skywriting run-out at marking speed, which the positions alone cannot
    tell from the mark, stays out). A wrong length, a non-numeric array or
    NaN raise ValueError.

    `all_lines=False` gives the module's own numbering region by region
    (consecutive lines of one direction are one region; each is numbered as
    `annotate_at_angle(..., all_lines=False)` numbers a meander, with the
    region's own fitted direction, and the ids of later regions are shifted
    up), so the first two lines of every region and usually its last one get
    -1.

    Arrays and errors as for `annotate_at_angle`; ValueError when the path
    has too few straight pieces to find a hatch direction.
    """
    check_pair(x, y)
    numbering = check_numbering(all_lines, extent)
    state = check_laser(laser, x.shape[0], numbering)
    return _once_per_position(x, y, state, lambda px, py, on: _native.annotate_layer(px, py, numbering, on))
