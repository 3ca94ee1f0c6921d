/* orlay: speech recognition engine. The only header callers include. */
#ifndef ORLAY_H
#define ORLAY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version text. */
const char* orlay_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ORLAY_H */
