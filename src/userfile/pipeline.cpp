// The data path: pump carries out the plan made for its two ends in the
// way the plan names (the ways are listed, best first, in plan.h).
#include "userfile/pipeline.h"

#include "userfile/ways.h"

namespace oskel {

int pump(const pump_plan &plan, int in_fd, std::uint8_t *head, std::size_t head_len, const pump_sink &out,
         cipher_stream &cipher, direction dir, stream_totals &totals) {
  switch (plan.way) {
    case pump_way::in_place: {
      // Whether the kernel lays the result in place, and whether the input
      // keeps its length meanwhile, only the run tells: where not, nothing
      // has moved and the ordered writes do the work.
      const way_result r = pump_in_place(plan, in_fd, head, head_len, out.fd, cipher, dir, totals);
      if (r != way_result::not_taken) return result_code(r);
      break;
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
  const data_plan plan = plan_data(ends, data_job{job_kind::pump, head_len, 0}, layout);
  return pump(plan.pump, in_fd, head, head_len, out, cipher, dir, totals);
}

}  // namespace oskel
