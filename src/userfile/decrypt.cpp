#include "oskel/userfile.h"
#include "oskel/oskel-cryptor.h"
extern "C" int __read_user(const char *, const char *, const char *) { oskel::error_line(oskel::msg_file_read); return 1; }
