// A lock that every run of the suite on this machine shares, for what the
// runs would otherwise take from one another: the kernel's settings, the
// free room of a file system. Another run at the same time (another build
// of the tree, another checkout) waits for it.
#ifndef OSKEL_TEST_SUITE_LOCK_H
#define OSKEL_TEST_SUITE_LOCK_H

#include <string>

namespace oskel_test {

// Held from construction to destruction, exclusive or shared; named by
// `what`. Where its file cannot be opened, nothing is held.
struct suite_lock {
  int fd = -1;
  suite_lock(const std::string &what, bool exclusive);
  ~suite_lock();
  suite_lock(const suite_lock &) = delete;
  suite_lock &operator=(const suite_lock &) = delete;
};

}  // namespace oskel_test

#endif
