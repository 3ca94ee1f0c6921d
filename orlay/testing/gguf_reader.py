"""A small reader of GGUF model files for the Python references: the keys and
the tensors (F32, F16 and Q8_0 decoded to float32 numpy arrays, outermost
dimension first, so ggml's [ne0, ne1] becomes shape (ne1, ne0)).

It only reads the file: each reference computes from the weights with its own
maths, never through the engine's code."""
import struct

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_STRING, _ARRAY = 8, 9
F32, F16, Q8_0 = 0, 1, 8
_Q8_0_BLOCK, _Q8_0_BYTES = 32, 34


class GgufFile:
    """keys: key -> value (arrays as lists). text_errors is how text that is
    not UTF-8 decodes ("strict" refuses the file, "replace" keeps it)."""

    def __init__(self, path, text_errors="strict"):
        with open(path, "rb") as f:
            self._data = f.read()
        self._pos = 0
        self._text_errors = text_errors
        if self._take(4) != b"GGUF":
            raise ValueError(f"{path}: not a GGUF file")
        version, n_tensors, n_kv = self._unpack("<I"), self._unpack("<Q"), self._unpack("<Q")
        if version not in (2, 3):
            raise ValueError(f"{path}: GGUF version {version} not supported")
        self.keys = {}
        for _ in range(n_kv):
            key = self._string()
            self.keys[key] = self._value(self._unpack("<I"))
        self._infos = {}
        for _ in range(n_tensors):
            name = self._string()
            n_dims = self._unpack("<I")
            ne = [self._unpack("<Q") for _ in range(n_dims)]
            kind = self._unpack("<I")
            offset = self._unpack("<Q")
            self._infos[name] = (ne, kind, offset)
        align = int(self.keys.get("general.alignment", 32))
        self._base = (self._pos + align - 1) // align * align

    def _take(self, n):
        chunk = self._data[self._pos:self._pos + n]
        if len(chunk) != n:
            raise ValueError("truncated GGUF file")
        self._pos += n
        return chunk

    def _unpack(self, fmt):
        return struct.unpack(fmt, self._take(struct.calcsize(fmt)))[0]

    def _string(self):
        return self._take(self._unpack("<Q")).decode("utf-8", self._text_errors)

    def _value(self, kind):
        if kind == _STRING:
            return self._string()
        if kind == _ARRAY:
            elem, count = self._unpack("<I"), self._unpack("<Q")
            return [self._value(elem) for _ in range(count)]
        if kind not in _SCALARS:
            raise ValueError(f"unknown GGUF value type {kind}")
        return self._unpack(_SCALARS[kind])

    def tensor_names(self):
        return list(self._infos)

    def tensor_type(self, name):
        """The tensor's ggml type code."""
        return self._infos[name][1]

    def tensor(self, name):
        import numpy as np

        ne, kind, offset = self._infos[name]
        count = 1
        for n in ne:
            count *= n
        start = self._base + offset
        if kind == F32:
            values = np.frombuffer(self._data, dtype="<f4", count=count, offset=start)
        elif kind == F16:
            values = np.frombuffer(self._data, dtype="<f2", count=count, offset=start).astype(np.float32)
        elif kind == Q8_0:
            n_blocks = count // _Q8_0_BLOCK
            blocks = np.frombuffer(self._data, dtype=np.uint8, count=n_blocks * _Q8_0_BYTES, offset=start)
            blocks = blocks.reshape(-1, _Q8_0_BYTES)
            scale = blocks[:, :2].copy().view("<f2").astype(np.float32)
            quants = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
            values = (quants * scale).reshape(-1)
        else:
            raise ValueError(f"tensor {name}: ggml type {kind} not supported")
        return np.array(values, dtype=np.float32).reshape(list(reversed(ne)))

    def tensors(self, dtype=None, types=None):
        """name -> array for every tensor (or only those whose type is in
        `types`), converted to `dtype` when given; each array is a copy."""
        out = {}
        for name in self._infos:
            if types is not None and self.tensor_type(name) not in types:
                continue
            values = self.tensor(name)
            out[name] = values.astype(dtype) if dtype is not None else values
        return out
