/*
 * Keeps programme records together with the memory their text views point into. New texts go into
 * the list's own Storage, while copying or appending a list duplicates only the records and shares
 * the other list's storages through kept_.
 */
#include "epg/programmes.h"

#include <algorithm>
#include <cstring>

#include "epg/huge_pages.h"

namespace veltrano::epg {

// Decoded texts are few and small; chunks keep them off the general heap and
// never move, so views into them stay valid while the storage grows.
struct ProgrammeList::Storage {
  static constexpr std::size_t kChunk = 64 * 1024;

  std::shared_ptr<const std::string> text;
  std::vector<std::unique_ptr<char[]>> chunks;
  char* cur = nullptr;
  std::size_t left = 0;

  std::string_view store(std::string_view s) {
    if (s.empty()) return {};
    // A text is never split: the unused tail of the current chunk is abandoned. With 100 bytes
    // left, a 300-byte text opens a 65536-byte chunk and leaves 65236; a 70000-byte text gets a
    // chunk of exactly its size.
    if (s.size() > left) {
      std::size_t size = std::max(kChunk, s.size());
      chunks.push_back(std::make_unique_for_overwrite<char[]>(size));
      cur = chunks.back().get();
      left = size;
    }
    std::memcpy(cur, s.data(), s.size());
    std::string_view out(cur, s.size());
    cur += s.size();
    left -= s.size();
    return out;
  }
};

ProgrammeList::ProgrammeList() : own_(std::make_shared<Storage>()) {}

ProgrammeList::ProgrammeList(std::shared_ptr<const std::string> text) : ProgrammeList() {
  own_->text = std::move(text);
}

// The copy gets a fresh Storage for later texts, so two lists never advance the same chunk cursor;
// the old one is only kept alive.
ProgrammeList::ProgrammeList(const ProgrammeList& other)
    : items_(other.items_), own_(std::make_shared<Storage>()), kept_(other.kept_) {
  own_->text = other.own_->text;
  kept_.push_back(other.own_);
}

ProgrammeList& ProgrammeList::operator=(const ProgrammeList& other) {
  if (this != &other) *this = ProgrammeList(other);
  return *this;
}

void ProgrammeList::reserve(std::size_t n) {
  // Must be read before reserve() changes the capacity. A list with items would have them moved
  // into the new block, touching it.
  bool fresh = items_.empty() && n > items_.capacity();
  items_.reserve(n);
  // The new block is untouched until programmes are appended.
  if (fresh) adviseHugePages(items_.data(), items_.capacity() * sizeof(Programme));
}

void ProgrammeList::addCopy(const Programme& p) {
  Programme c = p;
  c.ChannelID = store(p.ChannelID);
  c.Title = store(p.Title);
  c.SubTitle = store(p.SubTitle);
  c.Desc = store(p.Desc);
  c.Elements = store(p.Elements);
  items_.push_back(c);
}

void ProgrammeList::append(const ProgrammeList& other) {
  if (other.empty()) return;
  if (&other == this) {
    // Inserting a vector's own range into itself is not allowed, hence the temporary.
    std::vector<Programme> again(items_);
    items_.insert(items_.end(), again.begin(), again.end());
    return;
  }
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  if (std::find(kept_.begin(), kept_.end(), other.own_) == kept_.end()) kept_.push_back(other.own_);
  // Views in the other list may point into storages it only kept, so those are needed too.
  for (const auto& k : other.kept_) {
    if (std::find(kept_.begin(), kept_.end(), k) == kept_.end()) kept_.push_back(k);
  }
}

std::string_view ProgrammeList::store(std::string_view s) { return own_->store(s); }

const std::shared_ptr<const std::string>& ProgrammeList::text() const noexcept { return own_->text; }

}  // namespace veltrano::epg
