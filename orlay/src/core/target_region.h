// A stretch of code built for named instruction-set extensions (the host
// kernels' AVX-512 and AVX2 forms), spelled for GCC and for clang (the
// fuzzing build), which name such regions differently:
//   QL_TARGET_BEGIN("avx2,fma")  ...  QL_TARGET_END
#pragma once

#define QL_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define QL_TARGET_BEGIN(features) \
  QL_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define QL_TARGET_END QL_PRAGMA(clang attribute pop)
#else
#define QL_TARGET_BEGIN(features) QL_PRAGMA(GCC push_options) QL_PRAGMA(GCC target(features))
#define QL_TARGET_END QL_PRAGMA(GCC pop_options)
#endif
