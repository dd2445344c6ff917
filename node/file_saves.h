// What the node says about its own file writes (chain.dat, mempool.dat, peers.dat): a line when a file starts
// failing, and one when it is written again. A disk that stays full or a folder that stays read-only must not add
// a line per block, and a failure must never stop the node: the next change of the data is simply written again.
#pragma once

#include <map>
#include <mutex>
#include <string>

class FileSaves {
 public:
  FileSaves() = default;
  FileSaves(const FileSaves&) = delete;
  FileSaves& operator=(const FileSaves&) = delete;

  // Records one attempt to write `file`: ok, or failed with error number `error`. Returns the line to log:
  // "cannot write <file>: <reason>" when the file starts failing or now fails for another reason,
  // "<file> written again" on the first success after a failure, "" when nothing changed (a success after
  // successes, the same failure again). Files are tracked independently. Thread-safe.
  std::string record(const std::string& file, bool ok, int error);

 private:
  std::mutex m_;  // a leaf: held only inside record
  std::map<std::string, int> failing_;  // file -> error number of its last write, for files whose last write failed
};

// record(file, ok, errno) and log_line of the result when there is one. Call right after the write, so that errno
// is still the write's.
void note_save(FileSaves& saves, const std::string& file, bool ok);
