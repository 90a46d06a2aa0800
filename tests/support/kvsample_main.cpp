// kvsample: writes a sample data directory for the demo and the benchmarks.
//   kvsample DIR [-m messages] [-a areas] [-u users] [-p attach%] [-d deleted%]
//                [-s subjects (0: all distinct)] [-r seed] [-n: no attached files]
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame.h"
#include "sample_base.h"

namespace {
const char* const kUsage =
    "usage: kvsample DIR [-m messages] [-a areas] [-u users] [-p attach%] [-d deleted%] "
    "[-s subjects] [-r seed] [-n]\n";
}  // namespace

int main(int argc, char** argv) {
  kv::handle_help_and_version(argc, argv, "kvsample",
                              std::string(kUsage) + "  -h, -?, --help: this help; --version: the version\n");
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  kvt::SampleOptions o;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "-n") { o.attach_files = false; continue; }
    if (i + 1 >= argc) break;
    int v = std::atoi(argv[++i]);
    if (opt == "-m") o.messages = v;
    else if (opt == "-a") o.areas = v;
    else if (opt == "-u") o.users = v;
    else if (opt == "-p") o.attach_percent = v;
    else if (opt == "-d") o.deleted_percent = v;
    else if (opt == "-s") o.subjects = v;
    else if (opt == "-r") o.seed = static_cast<unsigned>(v);
  }
  ::mkdir(argv[1], 0755);
  kvt::generate_sample_base(argv[1], o);
  return 0;
}
