// The state files: what a start would otherwise rebuild by replaying every transaction of chain.dat, kept beside it
// so that a start costs reading them. chain.dat stays the one source of truth and keeps its format: each state file
// names the blocks it describes, is checked against chain.dat when read, and is left unused (the chain is replayed
// as before, and the node writes the file anew) when it is missing, damaged or describes another chain. Deleting
// them costs one slow start.
//
// "undo.dat", the journal of the active chain: per block, in height order, its place in chain.dat (offset, size,
// checksum of its bytes), its header, its id and its undo record. The node keeps it in step with chain.dat after
// every save: blocks taken off are cut (the count is lowered first), new ones appended after the last counted one,
// then the count is raised. The count lives in two alternating slots, each with its checksum, so a torn write of one
// leaves the other; every record carries its own checksum. A reader therefore takes the longest prefix of whole
// records that still matches chain.dat; anything after it is replayed from chain.dat.
//
// "utxo.dat", the UTXO set at one block of the journal (named by count and id), written whole now and then
// (write_file_atomic, never in place) as checked frames. Loading applies the journal's blocks above it.
//
// Crash behaviour: whatever the point at which writing any of these files stops, the next load either uses what it
// finds or replays chain.dat; it never produces a state that differs from replaying chain.dat.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/block_file.h"
#include "chain/chainstate.h"
#include "chain/serialize.h"
#include "util/files.h"

struct StateFileNames {
  std::string chain;  // "chain.dat"
  std::string undo;   // "undo.dat"
  std::string utxo;   // "utxo.dat"
};
// The names of the state files in chain's folder.
StateFileNames state_files_of(const std::string& chain);

// What a load found of undo.dat, so the saver of the same files can go on appending to it.
struct JournalLayout {
  bool usable = false;   // the fields below describe the file; false: the first save rewrites it whole
  uint64_t count = 0;    // records counted
  uint64_t end = 0;      // byte offset just past the last counted record
  uint64_t seq = 0;      // sequence number of the slot counting them
  uint64_t first_offset = 0;  // chain.dat offset of the genesis block its records were placed against
  FileStamp chain;       // chain.dat's stamp that slot recorded
  FileStamp stamp;       // undo.dat as it was found
  std::shared_ptr<const BlockFile> reader;  // undo.dat opened for reading the records back
};

// How a chain was loaded.
struct StateLoad {
  bool from_state = false;     // the block index, undo records and UTXO set came from the state files
  uint64_t applied = 0;        // blocks applied to the UTXO set from chain.dat (every block when !from_state)
  uint64_t journal_blocks = 0; // blocks the journal described and chain.dat still held
  uint64_t snapshot_count = 0; // blocks of the chain utxo.dat's set belongs to
  Hash32 snapshot_tip{};       // and the id of the last of them
  JournalLayout journal;
};

// Loads chain.dat into *state as load_chain(names.chain, state, ChainStorage::Disk) does, with the same resulting
// chain, UTXO set and undo records, taking from the state files whatever still describes chain.dat. False, with
// *state unchanged, exactly when chain.dat itself does not load.
[[nodiscard]] bool load_chain_with_state(const StateFileNames& names, ChainState* state, StateLoad* how = nullptr);

// Keeps the state files of one chain in step with a ChainState. Not thread-safe: the caller serialises calls (the
// node under chain_lock). Every write goes through io, so a test can cut it anywhere.
class StateFileSaver {
 public:
  explicit StateFileSaver(StateFileNames names, FileWriter& io = system_file_writer());

  // Takes over undo.dat as the load found it, so the first save appends instead of rewriting it.
  void adopt(const StateLoad& load, const ChainState& state);

  // Brings undo.dat up to the active chain, as far as the chain's blocks are stored in its chain file (call it
  // right after chain.dat was saved and the blocks pointed at it): records of blocks no longer active are cut, new
  // ones appended, and their undo records then read back from the file instead of kept in memory. The file is
  // rewritten whole when this saver does not know it (first call, after a failure, a stamp that changed, or the
  // chain's blocks moved to a file where they sit at other offsets). False with errno set when a write failed.
  [[nodiscard]] bool save_undo(ChainState& state);

  // Replaces utxo.dat with the set at state's tip. False with errno set on failure (the old file stays).
  [[nodiscard]] bool save_utxo(const ChainState& state);

  // Whether utxo.dat (and whatever the caller writes with it) should be written again: never written by this
  // saver, its block has left the active chain, or the tip has grown interval blocks past it.
  [[nodiscard]] bool snapshot_due(const ChainState& state, uint64_t interval) const;
  // Records that the snapshots were written for state's tip.
  void snapshot_written(const ChainState& state);

 private:
  [[nodiscard]] bool rewrite_undo(ChainState& state, uint64_t top, const FileStamp& chain_stamp);
  [[nodiscard]] bool write_slot(uint64_t seq, uint64_t count, uint64_t end, const FileStamp& chain_stamp);

  StateFileNames names_;
  FileWriter* io_;
  JournalLayout journal_;
  const BlockFile* journal_chain_ = nullptr;  // the chain file the records' places are in
  bool snapshot_known_ = false;
  uint64_t snapshot_height_ = 0;
  Hash32 snapshot_id_{};
};

// Framed files: an 8-byte magic, then frames of u32 size, payload and u64 block_checksum(payload); an empty frame
// ends the file. Used for whole snapshots such as utxo.dat, written by FileWriter::replace_streamed.
//
// The pieces of such a file: more(w) appends items to *w and returns false after the last one. A frame holds whole
// items and closes after about a megabyte, so only one frame is ever in memory.
NextPiece framed_pieces(const std::string& magic, std::function<bool(Writer*)> more);

// Reads a framed file frame by frame.
class FramedReader {
 public:
  // Opens name and checks its magic; ok() is false when either fails.
  FramedReader(const std::string& name, const std::string& magic);
  [[nodiscard]] bool ok() const { return ok_; }
  // The next frame's payload: true with it in *payload, false at the end frame (then ended()) or when the file is
  // damaged or short (then !ok()).
  [[nodiscard]] bool next(std::vector<uint8_t>* payload);
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  std::shared_ptr<const BlockFile> file_;
  uint64_t pos_ = 0;
  bool ok_ = false;
  bool ended_ = false;
};
