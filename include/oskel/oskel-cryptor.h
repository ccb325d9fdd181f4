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

namespace oskel {

// Message texts of the error lines.
inline constexpr char msg_file_read[] = "File read error!";
inline constexpr char msg_key_read[] = "Key read error!";
inline constexpr char msg_repeat[] = "The password was repeated incorrectly!";
inline constexpr char msg_format[] = "The file is in the wrong format!";
inline constexpr char msg_login[] = "The password or login is incorrect!";
inline constexpr char msg_verify[] = "Verification error! Request the data again.";
inline constexpr char msg_no_file[] = "No input file!";
inline constexpr char msg_no_option[] = "No input option!";

// Prints one error line to standard output: bold tag, bright red text, reset.
void error_line(const char *message);

}  // namespace oskel
#endif

#endif
