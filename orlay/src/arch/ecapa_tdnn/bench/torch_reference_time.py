"""Times the independent torch model of the ecapa-tdnn language identifier
(tests/refs/ecapa_ref.py: log-mel front end in float64, the network in
float32) doing the benchmark's work: one pass over 10 s of the benchmark's
speech-like tone, on the model file the benchmark writes
(ECAPA_BENCH_KEEP=PATH), on 1 and 4 torch threads (QL_TORCH_THREADS).

usage: /usr/bin/python3 torch_reference_time.py MODEL.gguf [RUNS]
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../tests/refs"))
sys.path.insert(0, os.path.join(HERE, "../../../../bench"))
import ecapa_ref  # noqa: E402
import torch_timing as tt  # noqa: E402

torch = tt.torch
SAMPLES = 160000


def speech_like(n):
    """The benchmark's input: three tones, one of them swept."""
    t = torch.arange(n, dtype=torch.float64) / 16000.0
    return (0.3 * torch.sin(2 * math.pi * 220 * t) + 0.2 * torch.sin(2 * math.pi * 1375 * t * (1 + t))
            + 0.05 * torch.sin(2 * math.pi * 3100 * t)).float().double()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    tt.start()
    ref = ecapa_ref.Reference(sys.argv[1])
    ref.t = {n: v.float() for n, v in ref.t.items()}
    audio = speech_like(SAMPLES)

    def one_pass():
        logits = ref.forward(ref.features(audio).float())["cls.logits_raw"]
        return (torch.softmax(logits, -1),)

    with torch.no_grad():
        for threads in tt.thread_counts():
            torch.set_num_threads(threads)
            one_pass()
            best, median = tt.best_and_median(one_pass, runs)
            print(f"torch reference, 10 s, {threads} thread(s): best {best:.1f} ms, median {median:.1f} ms per pass")
            tt.figure(f"EcapaPass10s, {tt.threads_label(threads)}", "time", best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
