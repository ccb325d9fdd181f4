/* Cipher: the rolling substitution through the key table and the checksum.
 * Compiles as C89 and as C++98. */
#ifndef OSKEL_CIPHER_H
#define OSKEL_CIPHER_H

#include "oskel/visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rotates the first n bytes right by one position (n >= 2). */
OSKEL_API void __refresh_dt(unsigned char *buf, int n);
/* Applies __refresh_dt `count` times. */
OSKEL_API void __refresh_data(unsigned char *buf, int n, int count);
/* Lowest index below len at which arr holds c, or -1. */
OSKEL_API int __find_arr_index(unsigned char c, const unsigned char *arr, int len);

#ifdef __cplusplus
}
#endif

#endif
