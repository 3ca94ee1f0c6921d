// The engine's ceilings on the sizes a model file sets. Each lies far above
// every real model of the families, and low enough that no file can make a
// graph outgrow its capacity or a run demand gigabytes that its own size does
// not account for. orlay.h lists them for callers.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "orlay/orlay.h"

namespace orlay {

inline constexpr int64_t kMaxLayers = 128;             // blocks of one stack (encoder, decoder)
inline constexpr int64_t kMaxHeads = 128;              // attention heads of one layer
inline constexpr int64_t kMaxAudioPositions = 8192;    // encoder positions (frames after the stem)
inline constexpr int64_t kMaxTextPositions = 131072;   // decoder positions
inline constexpr int64_t kMaxVocab = 1 << 20;          // tokens, classes or labels
inline constexpr int64_t kMaxMels = 512;               // mel bands
inline constexpr int64_t kMaxFft = 4096;               // FFT length and analysis window
inline constexpr int64_t kMaxHop = 4096;               // frame shift in samples
inline constexpr int64_t kMaxWindowSamples = 1 << 21;  // samples of one decoding window (131 s at 16 kHz)
inline constexpr int64_t kMaxKernel = 256;             // taps of a convolution
inline constexpr int64_t kMaxFrameRate = 1000;         // front-end frames per second of audio
// Front-end frames a streaming chunk carries over from the chunk before and
// encodes again (real models: 9, the subsampling's reach).
inline constexpr int64_t kMaxStreamCacheFrames = 128;
// Derived sizes: values of one activation the file's numbers imply (an
// attention score matrix, a front-end stage of one chunk), and values of a
// cache the file's positions size.
inline constexpr int64_t kMaxActivationValues = int64_t{1} << 26;
inline constexpr int64_t kMaxCacheValues = int64_t{1} << 28;

struct SizeCeiling {
  const char* what;  // the key or the derived size, as the error line names it
  int64_t value;
  int64_t ceiling;
};

// The product of non-negative factors, held at INT64_MAX instead of
// overflowing: derived sizes of a hostile file compare as too large.
int64_t size_product(std::initializer_list<int64_t> factors);

// The first size above its ceiling logs "<who>: <what> (<value>) exceeds the
// engine's limit of <ceiling>" and gives ORLAY_ERR_GGUF_LOAD.
orlay_status check_ceilings(std::initializer_list<SizeCeiling> sizes, const char* who);

}  // namespace orlay
