// Whole files read and replaced in one piece, for every file the programs keep (chains, pools, address books,
// wallets). Every operation reports failure only by its return value; a failed write also leaves errno set to
// its cause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Writes name + ".tmp", forces it to disk, renames it over name and syncs the folder. On any failure the ".tmp"
// is removed, the old file is left as it was and errno holds the cause of the first step that failed.
bool write_file_atomic(const std::string& name, const std::vector<uint8_t>& bytes);
// The whole file; false when it cannot be opened or read in full.
bool read_whole_file(const std::string& name, std::vector<uint8_t>* out);

// Writes all n bytes to fd, retrying short writes and EINTR; false on any error, with errno set (EIO for a write
// that made no progress without saying why).
bool write_all(int fd, const uint8_t* p, size_t n);
// Forces the folder entry of path (its parent folder) to disk, so a rename or link into it survives a crash.
void sync_parent_dir(const std::string& path);
