#include "userfile/files.h"

#include "messages/messages.h"
#include "sysio/io.h"

#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace oskel {

int key_table_from(const std::uint8_t *data, std::size_t n, key_table &table) {
  if (n < table.size()) return 1;
  std::memcpy(table.data(), data, table.size());
  return 0;
}

int read_key_table(int fd, const out_file &out, key_table &table) {
  // Straight into the table: a second copy of the key would only need wiping.
  if (read_full(fd, table.data(), table.size()) != static_cast<long long>(table.size())) return 1;
  return out_is_file(out, fd) ? 1 : 0;
}

namespace {

int write_target(void *to, const std::uint8_t *data, std::size_t n) {
  return out_write(*static_cast<out_file *>(to), data, n);
}

// The result is a file of its own, which pump may lay in place, unless the
// target is written directly.
bool own_result(const out_file &out) { return out.mode != out_mode::direct; }

}  // namespace

pump_sink to_target(out_file &out) { return pump_sink{out.fd, write_target, &out, own_result(out)}; }

data_ends measure_ends(int in_fd, const out_file &out) { return measure_ends(in_fd, out.fd, own_result(out)); }

int open_with_key(keyed_command &c, std::initializer_list<command_file> files) {
  if (open_command(c.files, files) != 0) return 1;
  return read_key_table(c.files.input[0].fd, c.files.out, c.table.value);
}

int move_bytes(int fd, off_t from, off_t to, std::uint64_t n, block_buffer &buf) {
  for (std::uint64_t done = 0; done < n;) {
    const std::size_t len = n - done < buf.size ? static_cast<std::size_t>(n - done) : buf.size;
    // Moving towards the start, the front goes first; towards the end, the back.
    const auto rel = static_cast<off_t>(to < from ? done : n - done - len);
    if (pread_full(fd, buf.data.get(), len, from + rel) != static_cast<long long>(len)) return 1;
    if (pwrite_full(fd, buf.data.get(), len, to + rel) != 0) return 1;
    done += len;
  }
  return 0;
}

int copy_to(int fd, off_t offset, std::uint64_t n, out_file &out, block_buffer &buf) {
  // An empty write puts what standard output holds first, as out_write does.
  if (out_write(out, buf.data.get(), 0) != 0) return 1;
  return copy_range(fd, offset, out.fd, -1, n, buf);
}

}  // namespace oskel
