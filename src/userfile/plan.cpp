// The plan of the data path: both ends measured in one round, and every
// decision made from what that round found.
#include "userfile/plan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace oskel {

// ====== Measuring both ends ======

namespace {

void measure_input(int in_fd, data_ends &e) {
  struct stat st;
  if (::fstat(in_fd, &st) != 0) {
    e.unknown = true;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  e.in = input_kind::regular;
  e.in_size = st.st_size;
  e.in_at = ::lseek(in_fd, 0, SEEK_CUR);
  if (e.in_at >= 0 && e.in_at < st.st_size) e.in_left = static_cast<std::uint64_t>(st.st_size - e.in_at);
}

void measure_output(int out_fd, data_ends &e) {
  e.out = output_kind::own_file;
  e.out_at = ::lseek(out_fd, 0, SEEK_CUR);
  struct statfs fs;
  if (::fstatfs(out_fd, &fs) == 0) {
    if (fs.f_type == TMPFS_MAGIC) e.fs = file_system::memory;
    else if (fs.f_type == EXT4_SUPER_MAGIC) e.fs = file_system::ext4;
  }
  struct stat st;
  const int flags = ::fcntl(out_fd, F_GETFL);
  e.out_layable = e.out_at >= 0 && ::fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
                  st.st_size == e.out_at && flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_APPEND) == 0;
  // Past the process's file size limit, setting the length would raise
  // SIGXFSZ; the ordinary writes meet the limit as an error of the call.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) e.size_limit = 0;
  else if (limit.rlim_cur != RLIM_INFINITY) e.size_limit = limit.rlim_cur;
}

}  // namespace

data_ends measure_ends(int in_fd, int out_fd, bool own_file) {
  data_ends e;
  measure_input(in_fd, e);
  if (own_file && out_fd >= 0) measure_output(out_fd, e);
  return e;
}

// ====== Choosing the way ======

namespace {

// Threads for the CPUs this process may use, the calling thread aside.
int default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return default_threads_max;
  const int cpus = CPU_COUNT(&set);
  return cpus < 2 ? 0 : cpus - 1 > default_threads_max ? default_threads_max : cpus - 1;
}

// Workers for `layout`: the calling thread and its threads, at most workers_max.
int workers_for(const pump_layout &layout) {
  const int workers = 1 + (layout.threads < 0 ? default_threads() : layout.threads);
  return workers > workers_max ? workers_max : workers;
}

// The facts once `n` more bytes are written to the result's own file from
// where it stood.
data_ends after_written(data_ends e, std::size_t n) {
  if (e.out == output_kind::own_file && e.out_at >= 0) e.out_at += static_cast<off_t>(n);
  return e;
}

std::size_t digits(std::uint64_t v) {
  std::size_t n = 1;
  for (; v > 9; v /= 10) ++n;
  return n;
}

bool lays_in_place(const pump_plan &p, std::size_t head_len) {
  const data_ends &e = p.ends;
  if (p.workers < in_place_workers_min || p.page == 0 || p.chunk % p.page != 0) return false;
  if (e.in != input_kind::regular || e.fs != file_system::memory || !e.out_layable) return false;
  if (e.in_left < static_cast<std::uint64_t>(p.workers) * p.chunk) return false;
  const std::uint64_t total = head_len + e.in_left;
  if (total > static_cast<std::uint64_t>(INT64_MAX - e.out_at) || total > SIZE_MAX / 2) return false;
  return static_cast<std::uint64_t>(e.out_at) + total <= e.size_limit;
}

bool takes_room_first(const pump_plan &p, std::size_t head_len) {
  const data_ends &e = p.ends;
  if (e.in != input_kind::regular || e.fs != file_system::ext4 || e.out_at < 0) return false;
  if (e.in_left < room_chunks_min * p.chunk) return false;
  return head_len + e.in_left <= static_cast<std::uint64_t>(INT64_MAX - e.out_at);
}

// Into the result's own file, a first chunk short by where the file will
// stand within a page once the head is written puts every later write on
// page boundaries: no write then shares a page with the next.
std::size_t first_read(const pump_plan &p, std::size_t head_len) {
  const data_ends &e = p.ends;
  if (e.out != output_kind::own_file || p.page == 0 || p.chunk <= p.page || p.chunk % p.page != 0) return p.chunk;
  if (e.out_at < 0) return p.chunk;
  const auto pos = static_cast<std::uint64_t>(e.out_at) + head_len;
  return pos > 0 ? p.chunk - static_cast<std::size_t>(pos % p.page) : p.chunk;
}

// What every run of pump shares: its ends, chunk, page and workers.
pump_plan pump_basis(const data_ends &ends, std::size_t chunk, const pump_layout &layout) {
  pump_plan p;
  p.ends = ends;
  p.chunk = layout.chunk > 0 ? layout.chunk : chunk;
  const long page = ::sysconf(_SC_PAGESIZE);
  p.page = page > 0 ? static_cast<std::size_t>(page) : 0;
  p.workers = workers_for(layout);
  p.thread_limit = layout.thread_limit;
  return p;
}

// A run of pump after `head_len` bytes, in the first of the ways of
// pump_way whose condition holds.
pump_plan plan_pump(const data_ends &ends, std::size_t head_len, const pump_layout &layout) {
  pump_plan p = pump_basis(ends, default_chunk, layout);
  p.first_read = first_read(p, head_len);
  // Where the chunks after the first stand: a pipe's pages are read and
  // written from their starts.
  const data_ends &e = p.ends;
  const std::uint64_t in_pos = e.in == input_kind::regular && e.in_at >= 0 ? e.in_at + p.first_read : 0;
  const std::uint64_t out_pos =
      e.out == output_kind::own_file && e.out_at >= 0 ? static_cast<std::uint64_t>(e.out_at) + head_len + p.first_read : 0;
  p.lead = buffer_lead(in_pos, out_pos);
  if (lays_in_place(p, head_len)) p.way = pump_way::in_place;
  else if (takes_room_first(p, head_len)) p.way = pump_way::room_first;
  else p.way = pump_way::ordered;
  return p;
}

// The growing file: its stream after the first chunk, by the ordered
// writes through a sink whose places move as the size line grows, so no
// other way of pump_way applies; every read is a whole chunk, and the lead
// is for where the sink writes the first one after the head.
void plan_growing(data_plan &d, const data_ends &e, std::size_t header_base, const pump_layout &layout) {
  d.pump = pump_basis(e, growing_chunk, layout);
  const std::size_t chunk = d.pump.chunk;
  d.header_len = header_base + digits(chunk);
  d.pump.first_read = chunk;
  d.pump.lead = buffer_lead(0, d.header_len + chunk);
  d.pump.way = pump_way::ordered;
  // A move goes on mostly once the input has ended, when every CPU is free.
  const int workers = d.pump.workers;
  if (e.fs != file_system::other) d.moves = move_way::mapped;
  d.movers = workers > move_parts_max ? move_parts_max : workers;
  // With fewer workers the filler takes the CPU the writes need.
  if (e.fs == file_system::memory && workers >= in_place_workers_min) d.ahead = write_ahead::pages;
  else if (e.fs == file_system::ext4) d.ahead = write_ahead::room;
}

}  // namespace

std::size_t buffer_lead(std::uint64_t in_pos, std::uint64_t out_pos) {
  // The read copies to the lead from in_pos, the write from the lead to out_pos.
  if (!copy_aliases(0, in_pos) && !copy_aliases(out_pos, 0)) return 0;
  // Half a period from both where the two are too close for one lead.
  const std::uint64_t half = copy_aliases(out_pos, in_pos) ? alias_period / 2 : 0;
  return static_cast<std::size_t>((in_pos + half) % alias_period);
}

data_plan plan_data(const data_ends &ends, const data_job &job, const pump_layout &layout) {
  data_plan d;
  const bool regular = ends.in == input_kind::regular;
  if (job.kind == job_kind::pump) d.way = data_way::pumped;
  else if (ends.out == output_kind::own_file) d.way = regular ? data_way::one_pass : data_way::growing;
  else d.way = regular ? data_way::twice : data_way::spooled;
  switch (d.way) {
    case data_way::pumped:
      d.pump = plan_pump(ends, job.head_len, layout);
      break;
    case data_way::one_pass:
      d.header_len = job.header_base + digits(ends.in_left);
      d.pump = plan_pump(after_written(ends, d.header_len), 0, layout);
      break;
    case data_way::growing:
      plan_growing(d, ends, job.header_base, layout);
      break;
    case data_way::twice:
      d.pump = plan_pump(ends, 0, layout);
      if (ends.in_left >= checksum_chunks_min * d.pump.chunk) d.checksum_parts = d.pump.workers;
      break;
    case data_way::spooled:
      d.pump = plan_pump(ends, 0, layout);
      break;
  }
  return d;
}

}  // namespace oskel
