/* Program entry of the module: the command line, help and error lines.
 * Compiles as C89 and as C++98. */
#ifndef OSKEL_OSKEL_CRYPTOR_H
#define OSKEL_OSKEL_CRYPTOR_H

#include "oskel/visibility.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Scans a command line (argv[0] is the program name) and runs the one
 * command it selects. Returns 0 for help, version and success, 1 otherwise. */
OSKEL_API int parse_file_data(int argc, char **argv);

/* Prints the help text to standard output. */
OSKEL_API void _put_oskel_help(void);

/* Prints the error line "File read error!". */
OSKEL_API void _file_read_error(void);

#ifdef __cplusplus
}
#endif

#endif
