"""Times the torch references doing the benchmark's work: log-mel features of
30 s and of 0.5 s of 16 kHz audio with 80 bands, on 1 and 8 torch threads, in
float32. Prints the BLAS numpy and torch run on first.

usage: /usr/bin/python3 torch_reference_time.py [REPEATS [THREADS ...]]
(THREADS: the torch thread counts to time, 1 and 8 by default)
"""
import sys
import time

import numpy as np
import torch
import torchaudio
import torchaudio.compliance.kaldi as kaldi

repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
thread_counts = [int(a) for a in sys.argv[2:]] or [1, 8]
n = 16000 * 30
t = np.arange(n) / 16000.0
rng = np.random.default_rng(1)
x = (0.3 * np.sin(2 * np.pi * 220 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 3 * t))
     + rng.normal(0, 0.02, n)).astype(np.float32)
full = torch.from_numpy(x)
audio = full

# Slaney filters as whisper ships them (80 x 201), from torchaudio.
filters = torchaudio.functional.melscale_fbanks(201, 0.0, 8000.0, 80, 16000, norm="slaney",
                                                mel_scale="slaney").T.contiguous()
window = torch.hann_window(400)


def whisper_logmel():
    stft = torch.stft(audio, 400, 160, window=window, return_complex=True)
    mag = stft[..., :-1].abs() ** 2
    log_spec = torch.clamp(filters @ mag, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    return (log_spec + 4.0) / 4.0


mel_spec = torchaudio.transforms.MelSpectrogram(
    sample_rate=16000, n_fft=512, win_length=400, hop_length=160, n_mels=80, f_max=8000.0,
    window_fn=torch.hann_window, wkwargs={"periodic": False}, power=2.0, center=True,
    pad_mode="constant", norm="slaney", mel_scale="slaney")


def per_feature_logmel():
    y = torch.cat([audio[:1], audio[1:] - 0.97 * audio[:-1]])
    log_mel = torch.log(mel_spec(y) + 2.0 ** -24)
    valid = audio.shape[0] // 160
    stats = log_mel[:, :valid]
    out = torch.zeros_like(log_mel)
    out[:, :valid] = (stats - stats.mean(1, keepdim=True)) / (stats.std(1, keepdim=True) + 1e-5)
    return out


def kaldi_fbank():
    return kaldi.fbank((audio * 32768).unsqueeze(0), num_mel_bins=80, dither=0.0,
                       window_type="hamming", sample_frequency=16000.0, low_freq=20.0)


def best_ms(fn):
    fn()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000.0 * min(times), 1000.0 * float(np.median(times))


def blas_name():
    """The BLAS library mapped into this process (numpy and torch load it)."""
    try:
        with open("/proc/self/maps") as maps:
            libs = {line.split()[-1] for line in maps if "blas" in line.lower() and "/" in line}
        return ", ".join(sorted(libs)) or "none mapped"
    except OSError:
        return "unknown"


print(f"torch {torch.__version__}, torchaudio {torchaudio.__version__}, BLAS: {blas_name()}")
with torch.no_grad():
    for label, length in (("30 s", n), ("0.5 s", 8000)):
        audio = full[:length]
        for threads in thread_counts:
            torch.set_num_threads(threads)
            for name, fn in (("whisper (n_fft 400)", whisper_logmel),
                             ("per-feature (n_fft 512)", per_feature_logmel),
                             ("kaldi fbank", kaldi_fbank)):
                best, median = best_ms(fn)
                print(f"{label:5s} {name:26s} threads {threads}: best {best:7.3f} ms, median {median:7.3f} ms")
