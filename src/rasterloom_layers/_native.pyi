"""The compiled layer pipeline of rasterloom_layers (private).

Called by rasterloom_layers._api once it has checked the arguments:
x and y one-dimensional arrays of equal length, both float64 or both
float32, any stride; `numbering` one of "marks", "turns", "module"; `laser`
None or a contiguous array of one byte per point, nonzero where the laser is on.
"""

from typing import Any

import numpy as np
from numpy.typing import NDArray

def annotate_layer(x: NDArray[np.floating[Any]], y: NDArray[np.floating[Any]],
                   numbering: str, laser: NDArray[np.uint8] | None, /) -> NDArray[np.int32]:
    """Scan line ids of a whole layer (see rasterloom_layers.annotate_layer)."""

def annotate_at_angle(x: NDArray[np.floating[Any]], y: NDArray[np.floating[Any]],
                      angle_deg: float | None, numbering: str, laser: NDArray[np.uint8] | None,
                      /) -> NDArray[np.int32]:
    """Scan line ids of one meander at an angle, or at the estimated one for None
    (see rasterloom_layers.annotate_at_angle)."""

def estimate_angle(x: NDArray[np.floating[Any]], y: NDArray[np.floating[Any]], /) -> float:
    """The direction of the scan lines in degrees in [0, 180) (see rasterloom_layers.estimate_angle)."""

def bounds(x: NDArray[np.floating[Any]], y: NDArray[np.floating[Any]], /
           ) -> tuple[int, float, float, float, float]:
    """The points where x and y are both finite, and their bounds: a tuple
    (count, least x, least y, greatest x, greatest y), from one read of the arrays."""

def phase_times() -> tuple[tuple[str, float], ...]:
    """The phases of this thread's last call into the pipeline: a tuple of (name, seconds)."""

def keep_released_pages(keep: bool, /) -> None:
    """Whether the pipeline's large buffers are kept, once released, for the next call
    of the same size (off by default; on in the command's worker processes)."""

def csv_rows(columns: tuple[NDArray[Any], ...], kinds: str, lead: bytes | None, /) -> bytes:
    """The rows of a table as CSV bytes: a tuple of contiguous columns, their kinds
    ('d' float64, 'f' float32, 'q' int64) and bytes to lead every row, or None."""
