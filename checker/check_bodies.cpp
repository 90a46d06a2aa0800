#include <algorithm>
#include <string>
#include <vector>

#include "body.h"
#include "findings.h"
#include "frame.h"
#include "header.h"

namespace kv::check {

namespace {

struct Range {
  uint64_t start;
  uint64_t end;
  long message;
};

// Bytes covered by the union of ranges sorted by start.
uint64_t covered(const std::vector<Range>& sorted) {
  uint64_t total = 0, reach = 0;
  for (const Range& g : sorted) {
    uint64_t from = std::max(g.start, reach);
    if (g.end > from) total += g.end - from;
    reach = std::max(reach, g.end);
  }
  return total;
}

// What one pass over the bodies in header order finds.
struct BodyScan {
  uint64_t live_sum = 0;      // bytes of live bodies, as far as they lie in the file
  uint64_t deleted_sum = 0;   // the same for deleted messages
  bool plain = true;          // every body after the one before it, none beyond the end: the totals are sums
  bool live_in_order = true;  // every live body after the live one before it
};

// Reports bodies beyond the end of msgbody.bbs and live bodies out of
// header order, and sums the bodies, in one pass in header order.
BodyScan scan_bodies(const Base& b, Report& r, uint64_t size) {
  BodyScan scan;
  uint64_t prev_end_all = 0, prev_live_end = 0;
  long prev_live = 0;
  for (size_t k = 0; k < b.headers.size(); ++k) {
    const HeaderInfo& h = b.headers[k];
    if (h.length == 0) continue;
    long m = static_cast<long>(k + 1);
    bool dead = h.flags & kFlagDeleted;
    uint64_t start = h.offset, end = start + h.length;
    if (end > size) {
      std::string text =
          format("message %ld: body of %lu byte%s at %lu runs past the end of msgbody.bbs (%llu byte%s)", m,
                 static_cast<unsigned long>(h.length), plural(h.length), static_cast<unsigned long>(h.offset),
                 static_cast<unsigned long long>(size), plural(static_cast<long long>(size)));
      if (dead)
        notice(r, Class::kMessageBodies, text + "; the message is deleted", kByCrunch);
      else
        error(r, Class::kMessageBodies, text, kByNone);
      scan.plain = false;
    }
    if (start < prev_end_all) scan.plain = false;
    prev_end_all = end;
    (dead ? scan.deleted_sum : scan.live_sum) += std::min(end, size) - std::min(start, size);
    if (dead) continue;
    if (prev_live != 0 && start < prev_live_end) {
      scan.live_in_order = false;
      notice(r, Class::kMessageBodies,
             format("message %ld: body at %lu starts before the end of message %ld's body (%llu): out of header order, "
                    "kvcrunch2 -w cannot pack in place",
                    m, static_cast<unsigned long>(h.offset), prev_live, static_cast<unsigned long long>(prev_live_end)),
             kByCrunch);
    }
    prev_live = m;
    prev_live_end = end;
  }
  return scan;
}

// The ranges of all bodies, cut to the file, and of the live ones as they
// stand, each sorted by start.
void sorted_body_ranges(const Base& b, uint64_t size, std::vector<Range>& ranges, std::vector<Range>& live_ranges) {
  for (size_t k = 0; k < b.headers.size(); ++k) {
    const HeaderInfo& h = b.headers[k];
    if (h.length == 0) continue;
    Range g{h.offset, static_cast<uint64_t>(h.offset) + h.length, static_cast<long>(k + 1)};
    if (!(h.flags & kFlagDeleted)) live_ranges.push_back(g);
    ranges.push_back(Range{std::min(g.start, size), std::min(g.end, size), g.message});
  }
  auto by_start = [](const Range& x, const Range& y) {
    return x.start != y.start ? x.start < y.start : x.message < y.message;
  };
  std::sort(live_ranges.begin(), live_ranges.end(), by_start);
  std::sort(ranges.begin(), ranges.end(), by_start);
}

// Overlaps of live bodies: each body against the furthest-reaching one before it.
void report_overlaps(Report& r, const std::vector<Range>& live_ranges) {
  uint64_t reach = 0;
  long owner = 0;
  for (const Range& g : live_ranges) {
    if (owner != 0 && g.start < reach)
      error(r, Class::kMessageBodies,
            format("message %ld: body shares bytes with the body of message %ld", g.message, owner), kByCrunch);
    if (g.end > reach) {
      reach = g.end;
      owner = g.message;
    }
  }
}

}  // namespace

// Bodies (class 7): every range inside msgbody.bbs, no two live bodies
// sharing bytes, live bodies in header order (a notice), and the totals.
void check_bodies(const Base& b, Report& r) {
  int64_t length;
  os::FileHandle f = open_optional(b, r, "msgbody.bbs", Class::kMessageBodies, nullptr, length);
  if (!f) {
    if (b.body_referenced)
      error(r, Class::kMessageBodies, "msgbody.bbs not found, and headers name bodies in it", kByNone);
    else
      notice(r, Class::kMessageBodies, "msgbody.bbs not found (no header names a body)", kByNone);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(length);
  BodyScan scan = scan_bodies(b, r, size);
  uint64_t live_bytes = scan.live_sum, deleted_bytes = scan.deleted_sum, unreferenced = 0;
  if (scan.plain && scan.live_in_order) {
    unreferenced = size - scan.live_sum - scan.deleted_sum;
  } else {
    // Bodies that overlap or run past the end: the totals are unions.
    std::vector<Range> ranges, live_ranges;
    sorted_body_ranges(b, size, ranges, live_ranges);
    if (!scan.live_in_order) report_overlaps(r, live_ranges);
    for (Range& g : live_ranges) {
      g.start = std::min(g.start, size);
      g.end = std::min(g.end, size);
    }
    uint64_t any = covered(ranges);
    live_bytes = covered(live_ranges);
    deleted_bytes = any - live_bytes;
    unreferenced = size - any;
  }
  info(r, Class::kMessageBodies,
       format("msgbody.bbs: %llu byte%s: %llu live, %llu deleted, %llu unreferenced",
              static_cast<unsigned long long>(size), plural(static_cast<long long>(size)),
              static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(deleted_bytes),
              static_cast<unsigned long long>(unreferenced)));
}

}  // namespace kv::check
