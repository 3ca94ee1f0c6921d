"""Shared helpers of the front-end reference scripts: raw f32 in and out."""
import os
import sys

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "testing", "refkit"))
from orlay_refkit import SKIP  # noqa: E402,F401 - the calling test skips on this exit code
from orlay_refkit import need as _kit_need  # noqa: E402


def need(*modules):
    """Imports the modules, as a list, or exits with SKIP when one is missing."""
    loaded = _kit_need(*modules)
    return list(loaded) if len(modules) > 1 else [loaded]


def read_f32(np, path):
    return np.fromfile(path, dtype="<f4")


def write_matrix(np, path, matrix):
    """Writes a 2-D matrix as raw little-endian f32 and its shape as 'rows cols'."""
    m = np.ascontiguousarray(np.asarray(matrix, dtype="<f4"))
    m.tofile(path)
    with open(path + ".shape", "w", encoding="ascii") as f:
        f.write(f"{m.shape[0]} {m.shape[1]}\n")
