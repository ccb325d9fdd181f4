// Room taken first: on ext4 the room for a result of known length is taken
// before it is written, as one unwritten extent past the file's end, so
// that its writes find their blocks allocated rather than reserving them a
// page at a time. Whether the file system grants it only the run tells:
// without room the ordered writes go on as ever.
#include <unistd.h>

#include "sysio/room.h"
#include "userfile/sink.h"
#include "userfile/ways.h"

namespace oskel {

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

}  // namespace oskel
