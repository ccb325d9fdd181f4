// The symbolic link walk that binds a target path to a directory and a name
// in it by the kernel's own rules, so that the file written is the one a
// shell's redirection would write.
#ifndef OSKEL_SYSIO_SYMLINK_WALK_H
#define OSKEL_SYSIO_SYMLINK_WALK_H

#include <sys/stat.h>

#include <climits>

namespace oskel {

// How many links a walk follows before it gives up, as the kernel does.
constexpr int max_link_hops = 40;

// Opens the directory part of `path` (relative to `at`, following every link
// in it as the kernel does) and stores the last component in `name`. Returns
// the descriptor, or -1 when the path ends in a slash (it names a directory)
// or a part is too long.
int open_parent(int at, const char *path, char (&name)[NAME_MAX + 1]);

// Binds the target to a directory and a name in it, by the kernel's rules.
// The kernel resolves the whole path first; then the last component's links
// are walked one at a time, each only where the kernel itself follows it
// now (a link of another user's in a sticky directory is refused under
// fs.protected_symlinks) and read only while it is still the link the kernel
// looked at, each directory opened by the kernel's walk. The walk must end
// at the very file the kernel found, or at no file where it found none.
// `st` describes what the name holds; st_mode is 0 for a name that does not
// exist. Returns the directory (the caller closes it), or -1.
int bind_name(const char *path, char (&name)[NAME_MAX + 1], struct stat &st);

}  // namespace oskel

#endif
