"""Times a torch model of the benchmark's moss shape doing the same work:
log-mel of a 30 s chunk holding 10 s of audio (torchaudio, 128 bands), the
whisper-style encoder (d 768, 12 layers, 12 heads), the merge by 4 and the
adaptor, the prefill of the prompt and the same number of greedy decode
steps with a key/value cache (hidden 1024, 8 layers, 16 query and 8
key/value heads of 128, intermediate 3072, 32k vocabulary), in float32 on 1
and 4 torch threads. Prints the BLAS torch runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F = tt.torch, tt.F
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 378
tt.start()

D, H, MELS, MERGE = 768, 1024, 128, 4
CHUNK, N_AUDIO, PROMPT_TEXT = 480000, 125, 27
log_mel = tt.whisper_log_mel(MELS)
encoder = tt.WhisperEncoder(D, 12, 12, 3072, MELS)
fc1, fc2 = tt.rnd(H, D * MERGE), tt.rnd(H, H)
lm = tt.CausalLm()
audio = torch.zeros(CHUNK)
audio[:160000] = torch.randn(160000) * 0.1


def encode_and_adapt(mel):
    x = encoder(mel)[: N_AUDIO * MERGE].reshape(N_AUDIO, MERGE * D)
    return F.layer_norm(F.silu(x @ fc1.T) @ fc2.T, (H,))


def run():
    mel, mel_ms = tt.timed(log_mel, audio)
    rows, enc_ms = tt.timed(encode_and_adapt, mel)
    return (mel_ms, enc_ms) + lm.decode(lm.prompt(rows, 6, PROMPT_TEXT), STEPS - 1)


tt.print_lm_phases(runs, run)
