#include "oskel-cryptor/oskel-cryptor.h"
#include "sysio/sysio.h"

int main(int argc, char **argv) {
  // A standard descriptor closed by the caller is reopened on /dev/null
  // before anything else can take its number.
  (void)oskel::open_standard_descriptors();
  return parse_file_data(argc, argv);
}
