/* Key generation: text hash, generator, key table and the signature command.
 * Compiles as C89 and as C++98. */
#ifndef OSKEL_KEYGEN_H
#define OSKEL_KEYGEN_H

#include "oskel/visibility.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the key table derived from the signature key text to `path`.
 * Returns 0 on success, 1 on failure. */
OSKEL_API int __create_sig(const char *path);

/* Seed of a zero-terminated text. */
OSKEL_API uint64_t __generate_hash(const char *text);
/* Sets the generator state. */
OSKEL_API void _str_srand(uint64_t seed);
/* Advances the generator state and returns it shifted right by 16 bits. */
OSKEL_API uint64_t _str_rand(void);

#ifdef __cplusplus
}
#endif

#endif
