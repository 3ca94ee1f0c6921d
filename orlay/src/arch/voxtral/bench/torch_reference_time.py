"""Times a torch model of the benchmark's voxtral shape doing the same work:
log-mel of one 30 s window (torchaudio, 128 bands), the whisper-style
encoder (d 768, 12 layers, 12 heads), the projector stacking 4 frames
(linear, GELU, linear), the prefill of the 380-token prompt and the same
number of greedy decode steps with a key/value cache (hidden 1024, 8 layers,
16 query and 8 key/value heads of 128, intermediate 3072, 32k vocabulary,
untied head), in float32 on 1 and 4 torch threads. Prints the BLAS torch
runs on first.

usage: /usr/bin/python3 torch_reference_time.py [RUNS] [STEPS]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../../bench"))
import torch_timing as tt  # noqa: E402

torch, F = tt.torch, tt.F
runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
STEPS = int(sys.argv[2]) if len(sys.argv) > 2 else 448
tt.start()

D, H, MELS, MERGE = 768, 1024, 128, 4
CHUNK, N_AUDIO, PROMPT_TEXT = 480000, 375, 5
log_mel = tt.whisper_log_mel(MELS)
encoder = tt.WhisperEncoder(D, 12, 12, 3072, MELS)
fc1, fc2 = tt.rnd(H, D * MERGE), tt.rnd(H, H)
lm = tt.CausalLm(qk_norm=False, tied=False)
audio = torch.randn(CHUNK) * 0.1


def encode_and_project(mel):
    return F.gelu(encoder(mel).reshape(N_AUDIO, MERGE * D) @ fc1.T) @ fc2.T


def run():
    mel, mel_ms = tt.timed(log_mel, audio)
    rows, enc_ms = tt.timed(encode_and_project, mel)
    return (mel_ms, enc_ms) + lm.decode(lm.prompt(rows, 3, PROMPT_TEXT), STEPS - 1)


tt.print_lm_phases(runs, run, ("mel_ms", "enc_ms/win", "prefill", "ms/step"))
