"""Times the phases of a canary run in torch (float32, random weights of the
benchmark's shapes; only the time matters) on 10 s of audio, with cohere's
timing reference (orlay/src/arch/cohere/bench/torch_reference_time.py) set to
canary's sizes: the encoder as cohere's (d_model 512, 12 layers, projection
to the decoder), a decoder of width 640 (4 layers, 8 heads, d_ff 2560, 16k
vocabulary; the head is a product of the same shape as canary's separate
head), the nine-token prompt pass and one decode step at position 60, on 1
and 4 torch threads.

  /usr/bin/python3 torch_reference_time.py [runs]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../cohere/bench"))
import torch_reference_time as ref  # noqa: E402

torch = ref.torch
ref.HD, ref.INNER, ref.V = 640, 2560, 16384
PROMPT = 9


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    torch.manual_seed(0)
    w = ref.build()
    audio = torch.randn(ref.SAMPLES) * 0.1
    print(f"torch {torch.__version__}, BLAS: {ref.blas_name()}")
    for threads in ref.tt.thread_counts():
        torch.set_num_threads(threads)
        phases = {"front end": [], "encoder": [], "prompt pass": [], "decode step": []}
        with torch.no_grad():
            for _ in range(runs):
                t = time.perf_counter()
                mel = ref.front_end(w, audio)
                phases["front end"].append(time.perf_counter() - t)
                t = time.perf_counter()
                enc = ref.encode(w, mel)
                phases["encoder"].append(time.perf_counter() - t)
                cross = [(enc @ l["ck"].T, enc @ l["cv"].T) for l in w["dec"]]
                cache = [{"k": torch.zeros(0, ref.HD), "v": torch.zeros(0, ref.HD)} for _ in range(ref.DL)]
                t = time.perf_counter()
                tok = ref.decoder(w, list(range(PROMPT)), 0, cache, cross)
                phases["prompt pass"].append(time.perf_counter() - t)
                for _ in range(60 - PROMPT):
                    tok = ref.decoder(w, [tok], cache[0]["k"].shape[0], cache, cross)
                t = time.perf_counter()
                ref.decoder(w, [tok], cache[0]["k"].shape[0], cache, cross)
                phases["decode step"].append(time.perf_counter() - t)
        ref.report(threads, runs, phases)


if __name__ == "__main__":
    main()
