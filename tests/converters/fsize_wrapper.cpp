// kvfsize: runs a program the way it runs on a disk that fills up: with
// SIGXFSZ ignored, under `prlimit --fsize=LIMIT`, so that every write past
// LIMIT bytes of a file fails instead of ending the process.
//
// Usage: kvfsize LIMIT PROGRAM [ARGS...]
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  std::signal(SIGXFSZ, SIG_IGN);
  std::string limit = std::string("--fsize=") + argv[1];
  std::vector<char*> args{const_cast<char*>("prlimit"), limit.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("prlimit", args.data());
  return 127;
}
