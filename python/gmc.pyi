"""Type stubs of the module gmc: global (camera) motion between consecutive video frames."""
from typing import Callable, Iterable, Iterator, List, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Plane = npt.NDArray[np.uint8]
# A colour frame: the planes (y, u, v); u and v None for a luminance-only frame.
_ColourFrame = Tuple[_Plane, Optional[_Plane], Optional[_Plane]]
_Frame = Union[_Plane, _ColourFrame]
_Reason = Literal["first", "accepted", "rejected", "estimate", "wide-search", "held", "identity", "no-fit"]
_Format = Literal["400", "420", "422", "444"]

class PairResult:
    """The result of one frame pair (previous, current)."""

    @property
    def pair(self) -> int: ...
    @property
    def estimate(self) -> List[float]: ...
    @property
    def params(self) -> List[float]:
        """The same as estimate."""
    @property
    def applied(self) -> List[float]: ...
    @property
    def accepted(self) -> bool: ...
    @property
    def blocks(self) -> int: ...
    @property
    def mae(self) -> float: ...
    @property
    def mae_identity(self) -> float: ...
    @property
    def iterations(self) -> List[int]: ...
    @property
    def estimation_ms(self) -> float: ...
    @property
    def est_ms(self) -> float:
        """The same as estimation_ms."""
    @property
    def compensation_ms(self) -> float: ...
    @property
    def comp_ms(self) -> float:
        """The same as compensation_ms."""
    @property
    def reason(self) -> _Reason: ...
    @property
    def mask(self) -> _Plane: ...
    def matrix(self, estimate: bool = False) -> npt.NDArray[np.float64]:
        """The 2 x 3 matrix [[a1, a2, a0], [a4, a5, a3]] of cv2.warpAffine with WARP_INVERSE_MAP."""

class Estimator:
    def __init__(
        self,
        width: int,
        height: int,
        robust: bool = False,
        threads: int = 0,
        log: Optional[Callable[[str], object]] = None,
    ) -> None: ...
    def push(self, frame: _Plane) -> Optional[PairResult]: ...
    @property
    def mask(self) -> _Plane: ...
    @property
    def mask_blocks(self) -> _Plane: ...
    @property
    def compensated(self) -> Optional[_Plane]: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def frames_pushed(self) -> int: ...

def compensate(frame: _Frame, params: Iterable[float]) -> _Frame: ...

class VideoEstimation(Iterator[PairResult]):
    def __iter__(self) -> "VideoEstimation": ...
    def __next__(self) -> PairResult: ...
    @property
    def info(self) -> dict: ...

def estimate_video(
    path: str,
    robust: bool = False,
    start: int = 0,
    frames: int = 0,
    threads: int = 0,
    kind: str = "",
    raw: str = "",
) -> VideoEstimation: ...

class VideoReader(Iterator[_Frame]):
    def __iter__(self) -> "VideoReader": ...
    def __next__(self) -> _Frame: ...
    @property
    def info(self) -> dict: ...

def read_video(
    path: str, color: bool = False, start: int = 0, frames: int = 0, kind: str = "", raw: str = ""
) -> VideoReader: ...

class VideoWriter:
    def __init__(
        self,
        path: str,
        width: int,
        height: int,
        format: _Format = "400",
        frame_rate: float = 25.0,
        codec: str = "",
    ) -> None: ...
    def write(self, frame: _Frame) -> None: ...
    def close(self) -> None: ...
    def abort(self) -> None: ...
    @property
    def kind(self) -> Literal["pair", "y4m", "raw", "video"]: ...
    @property
    def frames_written(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "VideoWriter": ...
    def __exit__(self, *exc: object) -> bool: ...

def write_video(path: str, frames: Iterable[_Frame], frame_rate: float = 25.0, codec: str = "") -> int: ...

# The stabiliser: a plan is a dict with "crop" (float) and, one row a frame,
# the (n, 6) arrays "camera", "smoothed", "correction" and the list "reason".
def stabilize(
    input: str,
    output: str,
    smooth: str = "l1",
    crop: str = "auto",
    border: Literal["black", "replicate", "mirror"] = "black",
    estimator: Literal["default", "robust"] = "robust",
    motion: str = "",
    csv: str = "",
    codec: str = "",
    color: bool = True,
    window: int = 300,
    kind: str = "",
    raw: str = "",
) -> dict: ...
def plan_stabilization(
    models: Iterable[Iterable[float]], width: int, height: int, smooth: str = "l1", crop: str = "auto", window: int = 300
) -> dict: ...
def warp_stabilized(
    frame: _Plane, correction: Iterable[float], border: Literal["black", "replicate", "mirror"] = "black"
) -> _Plane: ...
