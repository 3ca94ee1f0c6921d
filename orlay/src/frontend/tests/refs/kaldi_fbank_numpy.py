"""Kaldi-style filterbank written out in numpy (double precision), with mel
triangles that are linear in Hz between edges equally spaced on the mel scale
1127 ln(1 + f/700), then low-frame-rate stacking and the affine CMVN.

usage: kaldi_fbank_numpy.py AUDIO_F32 OUT_PLAIN_F32 OUT_STACKED_F32
OUT_PLAIN: one row of 80 log energies per frame (no stacking, no CMVN).
OUT_STACKED: lfr_m 7, lfr_n 6, then (v + shift[d]) * scale[d] with
shift[d] = -0.1 * (d % 13) and scale[d] = 1 / (1 + d % 5).
"""
import sys

from refcommon import need, read_f32, write_matrix

(np,) = need("numpy")
audio_path, plain_path, stacked_path = sys.argv[1], sys.argv[2], sys.argv[3]

RATE, N, SHIFT, MELS, FFT = 16000, 400, 160, 80, 512
x = read_f32(np, audio_path).astype(np.float64) * 32768.0
frames = (len(x) - N) // SHIFT + 1


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


low, high = mel(20.0), mel(RATE * 0.5)
step = (high - low) / (MELS + 1)
edges = 700.0 * (np.exp((low + np.arange(MELS + 2) * step) / 1127.0) - 1.0)
freqs = np.arange(FFT // 2 + 1) * RATE / FFT
bank = np.zeros((MELS, FFT // 2 + 1))
for i in range(MELS):
    left, centre, right = edges[i], edges[i + 1], edges[i + 2]
    rising = (freqs - left) / (centre - left)
    falling = (right - freqs) / (right - centre)
    w = np.where(freqs <= centre, rising, falling)
    inside = (freqs > left) & (freqs < right)
    bank[i] = np.where(inside, np.maximum(w, 0.0), 0.0)

window = 0.54 - 0.46 * np.cos(2.0 * np.pi / (N - 1) * np.arange(N))
energies = np.zeros((frames, MELS))
for t in range(frames):
    f = x[t * SHIFT:t * SHIFT + N].copy()
    f -= f.mean()
    f[1:] = f[1:] - 0.97 * f[:-1]
    f[0] *= 1.0 - 0.97
    f *= window
    spec = np.fft.rfft(f, n=FFT)
    power = spec.real ** 2 + spec.imag ** 2
    energies[t] = np.log(np.maximum(np.finfo(np.float32).eps, bank @ power))
write_matrix(np, plain_path, energies)

LFR_M, LFR_N = 7, 6
left_pad = (LFR_M - 1) // 2
rows = -(-frames // LFR_N)
stacked = np.zeros((rows, MELS * LFR_M))
for o in range(rows):
    s = o * LFR_N
    for j in range(LFR_M):
        src = 0 if s + j < left_pad else min(s - left_pad + j, frames - 1)
        stacked[o, j * MELS:(j + 1) * MELS] = energies[src]
d = np.arange(MELS * LFR_M)
stacked = (stacked + (-0.1 * (d % 13))) * (1.0 / (1.0 + d % 5))
write_matrix(np, stacked_path, stacked)
