"""Kaldi log filterbank energies from torchaudio.compliance.kaldi.fbank:
80 bins, 25 ms frames every 10 ms inside the signal, Hamming window, DC
removal, pre-emphasis 0.97, power spectrum, 20 Hz to Nyquist, no dither,
samples scaled by 32768.

usage: kaldi_fbank_torch.py AUDIO_F32 OUT_F32
"""
import sys

from refcommon import need, read_f32, write_matrix

np, torch, torchaudio = need("numpy", "torch", "torchaudio")
import torchaudio.compliance.kaldi as kaldi  # noqa: E402

audio_path, out_path = sys.argv[1], sys.argv[2]
wave = torch.from_numpy(read_f32(np, audio_path) * 32768.0).unsqueeze(0)
feats = kaldi.fbank(wave, num_mel_bins=80, frame_length=25.0, frame_shift=10.0, dither=0.0,
                    window_type="hamming", preemphasis_coefficient=0.97, remove_dc_offset=True,
                    round_to_power_of_two=True, sample_frequency=16000.0, snip_edges=True,
                    low_freq=20.0, high_freq=0.0, use_energy=False, use_log_fbank=True,
                    use_power=True)
write_matrix(np, out_path, feats.numpy())
