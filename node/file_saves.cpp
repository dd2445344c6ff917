/*
 * Reduces save results to the changes worth logging: failing_ holds just the files whose last
 * write failed, with the reason.
 */
#include "node/file_saves.h"

#include <cerrno>
#include <system_error>

#include "node/log.h"

std::string FileSaves::record(const std::string& file, bool ok, int error) {
  std::lock_guard<std::mutex> lock(m_);
  auto it = failing_.find(file);
  if (ok) {
    if (it == failing_.end()) return std::string();
    failing_.erase(it);
    return file + " written again";
  }
  if (it != failing_.end() && it->second == error) return std::string();
  failing_[file] = error;
  return "cannot write " + file + ": " + std::system_category().message(error);
}

void note_save(FileSaves& saves, const std::string& file, bool ok) {
  // Copied first, because the locking and string work in record could change errno.
  const int error = errno;
  std::string line = saves.record(file, ok, error);
  if (!line.empty()) log_line(line);
}
