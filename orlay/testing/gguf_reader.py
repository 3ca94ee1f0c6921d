"""A small reader of GGUF model files for the Python references: the keys and
the tensors (F32, F16 and Q8_0 decoded to float32 numpy arrays, outermost
dimension first, so ggml's [ne0, ne1] becomes shape (ne1, ne0))."""
import struct

_SCALARS = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<?", 10: "<Q", 11: "<q", 12: "<d"}
_STRING, _ARRAY = 8, 9
F32, F16, Q8_0 = 0, 1, 8


class GgufFile:
    def __init__(self, path):
        with open(path, "rb") as f:
            self._data = f.read()
        self._pos = 0
        if self._take(4) != b"GGUF":
            raise ValueError(f"{path}: not a GGUF file")
        version, n_tensors, n_kv = self._unpack("<I"), self._unpack("<Q"), self._unpack("<Q")
        if version < 2:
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
        return self._take(self._unpack("<Q")).decode("utf-8")

    def _value(self, kind):
        if kind == _STRING:
            return self._string()
        if kind == _ARRAY:
            elem, count = self._unpack("<I"), self._unpack("<Q")
            return [self._value(elem) for _ in range(count)]
        return self._unpack(_SCALARS[kind])

    def tensor_names(self):
        return list(self._infos)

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
            blocks = np.frombuffer(self._data, dtype=np.uint8, count=count // 32 * 34, offset=start).reshape(-1, 34)
            scale = blocks[:, :2].copy().view("<f2").astype(np.float32)
            quants = blocks[:, 2:].copy().view(np.int8).astype(np.float32)
            values = (quants * scale).reshape(-1)
        else:
            raise ValueError(f"tensor {name}: ggml type {kind} not supported")
        return np.array(values, dtype=np.float32).reshape(list(reversed(ne)))
