// The data path: pump carries out the plan made for its two ends, in the
// way the plan names (the ways are listed, best first, in plan.h), and the
// transform of a chunk where it stands, which every way shares.
#include "userfile/pipeline.h"

#include <unistd.h>

#include "sysio/io.h"
#include "userfile/ways.h"

namespace oskel {

// ====== The transform ======

std::uint8_t transform_into(const cipher_stream &cipher, direction dir, const std::uint8_t *from, std::uint8_t *to,
                            std::size_t n, std::uint64_t at, std::uint8_t reg) {
  for (std::size_t done = 0; done < n;) {
    std::size_t len = n - done < piece ? n - done : piece;
    const std::uint8_t *p = from + done;
    std::uint8_t *q = to + done;
    if (dir == direction::encrypt) {
      reg = crc8_update(reg, p, len);
      cipher_encrypt_at(cipher, at + done, p, q, len);
    } else {
      cipher_decrypt_at(cipher, at + done, p, q, len);
      reg = crc8_update(reg, q, len);
    }
    done += len;
  }
  return reg;
}

int sink_write(const pump_sink &out, const std::uint8_t *data, std::size_t n) {
  return out.write != nullptr ? out.write(out.to, data, n) : write_full(out.fd, data, n);
}

// ====== Room taken first ======

namespace {

// On ext4 the room for a result of known length is taken before it is
// written, as one unwritten extent past the file's end: its writes then
// find their blocks allocated rather than reserving them a page at a time.
// What a shorter input did not fill is given back at the end. Without room
// the ordered writes go on as ever.
way_result pump_room_first(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len,
                           const pump_sink &out, cipher_stream &cipher, direction dir, stream_totals &totals) {
  const off_t len = static_cast<off_t>(head_len + plan.ends.in_left);
  const bool taken = take_room(out.fd, plan.ends.out_at, len) == room_taken::yes;
  const way_result r = pump_ordered(plan, in_fd, head, head_len, out, cipher, dir, totals);
  if (r != way_result::done || !taken) return r;
  // An input that was shorter than its size leaves room past the result's
  // end: cutting the file at its own length gives it back.
  const off_t end = ::lseek(out.fd, 0, SEEK_CUR);
  if (end < 0 || (end < plan.ends.out_at + len && ::ftruncate(out.fd, end) != 0)) return way_result::failed;
  return r;
}

}  // namespace

// ====== pump ======

int pump(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out,
         cipher_stream &cipher, direction dir, stream_totals &totals) {
  switch (plan.way) {
    case pump_way::in_place: {
      const way_result r = pump_in_place(plan, in_fd, head, head_len, out.fd, cipher, dir, totals);
      if (r != way_result::not_taken) return result_code(r);
      break;  // the ordered writes do the work
    }
    case pump_way::room_first:
      return result_code(pump_room_first(plan, in_fd, head, head_len, out, cipher, dir, totals));
    case pump_way::ordered:
      break;
  }
  return result_code(pump_ordered(plan, in_fd, head, head_len, out, cipher, dir, totals));
}

int pump(int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out, cipher_stream &cipher,
         direction dir, stream_totals &totals, const pump_layout &layout) {
  const data_ends ends = measure_ends(in_fd, out.fd, out.own_file);
  return pump(plan_pump(ends, head_len, layout), in_fd, head, head_len, out, cipher, dir, totals);
}

}  // namespace oskel
