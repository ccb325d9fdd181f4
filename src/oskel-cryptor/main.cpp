#include "oskel/oskel-cryptor.h"

// parse_file_data, a host's entry too, first reopens any closed standard
// descriptor on /dev/null.
int main(int argc, char **argv) { return parse_file_data(argc, argv); }
