/* Everything a host program needs to embed the module: the mode state, the
 * commands, the command line and the named helpers. Compiles as C89 and as
 * C++98; link liboskel.so (or liboskel.a and the C++ runtime). */
#ifndef OSKEL_OSKEL_H
#define OSKEL_OSKEL_H

#include "oskel/modestate.h"
#include "oskel/oskel-cryptor.h"
#include "oskel/keygen.h"
#include "oskel/userfile.h"
#include "oskel/cipher.h"

#endif
