"""Shared helpers of the front-end reference scripts: raw f32 in and out."""
import sys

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
    return loaded


def read_f32(np, path):
    return np.fromfile(path, dtype="<f4")


def write_matrix(np, path, matrix):
    """Writes a 2-D matrix as raw little-endian f32 and its shape as 'rows cols'."""
    m = np.ascontiguousarray(np.asarray(matrix, dtype="<f4"))
    m.tofile(path)
    with open(path + ".shape", "w", encoding="ascii") as f:
        f.write(f"{m.shape[0]} {m.shape[1]}\n")
