// Choice of the implementation behind crc8_update and the stream form.
// By default each call runs the fastest form this processor supports; tests
// and benchmarks select a form to compare each one with the literal steps.
#ifndef OSKEL_CIPHER_DISPATCH_H
#define OSKEL_CIPHER_DISPATCH_H

namespace oskel {

enum class crc8_path { best, portable, pclmul, vpclmul };
enum class cipher_path { best, portable, avx2, avx512 };

// Whether this processor (and this build) can run the form.
bool crc8_path_available(crc8_path path);
bool cipher_path_available(cipher_path path);

// Select the form used from now on by crc8_update, and by the stream
// functions. Returns 0, or 1 without changing anything when the form is not
// available here. Not to be called while a command runs.
int crc8_force_path(crc8_path path);
int cipher_force_path(cipher_path path);

// Short names of the forms, for reports.
const char *crc8_path_name(crc8_path path);
const char *cipher_path_name(cipher_path path);

}  // namespace oskel

#endif
