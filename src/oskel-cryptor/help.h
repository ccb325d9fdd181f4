// Texts printed by the front end alone, to standard output: the help and
// the version.
#ifndef OSKEL_FRONTEND_HELP_H
#define OSKEL_FRONTEND_HELP_H

#include "oskel_version.h"

namespace oskel {

inline constexpr char help_text[] =
    "Oskel Console Cryptor V 1.0\n"
    "   Crypt files\n"
    "Create user and encrypt file: \n"
    "   oskel-cryptor key_file.sig --create-user user_name.bin --file input_file\n"
    "Create signature:\n"
    "   oskel-cryptor --sig key_file.sig\n"
    "Format for decryption:\n"
    "   oskel-cryptor key_file.sig --user user_name.bin --file out_file\n"
    "Options: \n"
    "   -h, --help - show this help\n"
    "   -v, --version - show version\n";

inline constexpr char version_text[] = OSKEL_VERSION_TEXT "\n";

void print_help();

}  // namespace oskel

#endif
