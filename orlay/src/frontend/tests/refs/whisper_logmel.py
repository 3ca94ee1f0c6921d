"""Whisper's log-mel features of one utterance, from torch.stft and whisper's
real filters: periodic Hann window of 400, hop 160, centred frames with
reflection, the last frame dropped, log10 clamped at 1e-10, floored at the
maximum minus 8, then (x + 4) / 4.

usage: whisper_logmel.py AUDIO_F32 MEL_FILTERS_NPZ OUT_PREFIX N_MELS...
Writes OUT_PREFIX<n_mels>.f32 for each band count.
"""
import sys

from refcommon import need, read_f32, write_matrix

np, torch = need("numpy", "torch")
audio_path, npz_path, out_prefix = sys.argv[1], sys.argv[2], sys.argv[3]

audio = torch.from_numpy(read_f32(np, audio_path).astype(np.float64))
window = torch.hann_window(400, periodic=True, dtype=torch.float64)
stft = torch.stft(audio, 400, 160, window=window, center=True, pad_mode="reflect", return_complex=True)
power = stft[..., :-1].abs() ** 2

for n_mels in (int(a) for a in sys.argv[4:]):
    with np.load(npz_path) as f:
        filters = torch.from_numpy(f[f"mel_{n_mels}"].astype(np.float64))
    mel = filters @ power
    log_spec = torch.clamp(mel, min=1e-10).log10()
    log_spec = torch.maximum(log_spec, log_spec.max() - 8.0)
    log_spec = (log_spec + 4.0) / 4.0
    write_matrix(np, f"{out_prefix}{n_mels}.f32", log_spec.numpy())
