// The help text, on standard output whatever the message stream.
#include <cstdio>

#include "oskel-cryptor/help.h"
#include "oskel/oskel-cryptor.h"

namespace oskel {

void print_help() { std::fputs(help_text, stdout); }

}  // namespace oskel

extern "C" void _put_oskel_help(void) { oskel::print_help(); }
