// kvcrunch2_benchbase: writes a large message base for the packer's
// benchmarks: bodies of realistic, varied sizes, reply chains in every area,
// and a share of deleted messages unlinked from their chains as the cleaner
// leaves them.
//   kvcrunch2_benchbase DIR MESSAGES [DELETED_PERCENT] [SEED]
// Prints "live_bytes N": the header and body bytes of the live messages,
// the amount a pack copies.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "exit_status.h"
#include "fixtures.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kvcrunch2_benchbase DIR MESSAGES [DELETED_PERCENT] [SEED]\n", stderr);
    return kv::kExitUsage;
  }
  std::string dir = std::string(argv[1]) + "/";
  int messages = std::atoi(argv[2]);
  int deleted_percent = argc > 3 ? std::atoi(argv[3]) : 50;
  std::mt19937 rng(argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1991u);
  auto pick = [&](unsigned n) { return rng() % n; };

  const int areas = 20;
  kvt::Base base;
  base.renumber = true;
  base.body_fill = false;
  for (int a = 1; a <= areas; ++a)
    base.areas.push_back(kvt::make_area(static_cast<int16_t>(a), "Area " + std::to_string(a)));

  std::map<std::pair<int, int>, int> last_of_topic;
  for (int i = 0; i < messages; ++i) {
    kvt::Msg m;
    m.area = static_cast<int16_t>(1 + pick(areas));
    m.name = "Caller " + std::to_string(pick(200));
    m.pattern = static_cast<unsigned>(i + 1);
    int topic = static_cast<int>(pick(60));
    m.subject = "Topic " + std::to_string(topic);
    auto key = std::make_pair(static_cast<int>(m.area), topic);
    auto it = last_of_topic.find(key);
    if (it != last_of_topic.end()) {
      m.prev = static_cast<int16_t>(it->second + 1);
      base.messages[static_cast<size_t>(it->second)].next = static_cast<int16_t>(i + 1);
    }
    last_of_topic[key] = i;
    base.messages.push_back(m);
  }
  for (auto& m : base.messages) {
    if (static_cast<int>(pick(100)) >= deleted_percent) continue;
    if (m.prev) base.messages[static_cast<size_t>(m.prev - 1)].next = m.next;
    if (m.next) base.messages[static_cast<size_t>(m.next - 1)].prev = m.prev;
    m.prev = m.next = 0;
    m.flags |= kv::kFlagDeleted;
  }

  // Bodies from a few hundred bytes to some 15 KB, most of them short, a
  // mean of about 3.5 KB.
  kv::Bytes body;
  unsigned long long live_bytes = 0;
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  for (size_t i = 0; i < base.messages.size(); ++i) {
    kvt::Msg& m = base.messages[i];
    size_t size = 200 + pick(2000) + (pick(4) == 0 ? pick(13000) : pick(3000));
    std::string text = "Message " + std::to_string(i + 1) + "\r\n";
    while (text.size() < size) text += line;
    text.resize(size);
    m.offset = static_cast<uint32_t>(body.size());
    m.length = static_cast<uint32_t>(text.size());
    body.append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (!(m.flags & kv::kFlagDeleted)) live_bytes += kv::kHeaderSize + m.length;
  }
  kvt::write_base(dir, base);
  kvt::write_file(dir + "msgbody.bbs", body);
  std::printf("live_bytes %llu\n", live_bytes);
  return 0;
}
