/* Program entry of the module: the command line, help and error lines.
 * This header compiles as C and as C++. */
#ifndef OSKEL_OSKEL_CRYPTOR_H
#define OSKEL_OSKEL_CRYPTOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Scans a command line (argv[0] is the program name) and runs the one
 * command it selects. Returns 0 for help, version and success, 1 otherwise. */
int parse_file_data(int argc, char **argv);

/* Prints the help text to standard output. */
void _put_oskel_help(void);

/* Prints the error line "File read error!". */
void _file_read_error(void);

#ifdef __cplusplus
}
#endif

#endif
