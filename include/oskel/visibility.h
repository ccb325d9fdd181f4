/* OSKEL_API marks the names the shared library exports. The module is built
 * with hidden visibility, so everything it does not mark stays inside it.
 * Compiles as C89 and as C++98. */
#ifndef OSKEL_VISIBILITY_H
#define OSKEL_VISIBILITY_H

#if defined(__GNUC__) && __GNUC__ >= 4
#define OSKEL_API __attribute__((visibility("default")))
#else
#define OSKEL_API
#endif

#endif
