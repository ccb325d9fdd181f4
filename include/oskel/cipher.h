/* Cipher: the rolling substitution through the key table and the checksum.
 * The C part compiles as C and as C++. */
#ifndef OSKEL_CIPHER_H
#define OSKEL_CIPHER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Rotates the first n bytes right by one position (n >= 2). */
void __refresh_dt(unsigned char *buf, int n);
/* Applies __refresh_dt `count` times. */
void __refresh_data(unsigned char *buf, int n, int count);
/* Lowest index below len at which arr holds c, or -1. */
int __find_arr_index(unsigned char c, const unsigned char *arr, int len);

#ifdef __cplusplus
}
#endif

#endif
