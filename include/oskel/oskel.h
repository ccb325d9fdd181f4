/* Everything a host program needs to embed the module.
 * Compiles as C and as C++; link liboskel.a and the C++ runtime. */
#ifndef OSKEL_OSKEL_H
#define OSKEL_OSKEL_H

#include "oskel/modestate.h"
#include "oskel/oskel-cryptor.h"
#include "oskel/keygen.h"
#include "oskel/userfile.h"

#endif
