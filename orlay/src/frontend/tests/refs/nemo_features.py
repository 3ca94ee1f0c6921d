"""NeMo-style normalised log-mel features: pre-emphasis 0.97, torchaudio's
MelSpectrogram (n_fft 512, symmetric Hann window of 400 centred in the frame,
hop 160, zero padding, power 2, Slaney scale and area normalisation),
ln(x + 2^-24), then per mel row over the n // hop valid frames: subtract the
mean and divide by the unbiased standard deviation plus 1e-5; the frames past
the valid ones are 0.

usage: nemo_features.py AUDIO_F32 OUT_PREFIX N_MELS...
Writes OUT_PREFIX<n_mels>.f32 for each band count.
"""
import sys

from refcommon import need, read_f32, write_matrix

np, torch, torchaudio = need("numpy", "torch", "torchaudio")
audio_path, out_prefix = sys.argv[1], sys.argv[2]

x = read_f32(np, audio_path).astype(np.float64)
x = np.concatenate([x[:1], x[1:] - 0.97 * x[:-1]])
valid = len(x) // 160

for n_mels in (int(a) for a in sys.argv[3:]):
    mel_spec = torchaudio.transforms.MelSpectrogram(
        sample_rate=16000, n_fft=512, win_length=400, hop_length=160, f_min=0.0, f_max=8000.0,
        n_mels=n_mels, window_fn=torch.hann_window, wkwargs={"periodic": False}, power=2.0,
        center=True, pad_mode="constant", norm="slaney", mel_scale="slaney").to(torch.float64)
    with torch.no_grad():
        mel = mel_spec(torch.from_numpy(x)).numpy()

    log_mel = np.log(mel + 2.0 ** -24)
    stats = log_mel[:, :valid]
    mean = stats.mean(axis=1, keepdims=True)
    std = stats.std(axis=1, ddof=1, keepdims=True)
    out = np.zeros_like(log_mel)
    out[:, :valid] = (stats - mean) / (std + 1e-5)
    write_matrix(np, f"{out_prefix}{n_mels}.f32", out)
