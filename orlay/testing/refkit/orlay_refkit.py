"""Reference kit: what a family's Python reference needs to check the engine
stage by stage.

- need(*modules): import or exit with SKIP (77), which the calling test turns
  into a skipped case.
- read_gguf(path): the keys and the tensors of a GGUF file; tensors F32, F16
  and Q8_0 come back as float64 numpy arrays in numpy order (ggml's extents
  reversed: ggml ne [in, out] is numpy shape (out, in)).
- load_tap(dump_dir, name): one value dumped by the engine under
  ORLAY_DUMP_DIR (<name>.f32 and <name>.json), reshaped to its JSON shape.
- Comparator: checks reference values against taps in order and names the
  first tap out of tolerance, its largest error and where it is.
- blas_name(), blas_report(): the BLAS library loaded into this process, and
  one line with it and the torch and numpy versions (every comparison prints
  it: torch runs its products on Debian's OpenBLAS, libopenblas0-pthread).
- tolerance(path, stages): per-tap tolerances from the dtype path (f32, f16,
  q8_0); Comparator.variant(label, wants) shows a misreading lands far away.

Layouts: a ggml activation [d, T, B] is dumped with shape (B, T, d) (outer
first), which is also the natural torch layout for (batch, time, channels).
"""
import json
import math
import os
import sys

# The one GGUF reader of the references lives beside the kit's folder.
sys.path.append(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from gguf_reader import GgufFile  # noqa: E402

SKIP = 77  # the calling test skips on this exit code


def need(*modules):
    """Imports the modules or exits with SKIP when one is missing."""
    loaded = []
    for name in modules:
        try:
            loaded.append(__import__(name))
        except Exception as exc:  # noqa: BLE001 - any import failure means skip
            print(f"missing python module {name}: {exc}", file=sys.stderr)
            sys.exit(SKIP)
    return loaded[0] if len(loaded) == 1 else loaded


def blas_name():
    """The BLAS libraries mapped into this process (real paths, the library
    an alternatives link points at), or 'none loaded'."""
    try:
        with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
            libs = {line.split()[-1] for line in maps if "blas" in line.lower() and line.split()[-1].startswith("/")}
    except OSError:
        return "unknown"
    real = sorted({os.path.realpath(lib) for lib in libs})
    return ", ".join(real) or "none loaded"


def blas_report():
    """One line naming what the reference computed with: torch and numpy
    versions (those imported) and the BLAS under them."""
    parts = []
    for module in ("torch", "numpy"):
        if module in sys.modules:
            parts.append(f"{module} {sys.modules[module].__version__}")
    parts.append(f"BLAS: {blas_name()}")
    return ", ".join(parts)


def read_gguf(path):
    """(keys, tensors, types): key -> value, name -> float64 array in numpy
    order, name -> ggml type code."""
    import numpy as np
    g = GgufFile(path)
    tensors = g.tensors(np.float64)
    return g.keys, tensors, {name: g.tensor_type(name) for name in tensors}


def load_tap(dump_dir, name):
    """The dumped value <name> as float64, shaped as its JSON side file says."""
    import numpy as np
    with open(os.path.join(dump_dir, name + ".json"), encoding="utf-8") as f:
        meta = json.load(f)
    values = np.fromfile(os.path.join(dump_dir, name + ".f32"), dtype="<f4").astype(np.float64)
    return values.reshape(meta.get("shape") or [values.size])


# Largest error of one stage, relative to a tap's largest value, for each
# dtype path: float32 throughout (accumulation order and float32 maths only);
# F16 weights or caches (2^-11 per stored value); Q8_0 weights (a step of
# 1/127 of a block's largest value: the reference reads the weights exactly,
# but ggml's Q8_0 product rounds its activations to Q8_0 blocks too, and
# after a GELU or SiLU a block's largest value is several times its typical
# one: one such product was measured at 7e-3 of the tap's largest value).
# Independent roundings add up like a random walk: a tap n weight products or
# norms past its input gets sqrt(n) times the step, and stages on different
# paths add in quadrature.
PER_STAGE = {"f32": 1.5e-6, "f16": 4e-4, "q8_0": 6e-3}
_TYPE_PATHS = {0: "f32", 1: "f16", 8: "q8_0"}  # ggml type codes
PATHS = ("f32", "f16", "q8_0")  # finest first
# A wrong variant must land this many tolerances away from the engine at the
# taps it reaches, or the check could not have caught it.
FAR = 5.0


def tolerance(path, stages=1):
    """The relative tolerance of a tap `stages` stages deep on a dtype path
    ("f32", "f16" or "q8_0"); `stages` may instead be a dict path -> count
    for a tap behind stages of several paths (then `path` is ignored)."""
    counts = stages if isinstance(stages, dict) else {path: stages}
    total = 0.0
    for p, n in counts.items():
        if p not in PER_STAGE:
            raise ValueError(f"unknown dtype path {p!r} (one of {', '.join(PER_STAGE)})")
        total += PER_STAGE[p] ** 2 * max(1, n)
    return math.sqrt(total)


def describe_stages(path, stages):
    counts = stages if isinstance(stages, dict) else {path: stages}
    return " + ".join(f"{n} {p}" for p, n in counts.items()) + (" stage" if sum(counts.values()) == 1 else " stages")


def dtype_path(types, names=None):
    """The coarsest path among the tensors `names` (all when None) of a
    read_gguf types map: "q8_0" when one is Q8_0, else "f16" when one is F16,
    else "f32"."""
    worst = 0
    for name in (types if names is None else names):
        path = _TYPE_PATHS.get(types[name])
        if path is None:
            raise ValueError(f"tensor {name}: ggml type {types[name]} has no tolerance")
        worst = max(worst, PATHS.index(path))
    return PATHS[worst]


class Comparator:
    """Compares reference arrays (float64) with taps, in the order they are
    checked.

    check(name, want, path="f32", stages=1) gives the tap <name> the
    tolerance of its dtype path (see `tolerance`; stages={"f32": 9, "q8_0":
    1} for a tap behind stages of several paths); check(name, want, atol=,
    rtol=) sets it by hand. A tap passes when every element satisfies
    |got - want| <= atol + rtol * max|want| and the shapes agree;
    `transform`, when given, is applied to the tap first (compare log
    energies as energies, say).
    variant(label, wants) checks that a misreading of the model (a dict tap
    name -> the reference computed the wrong way) lands at least FAR
    tolerances from the engine at one of the taps already checked: the
    tolerance is shown to catch it.
    finish() prints one line per tap and variant (observed error beside the
    tolerance) and, for the first failure, its tap, the largest error and the
    index of that error; it returns the exit code (0 all passed, 1 a failure)."""

    def __init__(self, dump_dir, prefix=""):
        self.dump_dir = dump_dir
        self.prefix = prefix
        self.lines = []
        self.first_failure = None
        self.limits = {}  # tap -> (atol, rtol) it was checked with

    def _got(self, full, transform):
        got = load_tap(self.dump_dir, full)
        return transform(got) if transform is not None else got

    @staticmethod
    def _error(got, want):
        """(largest error, its index, max |want|) or None when the shapes differ."""
        import numpy as np
        want = want.reshape(got.shape) if want.size == got.size and want.shape != got.shape else want
        if got.shape != want.shape:
            return None
        err = np.abs(got - want)
        err = np.where(np.isnan(err), np.inf, err)
        scale = float(np.max(np.abs(want))) if want.size else 0.0
        worst = np.unravel_index(int(np.argmax(err)), err.shape) if err.size else ()
        return (float(err[worst]) if err.size else 0.0), worst, scale, want

    def check(self, name, want, atol=None, rtol=None, transform=None, path=None, stages=1):
        import numpy as np
        full = self.prefix + name
        if path is not None or isinstance(stages, dict):
            atol, rtol, how = 0.0, tolerance(path, stages), f" ({describe_stages(path, stages)})"
        else:
            atol = 1e-4 if atol is None else atol
            rtol = 1e-4 if rtol is None else rtol
            how = ""
        want = np.asarray(want, dtype=np.float64)
        try:
            got = self._got(full, transform)
        except (OSError, ValueError) as exc:
            return self._fail(full, f"tap {full}: cannot read: {exc}")
        found = self._error(got, want)
        if found is None:
            return self._fail(full, f"tap {full}: shape {list(got.shape)} but reference {list(want.shape)}")
        worst_err, worst, scale, want = found
        limit = atol + rtol * scale
        self.limits[name] = (atol, rtol, transform)
        at = tuple(int(i) for i in worst)
        line = (f"tap {full}: max error {worst_err:.3g} at index {at} "
                f"(got {float(got[worst]) if got.size else 0:.6g}, want {float(want[worst]) if want.size else 0:.6g}), "
                f"tolerance {limit:.3g}{how}")
        if not worst_err <= limit:
            return self._fail(full, line)
        self.lines.append("ok   " + line)
        return True

    def variant(self, label, wants):
        import numpy as np
        best = None  # (error / tolerance, tap)
        for name, want in wants.items():
            if name not in self.limits:
                return self._fail(f"variant {label}", f"variant {label}: tap {self.prefix + name} was never checked")
            atol, rtol, transform = self.limits[name]
            try:
                got = self._got(self.prefix + name, transform)
            except (OSError, ValueError) as exc:
                return self._fail(f"variant {label}", f"variant {label}: tap {self.prefix + name}: {exc}")
            found = self._error(got, np.asarray(want, dtype=np.float64))
            if found is None:
                ratio = float("inf")
            else:
                err, _, scale, _ = found
                limit = atol + rtol * scale
                ratio = err / limit if limit > 0 else float("inf")
            if best is None or ratio > best[0]:
                best = (ratio, self.prefix + name)
        if best is None:
            return self._fail(f"variant {label}", f"variant {label}: no taps")
        line = f"variant {label}: {best[0]:.3g} tolerances away at tap {best[1]} (needs {FAR:g})"
        if not best[0] >= FAR:
            return self._fail(f"variant {label}", line)
        self.lines.append("far  " + line)
        return True

    def _fail(self, name, line):
        self.lines.append("FAIL " + line)
        if self.first_failure is None:
            self.first_failure = (name, line)
        return False

    def finish(self, out=sys.stderr):
        print(f"reference: {blas_report()}", file=out)
        for line in self.lines:
            print(line, file=out)
        if self.first_failure is not None:
            print(f"first failure: {self.first_failure[1]}", file=out)
            return 1
        return 0
