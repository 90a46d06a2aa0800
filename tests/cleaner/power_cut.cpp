/*
 * Replays a run's operation log up to operation n under the pessimistic power-cut model and
 * returns every distinct disk image that can remain. Files are indices into `synced`, which holds
 * each file's bytes as of its last sync. `now` maps the names the run sees, and `named` the names
 * already durable. Name changes made since their directory's last dirsync queue in `pending`. Each
 * chosen selection of them is replayed in order over `named`, and every name takes its file's
 * synced bytes.
 */
#include "power_cut.h"

#include <cstdlib>
#include <set>

namespace kvt {

namespace {

// A name change not yet durable. `file` is the new file's index for a create and unused otherwise.
struct NameChange {
  std::string op;      // create, rename, remove
  std::string path;    // the name changed
  std::string target;  // of a rename
  size_t file = 0;     // of a create
};

// The part of a path up to and including its last '/', or empty for a name directly in the data
// directory: "attach/notes.zip" gives "attach/".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::vector<FileSet> power_cut_images(const std::vector<std::string>& operations, const std::vector<FileSet>& states,
                                      long n, const std::string& prefix) {
  std::vector<Bytes> synced;                 // per file (inode): its bytes as of its last sync
  std::map<std::string, size_t> now, named;  // name -> file: as the run sees them, as on disk
  for (const auto& [name, bytes] : states[1]) {
    now[name] = named[name] = synced.size();
    synced.push_back(bytes);
  }
  std::vector<NameChange> pending;  // since the last sync of their directory
  // When the cut strikes before operation n, operations 1 to n-1 have happened; operation k is log
  // entry k-1.
  for (long k = 1; k < n; ++k) {
    const std::string& line = operations[static_cast<size_t>(k - 1)];
    // The op lies between the first two spaces, and the path is the rest, spaces included.
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    std::string op = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (path.compare(0, prefix.size(), prefix) == 0) path = path.substr(prefix.size());
    if (op == "create" && !now.count(path)) {
      now[path] = synced.size();
      synced.emplace_back();  // never synced: nothing of it on disk
      pending.push_back({op, path, "", now[path]});
    } else if (op == "sync" && now.count(path)) {
      // states[k+1] holds the files after operation k, so the sync captures what was written; a
      // file missing there counts as empty.
      const FileSet& after = states[static_cast<size_t>(k + 1)];
      auto it = after.find(path);
      synced[now[path]] = it == after.end() ? Bytes() : it->second;
    } else if (op == "rename" && now.count(path) && path.ends_with(".kvtmp")) {
      std::string target = path.substr(0, path.size() - 6);
      now[target] = now[path];
      now.erase(path);
      pending.push_back({op, path, target, 0});
    } else if (op == "remove") {
      now.erase(path);
      pending.push_back({op, path, "", 0});
    } else if (op == "dirsync") {
      // "/" and "." mean the data directory itself, whose names have an empty directory part. The
      // durable names there become the run's current ones, and that directory's pending changes
      // are dropped.
      std::string dir = path == "/" || path == "." ? std::string() : path;
      for (auto it = named.begin(); it != named.end();)
        it = directory_of(it->first) == dir ? named.erase(it) : std::next(it);
      for (const auto& [name, file] : now)
        if (directory_of(name) == dir) named[name] = file;
      std::vector<NameChange> rest;
      for (const NameChange& c : pending)
        if (directory_of(c.path) != dir) rest.push_back(c);
      pending = rest;
    }
  }
  // Every subset of the pending changes when they are few, else each prefix.
  std::vector<std::vector<bool>> choices;
  size_t m = pending.size();
  // Up to four changes give all 2^m subsets (at most 16), with bit i choosing change i. More
  // changes give the m+1 prefixes.
  if (m <= 4) {
    for (size_t mask = 0; mask < (size_t{1} << m); ++mask) {
      std::vector<bool> c(m);
      for (size_t i = 0; i < m; ++i) c[i] = (mask >> i) & 1;
      choices.push_back(c);
    }
  } else {
    for (size_t p = 0; p <= m; ++p) {
      std::vector<bool> c(m, false);
      for (size_t i = 0; i < p; ++i) c[i] = true;
      choices.push_back(c);
    }
  }
  std::vector<FileSet> images;
  std::set<FileSet> seen;
  // A chosen rename applies only if its source exists in this image, since whatever made the
  // source may not be chosen. A created file that was never synced appears empty.
  for (const auto& c : choices) {
    std::map<std::string, size_t> names = named;
    for (size_t i = 0; i < m; ++i) {
      if (!c[i]) continue;
      const NameChange& ch = pending[i];
      if (ch.op == "create") {
        names[ch.path] = ch.file;
      } else if (ch.op == "rename" && names.count(ch.path)) {
        names[ch.target] = names[ch.path];
        names.erase(ch.path);
      } else if (ch.op == "remove") {
        names.erase(ch.path);
      }
    }
    FileSet image;
    for (const auto& [name, file] : names) image[name] = synced[file];
    // Duplicate images are kept once. The first image is always the one with no pending change
    // applied.
    if (seen.insert(image).second) images.push_back(image);
  }
  return images;
}

}  // namespace kvt
