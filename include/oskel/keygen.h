/* Key generation: text hash, generator, key table and the signature command.
 * This header compiles as C and as C++. */
#ifndef OSKEL_KEYGEN_H
#define OSKEL_KEYGEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the key table derived from the signature key text to `path`.
 * Returns 0 on success, 1 on failure. */
int __create_sig(const char *path);

/* Seed of a zero-terminated text. */
uint64_t __generate_hash(const char *text);
/* Sets the generator state. */
void _str_srand(uint64_t seed);
/* Advances the generator state and returns it shifted right by 16 bits. */
uint64_t _str_rand(void);

#ifdef __cplusplus
}
#endif

#endif
