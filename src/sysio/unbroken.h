// Steps that a kill of the program must not part: run in a short child
// process of their own, which finishes them even when the program is killed
// meanwhile.
#ifndef OSKEL_SYSIO_UNBROKEN_H
#define OSKEL_SYSIO_UNBROKEN_H

namespace oskel {

// What run_unbroken returns when the child ended without saying how the
// steps went (someone killed it): any or none of them may have been taken.
inline constexpr int unbroken_lost = -1;

// Runs `steps(arg)` with every signal blocked, in a child process that
// shares the program's memory, holds copies of its descriptors and stands
// in a process group of its own, and waits for it. A kill of the program,
// or of its process group, while the steps run then ends the program but
// not the steps. The child gives no SIGCHLD, is reaped here, and no wait
// of the caller's for any child sees it (only one given __WALL). Where no
// child can be made, the steps run here.
//
// `steps` must take no lock and allocate nothing: another thread of the
// program may hold the allocator's lock at the moment the program is killed,
// and would never let it go. Whatever the steps need is made before. What
// they write to memory may not reach the caller (a system that makes the
// child as a copy of the program); what they report is their result, 0 to
// 255. Returns that result, or unbroken_lost.
int run_unbroken(int (*steps)(void *), void *arg);

}  // namespace oskel

#endif
