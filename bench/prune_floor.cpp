// prune_floor: the byte floor of a kvprune2 run, its baseline in
// bench/cases/kvprune2_floor.sh. It does only what a run that is one change
// of the base cannot do without, with plain system calls: msghead.bbs,
// msgdata.bbs, msglink.bbs and msgread.bbs each read once, whole; each
// written once, whole, as <name>.kvtmp and fsync'd; the list of attached
// files and the journal each written to a temporary file, fsync'd and
// renamed in, the directory fsync'd after each; the four renames and an
// fsync of the directory; the journal unlinked and the directory fsync'd;
// the attached files named in LIST unlinked and their directory fsync'd;
// the list unlinked and the directory fsync'd (the list's steps only when
// LIST names a file). The bytes it writes back are
// the ones it read (no decision is made): a bench tool, not a program of
// the suite.
//   prune_floor DIR ATTACH_DIR LIST [FILES]
// LIST holds the names (one a line) of the attached files the run deletes.
// FILES, when given, names the files swapped in instead of those four,
// separated by commas (kvrepair's floor: the files a repair replaces).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

std::vector<char> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) fail(path);
  off_t length = ::lseek(fd, 0, SEEK_END);
  std::vector<char> bytes(static_cast<size_t>(length));
  if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) fail(path);
  ::close(fd);
  return bytes;
}

void write_synced(const std::string& path, const std::vector<char>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail(path);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail(path);
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail(path);
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) fail(dir);
  ::close(fd);
}

void rename_in(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(from);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: prune_floor DIR ATTACH_DIR LIST [FILES]\n");
    return 2;
  }
  std::string dir = argv[1], attach = argv[2];
  std::vector<std::string> deleted;
  std::ifstream list(argv[3]);
  for (std::string name; std::getline(list, name);)
    if (!name.empty()) deleted.push_back(name);

  std::vector<std::string> files = {"msghead.bbs", "msgdata.bbs", "msglink.bbs", "msgread.bbs"};
  if (argc == 5) {
    files.clear();
    std::string names = argv[4];
    for (size_t at = 0; at <= names.size();) {
      size_t comma = names.find(',', at);
      if (comma == std::string::npos) comma = names.size();
      if (comma > at) files.push_back(names.substr(at, comma - at));
      at = comma + 1;
    }
  }
  std::vector<std::vector<char>> bytes;
  for (const std::string& f : files) bytes.push_back(read_whole(dir + f));
  for (size_t i = 0; i < files.size(); ++i) write_synced(dir + files[i] + ".kvtmp", bytes[i]);
  if (!deleted.empty()) {
    std::vector<char> names;
    for (const std::string& n : deleted) names.insert(names.end(), n.c_str(), n.c_str() + n.size() + 1);
    write_synced(dir + "kvprune2.del.kvtmp", names);
    rename_in(dir + "kvprune2.del.kvtmp", dir + "kvprune2.del");
    sync_dir(dir);
  }
  std::string journal = "KVJOURNAL 1\n";
  for (size_t i = 0; i < files.size(); ++i)
    journal += files[i] + ".kvtmp " + files[i] + " " + std::to_string(bytes[i].size()) + "\n";
  journal += "END 00000000\n";
  write_synced(dir + "kvprune2.jnl.kvtmp", std::vector<char>(journal.begin(), journal.end()));
  rename_in(dir + "kvprune2.jnl.kvtmp", dir + "kvprune2.jnl");
  sync_dir(dir);
  for (const std::string& f : files) rename_in(dir + f + ".kvtmp", dir + f);
  sync_dir(dir);
  if (::unlink((dir + "kvprune2.jnl").c_str()) != 0) fail("kvprune2.jnl");
  sync_dir(dir);
  if (!deleted.empty()) {
    for (const std::string& n : deleted)
      if (::unlink((attach + n).c_str()) != 0) fail(attach + n);
    sync_dir(attach);
    if (::unlink((dir + "kvprune2.del").c_str()) != 0) fail("kvprune2.del");
    sync_dir(dir);
  }
  return 0;
}
