#include "oskel-cryptor/oskel-cryptor.h"

int main(int argc, char **argv) { return parse_file_data(argc, argv); }
