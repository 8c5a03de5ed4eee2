// ProgrammeList: programmes together with the storage their texts point into.
//
// Guides are large, so the reader does not copy programme texts: a list read
// from XMLTV shares the decompressed guide text (shared_ptr) and keeps the few
// texts that needed entity or CDATA decoding in an arena it owns. Copies and
// appends share storage instead of copying texts. A Programme taken out of a
// list is valid only while some list holding that storage lives.
//
// Thread-safety: a const list may be read from any number of threads; adding
// to a list needs exclusive access to that list (copies have their own arena).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "epg/model.h"

namespace veltrano::epg {

class ProgrammeList {
 public:
  ProgrammeList();
  // A list whose views may point into `text` (kept alive by the list).
  explicit ProgrammeList(std::shared_ptr<const std::string> text);

  ProgrammeList(const ProgrammeList& other);
  ProgrammeList& operator=(const ProgrammeList& other);
  ProgrammeList(ProgrammeList&&) noexcept = default;
  ProgrammeList& operator=(ProgrammeList&&) noexcept = default;
  ~ProgrammeList() = default;

  std::span<const Programme> items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  const Programme& operator[](std::size_t i) const noexcept { return items_[i]; }
  auto begin() const noexcept { return items_.cbegin(); }
  auto end() const noexcept { return items_.cend(); }

  void reserve(std::size_t n);

  // Appends p with its texts copied into this list's storage; p's views may
  // point anywhere.
  void addCopy(const Programme& p);
  // Appends every programme of `other`, sharing its storage.
  void append(const ProgrammeList& other);
  // Copies s into this list's storage and returns the stored view.
  std::string_view store(std::string_view s);
  // Appends p as is: its views must already point into this list's storage
  // (the shared text or views returned by store()).
  void addStored(const Programme& p) { items_.push_back(p); }

  // The shared text this list was created over (null when none).
  const std::shared_ptr<const std::string>& text() const noexcept;

 private:
  struct Storage;
  std::vector<Programme> items_;
  std::shared_ptr<Storage> own_;
  std::vector<std::shared_ptr<const Storage>> kept_;
};

}  // namespace veltrano::epg
