"""Writes whisper's own mel filters (mel_filters.npz) as raw f32 matrices.

usage: whisper_filters.py MEL_FILTERS_NPZ OUT_DIR
Writes OUT_DIR/mel_80.f32 and OUT_DIR/mel_128.f32 (n_mels x 201).
"""
import os
import sys

from refcommon import need, write_matrix

(np,) = need("numpy")
npz_path, out_dir = sys.argv[1], sys.argv[2]
with np.load(npz_path) as filters:
    for name in ("mel_80", "mel_128"):
        write_matrix(np, os.path.join(out_dir, name + ".f32"), filters[name])
