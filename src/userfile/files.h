// Pieces the two user-file commands share: the block size, the key table
// read from a signature file, the writer of a target, a move within a file
// and a copy between files.
#ifndef OSKEL_USERFILE_FILES_H
#define OSKEL_USERFILE_FILES_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "keygen/keygen.h"
#include "output/command.h"
#include "output/output.h"
#include "sysio/secrets.h"
#include "userfile/pipeline.h"
#include "userfile/sink.h"

namespace oskel {

// Reads the first 256 bytes of a signature file. Returns 0, or 1 when the
// file holds fewer or cannot be read, or when `out` would replace it:
// writing over the signature file would destroy the key the command uses.
[[nodiscard]] int read_key_table(int fd, const out_file &out, key_table &table);

// What both user-file commands hold: the files of every command and the key
// table of the signature file, wiped when the command ends.
struct keyed_command {
  command_files files;
  secret<key_table> table;
  explicit keyed_command(const char *target) : files(target) {}
};

// The start of both user-file commands: open_command over `files`, whose
// first input is the signature file, then its key table. Returns 0, or 1
// when the command fails with "File read error!".
[[nodiscard]] int open_with_key(keyed_command &c, std::initializer_list<command_file> files);

// The key table from the first `n` bytes of a signature file: its first 256
// bytes, whatever they are; what follows them is not part of it. Returns 0,
// or 1 when there are fewer.
[[nodiscard]] int key_table_from(const std::uint8_t *data, std::size_t n, key_table &table);

// Where pump writes a command's result: through out_write, so that a
// target written directly gets it after what standard output already holds.
pump_sink to_target(out_file &out);

// Both ends of a command's data path: the input `in_fd`, and the result's
// own file unless the target is written directly.
data_ends measure_ends(int in_fd, const out_file &out);

// Moves the `n` bytes at `from` of the file `fd` to `to`, within the file,
// through `buf`, in blocks taken from the end that is not overwritten
// first. Returns 0, or 1 on a read or write error.
[[nodiscard]] int move_bytes(int fd, off_t from, off_t to, std::uint64_t n, block_buffer &buf);

// Copies `n` bytes from `fd` at `offset` to the end of `out`. Returns 0 or 1.
[[nodiscard]] int copy_to(int fd, off_t offset, std::uint64_t n, out_file &out, block_buffer &buf);

}  // namespace oskel

#endif
