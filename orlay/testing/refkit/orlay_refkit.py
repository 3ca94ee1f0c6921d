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
- blas_name(): the BLAS library loaded into this process (torch comparisons
  name it).

Layouts: a ggml activation [d, T, B] is dumped with shape (B, T, d) (outer
first), which is also the natural torch layout for (batch, time, channels).
"""
import json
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
    """The BLAS shared library mapped into this process, or 'unknown'."""
    try:
        with open("/proc/self/maps", encoding="ascii", errors="replace") as maps:
            libs = sorted({line.split()[-1] for line in maps if "blas" in line.lower() and "/" in line})
    except OSError:
        return "unknown"
    return ", ".join(os.path.basename(lib) for lib in libs) or "unknown"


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
    return values.reshape(meta["shape"])


class Comparator:
    """Compares reference arrays with taps, in the order they are checked.

    check(name, want, atol, rtol, transform): the tap <name> passes when every
    element satisfies |got - want| <= atol + rtol * max|want| and the shapes
    agree; `transform`, when given, is applied to the tap first (compare log
    energies as energies, say).
    finish() prints one line per tap and, for the first tap out of tolerance,
    its name, the largest error and the index of that error; it returns the
    exit code (0 all passed, 1 a failure)."""

    def __init__(self, dump_dir, prefix=""):
        self.dump_dir = dump_dir
        self.prefix = prefix
        self.lines = []
        self.first_failure = None

    def check(self, name, want, atol=1e-4, rtol=1e-4, transform=None):
        import numpy as np
        full = self.prefix + name
        want = np.asarray(want, dtype=np.float64)
        try:
            got = load_tap(self.dump_dir, full)
        except (OSError, ValueError) as exc:
            return self._fail(full, f"tap {full}: cannot read: {exc}")
        if transform is not None:
            got = transform(got)
        want = want.reshape(got.shape) if want.size == got.size and want.shape != got.shape else want
        if got.shape != want.shape:
            return self._fail(full, f"tap {full}: shape {list(got.shape)} but reference {list(want.shape)}")
        err = np.abs(got - want)
        err = np.where(np.isnan(err), np.inf, err)
        scale = float(np.max(np.abs(want))) if want.size else 0.0
        limit = atol + rtol * scale
        worst = np.unravel_index(int(np.argmax(err)), err.shape) if err.size else ()
        worst_err = float(err[worst]) if err.size else 0.0
        line = (f"tap {full}: max error {worst_err:.3g} at index {tuple(int(i) for i in worst)} "
                f"(got {float(got[worst]) if err.size else 0:.6g}, want {float(want[worst]) if err.size else 0:.6g}), "
                f"tolerance {limit:.3g}")
        if not worst_err <= limit:
            return self._fail(full, line)
        self.lines.append("ok   " + line)
        return True

    def _fail(self, name, line):
        self.lines.append("FAIL " + line)
        if self.first_failure is None:
            self.first_failure = (name, line)
        return False

    def finish(self, out=sys.stderr):
        print(f"reference BLAS: {blas_name()}", file=out)
        for line in self.lines:
            print(line, file=out)
        if self.first_failure is not None:
            print(f"first tap out of tolerance: {self.first_failure[1]}", file=out)
            return 1
        return 0
