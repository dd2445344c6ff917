#include "chain/state_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "chain/files.h"
#include "chain/params.h"
#include "crypto/bytes.h"

namespace {

const std::string kJournalMagic = "KALUNDO1";
const std::string kUtxoMagic = "KALUTXO1";

// undo.dat: the magic, two count slots, then the records.
constexpr uint64_t kSlotBytes = 64;
constexpr uint64_t kSlotsAt = 8;
constexpr uint64_t kRecordsAt = kSlotsAt + 2 * kSlotBytes;
// A record's payload before its undo bytes: block offset, size and checksum, header, id, undo checksum.
constexpr size_t kRecordPrefix = 8 + 4 + 8 + HEADER_SIZE + 32 + 8;
// Bytes around a record's payload: its size before, its checksum after.
constexpr size_t kRecordFrame = 4 + 8;
// Frames of framed files close after this many bytes; a reader refuses frames beyond the limit as damage.
constexpr size_t kFrameBytes = 1 << 20;
constexpr size_t kFrameLimit = 64 << 20;
// Pieces of undo.dat handed to the writer at a time.
constexpr size_t kPieceBytes = 1 << 20;

// One count slot of undo.dat.
struct Slot {
  uint64_t seq = 0;
  uint64_t count = 0;
  uint64_t end = 0;
  FileStamp chain;  // chain.dat when the slot was written
};

std::vector<uint8_t> encode_slot(const Slot& s) {
  Writer w;
  w.write_u64(s.seq);
  w.write_u64(s.count);
  w.write_u64(s.end);
  w.write_u64(s.chain.device);
  w.write_u64(s.chain.inode);
  w.write_u64(s.chain.size);
  w.write_u64(static_cast<uint64_t>(s.chain.modified_ns));
  std::vector<uint8_t> out = w.take();
  Writer sum;
  sum.write_u64(block_checksum(out.data(), out.size()));
  out.insert(out.end(), sum.data().begin(), sum.data().end());
  return out;
}

// False when the slot's checksum does not hold (never written, or torn).
bool decode_slot(const uint8_t* p, Slot* s) {
  if (load_le64(p + kSlotBytes - 8) != block_checksum(p, kSlotBytes - 8)) return false;
  Reader r(p, kSlotBytes - 8);
  s->seq = r.read_u64();
  s->count = r.read_u64();
  s->end = r.read_u64();
  s->chain.device = r.read_u64();
  s->chain.inode = r.read_u64();
  s->chain.size = r.read_u64();
  s->chain.modified_ns = static_cast<int64_t>(r.read_u64());
  return s->seq != 0;
}

// Appends the record of the active block at h to w; *place gets where its undo bytes will sit when w's first byte
// lands at file offset base.
void encode_record(const ChainState& state, uint64_t h, uint64_t base, Writer* w, ChainState::UndoPlace* place) {
  const StoredBlock& stored = state.stored_at(h);
  const std::vector<uint8_t> undo = state.undo_record(h);
  Writer payload;
  payload.reserve(kRecordPrefix + undo.size());
  payload.write_u64(stored.offset());
  payload.write_u32(static_cast<uint32_t>(stored.size()));
  payload.write_u64(stored.checksum());
  serialize_header(payload, state.header_at(h));
  payload.write_hash(state.id_at(h));
  const uint64_t undo_sum = block_checksum(undo.data(), undo.size());
  payload.write_u64(undo_sum);
  payload.write_bytes(undo);
  const uint64_t at = base + w->size();
  w->write_u32(static_cast<uint32_t>(payload.size()));
  w->write_bytes(payload.data());
  w->write_u64(block_checksum(payload.data().data(), payload.size()));
  *place = ChainState::UndoPlace{at + 4 + kRecordPrefix, undo_sum, static_cast<uint32_t>(undo.size())};
}

// Reads a file front to back through a window, so files of any size cost a few megabytes of memory.
class Sequential {
 public:
  Sequential(const BlockFile& file, uint64_t from, uint64_t to) : file_(file), next_(from), end_(to) {}

  // The next n bytes, or null when the range ends first or a read fails.
  const uint8_t* take(size_t n) {
    if (!fill(n)) return nullptr;
    const uint8_t* p = buf_.data() + pos_;
    pos_ += n;
    return p;
  }
  // At least min bytes (fewer only where the range ends) are in view from here; false on a read error.
  bool fill(size_t min) {
    if (buf_.size() - pos_ >= min) return true;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    const uint64_t want = std::max<uint64_t>(min - buf_.size(), kWindow);
    const uint64_t n = std::min<uint64_t>(want, end_ - next_);
    const size_t old = buf_.size();
    buf_.resize(old + n);
    if (n > 0 && !file_.read(next_, n, buf_.data() + old)) {
      buf_.resize(old);
      return false;
    }
    next_ += n;
    return buf_.size() >= min;
  }
  const uint8_t* view() const { return buf_.data() + pos_; }
  size_t in_view() const { return buf_.size() - pos_; }
  void skip(size_t n) { pos_ += n; }
  bool at_end() const { return pos_ == buf_.size() && next_ == end_; }
  // Offset in the file of the next byte take would give.
  uint64_t offset() const { return next_ - (buf_.size() - pos_); }

 private:
  static constexpr uint64_t kWindow = 4 << 20;
  const BlockFile& file_;
  uint64_t next_;
  uint64_t end_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// chain.dat's block count (at offset 4); false when the file is too short or unreadable.
bool chain_count(const BlockFile& chain, uint64_t* n) {
  uint64_t length = 0;
  if (!chain.length(&length) || length < 5) return false;
  uint8_t head[13] = {};
  const size_t got = static_cast<size_t>(std::min<uint64_t>(length, sizeof head));
  if (!chain.read(0, got, head)) return false;
  try {
    Reader r(head, got);
    r.seek(4);
    *n = r.read_var_count();
  } catch (const ReaderError&) {
    return false;
  }
  return *n > 0;
}

// Where the records end when the first n of the state's are in undo.dat.
uint64_t records_end(const ChainState& state, uint64_t n) {
  if (n == 0) return kRecordsAt;
  const ChainState::UndoPlace& last = state.undo_place(n - 1);
  return last.offset + last.size + 8;
}

struct SnapshotHead {
  Hash32 genesis{};
  uint64_t count = 0;  // blocks of the chain the set belongs to
  Hash32 tip{};
  uint64_t coins = 0;
  Amount supply = 0;
};

}  // namespace

StateFileNames state_files_of(const std::string& chain) {
  const size_t slash = chain.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : chain.substr(0, slash + 1);
  return StateFileNames{chain, dir + "undo.dat", dir + "utxo.dat"};
}

// ---- Framed files ------------------------------------------------------------------------------------------------

NextPiece framed_pieces(const std::string& magic, std::function<bool(Writer*)> more) {
  struct Progress {
    bool started = false;
    bool ended = false;
  };
  auto progress = std::make_shared<Progress>();
  return [progress, magic, more = std::move(more)](std::vector<uint8_t>* piece) {
    if (progress->ended) return;
    Writer body;
    bool going = true;
    while (going && body.size() < kFrameBytes) going = more(&body);
    Writer out;
    if (!progress->started) {
      out.write_bytes(reinterpret_cast<const uint8_t*>(magic.data()), magic.size());
      progress->started = true;
    }
    auto frame = [&](const std::vector<uint8_t>& payload) {
      out.write_u32(static_cast<uint32_t>(payload.size()));
      out.write_bytes(payload);
      out.write_u64(block_checksum(payload.data(), payload.size()));
    };
    if (body.size() > 0) frame(body.data());
    if (!going) {
      frame({});
      progress->ended = true;
    }
    *piece = out.take();
  };
}

FramedReader::FramedReader(const std::string& name, const std::string& magic) {
  file_ = BlockFile::open(name);
  if (!file_) return;
  std::vector<uint8_t> head(magic.size());
  ok_ = file_->read(0, head.size(), head.data()) && std::equal(head.begin(), head.end(), magic.begin());
  pos_ = magic.size();
}

bool FramedReader::next(std::vector<uint8_t>* payload) {
  if (!ok_ || ended_) return false;
  uint8_t size_bytes[4];
  ok_ = file_->read(pos_, 4, size_bytes);
  const uint32_t size = ok_ ? load_le32(size_bytes) : 0;
  ok_ = ok_ && size <= kFrameLimit;
  if (ok_) {
    payload->resize(size + 8);
    ok_ = file_->read(pos_ + 4, payload->size(), payload->data());
  }
  if (ok_) {
    const uint64_t sum = load_le64(payload->data() + size);
    payload->resize(size);
    ok_ = sum == block_checksum(payload->data(), size);
  }
  if (!ok_) return false;
  pos_ += 4 + size + 8;
  if (size == 0) {
    ended_ = true;
    return false;
  }
  return true;
}

// ---- Loading -----------------------------------------------------------------------------------------------------

// Builds a ChainState from the state files; a friend of ChainState, as the chain file's decoder is.
class StateLoader {
 public:
  StateLoader(const StateFileNames& names, const ChainState& like, StateLoad* how)
      : names_(names), fresh_(like.params()), how_(how) {
    fresh_.clear_active();
  }

  // True with *state replaced when the state files describe chain.dat (or a chain it extends) well enough.
  bool load(ChainState* state) {
    chain_ = BlockFile::open(names_.chain);
    if (!chain_ || !chain_count(*chain_, &count_) || !chain_->length(&chain_length_)) return false;
    if (!read_journal() || !read_snapshot()) return false;
    // The set is that of snapshot_.count blocks: the journal's blocks above it go on, as recorded.
    for (uint64_t h = snapshot_.count; h < fresh_.next_height(); ++h) {
      std::vector<uint8_t> undo;
      apply_block(fresh_.utxo, fresh_.block_at(h), h, &undo);
      if (undo != fresh_.undo_record(h)) return false;
      ++how_->applied;
    }
    if (!replay_tail()) return false;
    fresh_.file_ = chain_;
    how_->from_state = true;
    how_->snapshot_count = snapshot_.count;
    how_->snapshot_tip = snapshot_.tip;
    *state = std::move(fresh_);
    return true;
  }

 private:
  // The journal's records, as long as they describe chain.dat: each pushed onto fresh_ with its undo record left in
  // undo.dat. When chain.dat's stamp is the one the journal last recorded, nobody has written chain.dat since and
  // the records are taken as they are; otherwise every record's block is compared with chain.dat's bytes.
  // One record of undo.dat as read: the block's place in chain.dat, header and id, and where its undo bytes are.
  struct Record {
    uint64_t offset = 0;
    uint32_t block_size = 0;
    uint64_t block_sum = 0;
    BlockHeader header;
    Hash32 id{};
    ChainState::UndoPlace undo;
  };

  // The next whole record of in, or false when there is none (the range ends, or a record's checksum fails).
  static bool next_record(Sequential& in, Record* out) {
    const uint64_t at = in.offset();
    const uint8_t* size_bytes = in.take(4);
    if (size_bytes == nullptr) return false;
    const uint32_t size = load_le32(size_bytes);
    if (size < kRecordPrefix) return false;
    // In 64 bits: a size near 2^32 must not wrap to a few bytes and send the checksum read far past them.
    const uint8_t* payload = in.take(size_t{size} + 8);
    if (payload == nullptr || load_le64(payload + size) != block_checksum(payload, size)) return false;
    // The size check above makes every read of the prefix fit.
    Reader r(payload, size);
    out->offset = r.read_u64();
    out->block_size = r.read_u32();
    out->block_sum = r.read_u64();
    out->header = deserialize_header(r);
    out->id = r.read_hash();
    const uint64_t undo_sum = r.read_u64();
    out->undo = ChainState::UndoPlace{at + 4 + kRecordPrefix, undo_sum, static_cast<uint32_t>(r.remaining())};
    return true;
  }

  // The journal's records, as long as they describe chain.dat, put on fresh_ with their undo records left in
  // undo.dat. When chain.dat's stamp is the one the journal last recorded, nobody has written chain.dat since and
  // the records are taken as they are; otherwise every record's block is compared with chain.dat's bytes.
  // A first pass finds how many records hold and their ids; the index's entries are then made in the order of
  // their ids, which costs a long chain far less than inserting them in height order, and a second pass fills them.
  bool read_journal() {
    std::shared_ptr<const BlockFile> undo = BlockFile::open(names_.undo);
    if (!undo) return false;
    uint8_t head[kRecordsAt];
    if (!undo->read(0, sizeof head, head) || !std::equal(kJournalMagic.begin(), kJournalMagic.end(), head)) {
      return false;
    }
    Slot slot;
    bool found = false;
    for (int i = 0; i < 2; ++i) {
      Slot s;
      if (decode_slot(head + kSlotsAt + i * kSlotBytes, &s) && (!found || s.seq > slot.seq)) {
        slot = s;
        found = true;
      }
    }
    uint64_t undo_length = 0;
    if (!found || !undo->length(&undo_length) || slot.end > undo_length || slot.end < kRecordsAt) return false;
    FileStamp chain_now;
    const bool trusted = system_file_writer().stamp(names_.chain, &chain_now) && chain_now == slot.chain;

    const Hash32& genesis = genesis_id(fresh_.params());
    const uint64_t first_offset = 4 + VarCount::encoded_size(count_);
    // Neither count is more than a claim (a damaged or made-up file may say anything); no more records can follow
    // than the counted bytes hold, so that bounds what is reserved below.
    const uint64_t most =
        std::min({slot.count, count_, (slot.end - kRecordsAt) / (kRecordFrame + kRecordPrefix) + 1});
    std::vector<std::pair<Hash32, uint64_t>> ids;  // (id, height) of each record that holds
    ids.reserve(most);
    // With room for half as many again, so the first block after start-up does not copy the whole table.
    fresh_.undo_places_.reserve(most + most / 2);
    uint64_t expect = first_offset;  // where the next record's block must start in chain.dat
    {
      Sequential records(*undo, kRecordsAt, slot.end);
      Sequential blocks(*chain_, first_offset, chain_length_);
      Record rec;
      while (ids.size() < most && next_record(records, &rec)) {
        if (rec.offset != expect || rec.block_size == 0 || rec.offset + rec.block_size + 32 > chain_length_) break;
        if (ids.empty() && rec.id != genesis) return false;
        if (!trusted) {
          const uint8_t* bytes = blocks.take(static_cast<size_t>(rec.block_size) + 32);
          if (bytes == nullptr || block_checksum(bytes, rec.block_size) != rec.block_sum ||
              !std::equal(rec.id.begin(), rec.id.end(), bytes + rec.block_size)) {
            break;
          }
        }
        ids.emplace_back(rec.id, ids.size());
        fresh_.undo_places_.push_back(rec.undo);
        expect = rec.offset + rec.block_size + 32;
      }
    }
    if (ids.empty()) return false;
    const uint64_t n = ids.size();
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return hash_less(a.first, b.first); });
    // A chain file may repeat an id; push_entry then decides which entry answers for it, so such a journal goes
    // the way of blocks pushed one by one.
    bool repeats = false;
    for (size_t i = 1; i < n && !repeats; ++i) repeats = ids[i].first == ids[i - 1].first;
    if (!repeats) {
      fresh_.active_.resize(n);
      for (const auto& [id, height] : ids) {
        fresh_.active_[height] = &*fresh_.index_.emplace_hint(fresh_.index_.end(), id, BlockIndexEntry{});
      }
    }
    std::vector<std::pair<Hash32, uint64_t>>().swap(ids);
    Sequential records(*undo, kRecordsAt, slot.end);
    Record rec;
    double work = 0.0;
    uint64_t h = 0;
    for (; h < n && next_record(records, &rec); ++h) {
      StoredBlock stored(chain_, rec.offset, rec.block_size, rec.block_sum);
      if (repeats) {
        fresh_.push_entry(rec.header, std::move(stored), rec.id);
        continue;
      }
      if (h > 0) work += difficulty(fresh_.params(), rec.header.bits);
      // The entries are the loader's own until the state is handed over.
      BlockIndexEntry& e = const_cast<ChainState::Node*>(fresh_.active_[h])->second;
      e = BlockIndexEntry{rec.header, std::move(stored), h, work};
      if (h > 0 && fresh_.active_[h - 1]->first == rec.header.prev) {
        e.parent = &fresh_.active_[h - 1]->second;
      } else {
        fresh_.link_parent(e);
      }
    }
    if (h != n || fresh_.next_height() != n) return false;  // undo.dat changed between the passes
    fresh_.undo_filed_ = n;
    fresh_.undo_file_ = undo;
    how_->journal_blocks = n;
    JournalLayout& j = how_->journal;
    j.usable = system_file_writer().stamp(names_.undo, &j.stamp);
    // Counted records beyond the usable ones stay counted until the first save cuts them: it finds fewer records
    // filed than counted.
    j.count = std::max(slot.count, n);
    j.end = slot.count > n ? slot.end : records_end(fresh_, n);
    j.seq = slot.seq;
    j.first_offset = first_offset;
    j.chain = slot.chain;
    j.reader = undo;
    tail_from_ = expect;
    return true;
  }

  // utxo.dat's coins, when it names a block of the journal.
  bool read_snapshot() {
    FramedReader in(names_.utxo, kUtxoMagic);
    std::vector<uint8_t> frame;
    bool have_head = false;
    try {
      while (in.next(&frame)) {
        Reader r(frame);
        if (!have_head) {
          snapshot_.genesis = r.read_hash();
          snapshot_.count = r.read_u64();
          snapshot_.tip = r.read_hash();
          snapshot_.coins = r.read_u64();
          snapshot_.supply = r.read_u64();
          if (snapshot_.genesis != genesis_id(fresh_.params()) || snapshot_.count == 0 ||
              snapshot_.count > fresh_.next_height() || fresh_.id_at(snapshot_.count - 1) != snapshot_.tip) {
            return false;
          }
          have_head = true;
        }
        while (r.remaining() > 0) {
          OutPoint op;
          op.txid = r.read_hash();
          op.index = r.read_u32();
          CoinView coin;
          coin.amount = r.read_u64();
          coin.height = r.read_u64();
          coin.coinbase = r.read_u8() != 0;
          const uint64_t lock_size = r.read_var_count();
          if (lock_size > r.remaining()) return false;
          coin.lock = LockView(frame.data() + r.pos(), static_cast<size_t>(lock_size));
          r.seek(r.pos() + static_cast<size_t>(lock_size));
          if (!fresh_.utxo.append_sorted(op, coin)) return false;
        }
      }
    } catch (const ReaderError&) {
      return false;
    }
    return have_head && in.ended() && fresh_.utxo.size() == snapshot_.coins &&
           fresh_.utxo.total() == snapshot_.supply;
  }

  // chain.dat's blocks after the journal's last, put on the chain as the chain file loader puts them.
  bool replay_tail() {
    Sequential in(*chain_, tail_from_, chain_length_);
    while (fresh_.next_height() < count_) {
      // A block is decoded from what is in view; one that runs past the view is tried again with a wider one.
      for (size_t want = 1 << 16;; want *= 2) {
        in.fill(want);
        try {
          Reader r(in.view(), in.in_view());
          Block b = deserialize_block(r);
          const size_t size = r.pos();
          const Hash32 id = r.read_hash();
          if (block_size(b) != size) {
            // Kept in its shortest form, as saving writes it.
            fresh_.push_stored(b, serialize_block(b), id);
          } else {
            fresh_.push_stored(b, StoredBlock(chain_, in.offset(), size, block_checksum(in.view(), size)), id);
          }
          in.skip(size + 32);
          ++how_->applied;
          break;
        } catch (const ReaderError&) {
          // Everything to the end of the file was in view: the block is cut short.
          if (in.in_view() < want) return false;
        }
      }
    }
    return true;
  }

  const StateFileNames& names_;
  ChainState fresh_;
  StateLoad* how_;
  std::shared_ptr<const BlockFile> chain_;
  uint64_t count_ = 0;
  uint64_t chain_length_ = 0;
  uint64_t tail_from_ = 0;
  SnapshotHead snapshot_;
};

bool load_chain_with_state(const StateFileNames& names, ChainState* state, StateLoad* how) {
  StateLoad local;
  StateLoad& report = how != nullptr ? *how : local;
  report = StateLoad{};
  {
    StateLoader loader(names, *state, &report);
    if (loader.load(state)) return true;
  }
  report = StateLoad{};
  if (!load_chain(names.chain, state, ChainStorage::Disk)) return false;
  report.applied = state->next_height();
  return true;
}

// ---- Saving ------------------------------------------------------------------------------------------------------

StateFileSaver::StateFileSaver(StateFileNames names, FileWriter& io) : names_(std::move(names)), io_(&io) {}

void StateFileSaver::adopt(const StateLoad& load, const ChainState& state) {
  journal_ = load.journal;
  journal_chain_ = state.chain_file();
  snapshot_known_ = load.from_state;
  snapshot_height_ = load.snapshot_count - 1;
  snapshot_id_ = load.snapshot_tip;
}

bool StateFileSaver::write_slot(uint64_t seq, uint64_t count, uint64_t end, const FileStamp& chain_stamp) {
  const std::vector<uint8_t> bytes = encode_slot(Slot{seq, count, end, chain_stamp});
  return io_->write_at(names_.undo, kSlotsAt + (seq % 2) * kSlotBytes, bytes.data(), bytes.size());
}

bool StateFileSaver::save_undo(ChainState& state) {
  const BlockFile* chain = state.chain_file();
  if (chain == nullptr) return true;  // no block is in a chain file yet: there is nothing to describe
  const uint64_t n = state.next_height();
  FileStamp now;
  if (journal_.usable && (!io_->stamp(names_.undo, &now) || !(now == journal_.stamp))) journal_.usable = false;
  if (journal_.usable && chain != journal_chain_) {
    // chain.dat was replaced: the records still hold when every block they describe sits where they say, which for
    // the same blocks written the same way means the first one starts where it did.
    bool same = state.stored_at(0).file() == chain && state.stored_at(0).offset() == journal_.first_offset;
    for (uint64_t h = 1; same && h < state.undo_filed(); ++h) same = state.stored_at(h).file() == chain;
    journal_.usable = same;
    journal_chain_ = chain;
  }
  FileStamp chain_stamp;
  if (!io_->stamp(names_.chain, &chain_stamp)) chain_stamp = FileStamp{};
  // Only blocks stored in the chain file can be described; the records go up to the first that is not.
  const uint64_t m = journal_.usable ? state.undo_filed() : 0;
  uint64_t top = m;
  while (top < n && state.stored_at(top).file() == chain) ++top;
  if (!journal_.usable) {
    // Records of blocks that cannot be described any more come back to memory until they can be.
    state.undo_to_memory(std::min(top, state.undo_filed()));
    return top == 0 || rewrite_undo(state, top, chain_stamp);
  }
  if (top == m && m == journal_.count && chain_stamp == journal_.chain) return true;

  journal_.usable = false;  // until the file is as described again
  if (m < journal_.count) {
    // Cut first, so the count never covers a record being overwritten.
    if (!write_slot(journal_.seq + 1, m, records_end(state, m), chain_stamp) || !io_->sync(names_.undo)) return false;
    ++journal_.seq;
  }
  const uint64_t end = records_end(state, m);
  uint64_t base = end;
  std::vector<ChainState::UndoPlace> places;
  Writer piece;
  for (uint64_t h = m; h < top; ++h) {
    places.emplace_back();
    encode_record(state, h, base, &piece, &places.back());
    if (piece.size() >= kPieceBytes || h + 1 == top) {
      if (!io_->write_at(names_.undo, base, piece.data().data(), piece.size())) return false;
      base += piece.size();
      piece = Writer();
    }
  }
  if (top > m && !io_->sync(names_.undo)) return false;
  // The new count needs no sync of its own: lost, it leaves the older count, which a load takes as well.
  if (!write_slot(journal_.seq + 1, top, base, chain_stamp)) return false;
  ++journal_.seq;
  journal_.count = top;
  journal_.end = base;
  journal_.chain = chain_stamp;
  if (top > m) state.undo_placed(journal_.reader, m, places);
  const int saved = errno;
  journal_.usable = io_->stamp(names_.undo, &journal_.stamp);
  errno = saved;
  return true;
}

bool StateFileSaver::rewrite_undo(ChainState& state, uint64_t top, const FileStamp& chain_stamp) {
  journal_.usable = false;
  uint64_t end = kRecordsAt;
  for (uint64_t h = 0; h < top; ++h) end += kRecordFrame + kRecordPrefix + state.undo_place(h).size;
  std::vector<ChainState::UndoPlace> places;
  places.reserve(top);
  uint64_t h = 0;
  uint64_t base = 0;
  const bool ok = io_->replace_streamed(names_.undo, [&](std::vector<uint8_t>* out) {
    Writer piece;
    if (base == 0) {
      piece.write_bytes(reinterpret_cast<const uint8_t*>(kJournalMagic.data()), kJournalMagic.size());
      piece.write_bytes(encode_slot(Slot{1, top, end, chain_stamp}));
      piece.write_bytes(std::vector<uint8_t>(kSlotBytes, 0));
    }
    while (h < top && piece.size() < kPieceBytes) {
      places.emplace_back();
      encode_record(state, h++, base, &piece, &places.back());
    }
    base += piece.size();
    *out = piece.take();
  });
  if (!ok) return false;
  std::shared_ptr<const BlockFile> reader = BlockFile::open(names_.undo);
  // The file is written; if it cannot be read back the records simply stay in memory.
  if (!reader) return true;
  state.undo_placed(reader, 0, places);
  journal_.count = top;
  journal_.end = end;
  journal_.seq = 1;
  journal_.first_offset = state.stored_at(0).offset();
  journal_.chain = chain_stamp;
  journal_.reader = std::move(reader);
  journal_chain_ = state.chain_file();
  const int saved = errno;
  journal_.usable = io_->stamp(names_.undo, &journal_.stamp);
  errno = saved;
  return true;
}

bool StateFileSaver::save_utxo(const ChainState& state) {
  const UtxoSet& set = state.utxo;
  auto it = set.begin();
  bool head = false;
  auto more = [&](Writer* w) {
    if (!head) {
      w->write_hash(genesis_id(state.params()));
      w->write_u64(state.next_height());
      w->write_hash(state.tip_id());
      w->write_u64(set.size());
      w->write_u64(set.total());
      head = true;
      return it != set.end();
    }
    const auto& [op, coin] = *it;
    w->write_hash(op.txid);
    w->write_u32(op.index);
    w->write_u64(coin.amount);
    w->write_u64(coin.height);
    w->write_u8(coin.coinbase ? 1 : 0);
    w->write_var_count(coin.lock.size());
    w->write_bytes(coin.lock.data(), coin.lock.size());
    return ++it != set.end();
  };
  return io_->replace_streamed(names_.utxo, framed_pieces(kUtxoMagic, more));
}

bool StateFileSaver::snapshot_due(const ChainState& state, uint64_t interval) const {
  if (!snapshot_known_) return true;
  if (snapshot_height_ > state.tip_height() || state.id_at(snapshot_height_) != snapshot_id_) return true;
  return state.tip_height() - snapshot_height_ >= interval;
}

void StateFileSaver::snapshot_written(const ChainState& state) {
  snapshot_known_ = true;
  snapshot_height_ = state.tip_height();
  snapshot_id_ = state.tip_id();
}
