"""The kit's self-test, driven by orlay/testing/tests/reference_kit_test.cpp.

  kit_selftest.py gguf FILE OUT_DIR
      writes OUT_DIR/keys.json and, per tensor, OUT_DIR/<name>.f32 (values in
      numpy order) and <name>.shape (numpy shape, outer first).
  kit_selftest.py compare DUMP_DIR PREFIX FILE [TAP:INDEX | variant:FACTOR]
      checks the taps "x", "y" = relu(W x) and "z" = 2 y (W from FILE) on the
      f32 path and plants an error of 0.5 at INDEX (flat) of the named tap's
      reference, or checks a wrong variant whose y and z are FACTOR times
      the right ones.
"""
import json
import os
import sys

from orlay_refkit import Comparator, need, read_gguf


def dump_gguf(path, out_dir):
    np = need("numpy")
    keys, tensors, types = read_gguf(path)
    with open(os.path.join(out_dir, "keys.json"), "w", encoding="utf-8") as f:
        json.dump({"keys": keys, "types": types}, f)
    for name, values in tensors.items():
        np.ascontiguousarray(values, dtype="<f4").tofile(os.path.join(out_dir, name + ".f32"))
        with open(os.path.join(out_dir, name + ".shape"), "w", encoding="ascii") as f:
            f.write(" ".join(str(n) for n in values.shape))
    return 0


def compare(dump_dir, prefix, path, plant):
    np = need("numpy")
    _, tensors, _ = read_gguf(path)
    w = tensors["w"]  # (out, in)
    cmp = Comparator(dump_dir, prefix)
    x = np.fromfile(os.path.join(dump_dir, prefix + "x.f32"), dtype="<f4").astype(np.float64)
    x = x.reshape(-1, w.shape[1])  # (cols, in)
    want = {"x": x, "y": np.maximum(x @ w.T, 0.0)}
    want["z"] = 2.0 * want["y"]
    variant = None
    if plant.startswith("variant:"):
        label = "times " + plant.split(":")[1]
        factor = float(plant.split(":")[1])
        variant = {"y": factor * want["y"], "z": factor * want["z"]}
    elif plant:
        tap, index = plant.split(":")
        flat = want[tap].reshape(-1).copy()
        flat[int(index)] += 0.5
        want[tap] = flat.reshape(want[tap].shape)
    for name in ("x", "y", "z"):
        cmp.check(name, want[name], path="f32", stages=2)
    if variant is not None:
        cmp.variant(label, variant)
    return cmp.finish()


def main():
    if sys.argv[1] == "gguf":
        return dump_gguf(sys.argv[2], sys.argv[3])
    return compare(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "")


if __name__ == "__main__":
    sys.exit(main())
