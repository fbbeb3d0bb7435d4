/*
 * Builds the lists and names an engine would hand out and keeps, for each pointer handed out, the
 * block to free and the function that frees it. The Make methods finish an object before passing
 * it to Track, which enters it in live_; Release takes it out and frees it, while Keep moves it to
 * kept_, where only Clear reaches it. One mutex guards both maps and the count of bad releases.
 */
#include "engine_objects.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace holmvik::testing {
namespace {

// The list header with its entries and names beside it, so that one pointer frees all.
struct FileListBlock {
  EngineFileList list;
  std::vector<EngineFileEntry> entries;
  std::vector<std::u16string> names;
};

void DestroyFileList(void* object) { delete static_cast<FileListBlock*>(object); }
void DestroyProcessList(void* object) { ::operator delete(object); }
void DestroyName(void* object) { delete[] static_cast<rk_char*>(object); }

// The loop writes no terminator, so the field must already be zeroed, as MakeProcessList does.
// With 4 units, "abcdef" is stored as "abc" and the last unit stays 0.
template <std::size_t Units>
void CopyTerminated(rk_char (&field)[Units], const std::u16string& text) {
  std::size_t units = std::min<std::size_t>(text.size(), Units - 1);
  for (std::size_t i = 0; i < units; ++i) field[i] = static_cast<rk_char>(text[i]);
}

}  // namespace

EngineFileList* EngineObjects::MakeFileList(const std::vector<FakeEntry>& entries) {
  auto* block = new FileListBlock;
  // A short string may hold its text inside the string object, so a growing vector would move it
  // and leave entry.Name dangling; reserving first keeps each c_str() in place.
  block->names.reserve(entries.size());
  block->entries.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    block->names.push_back(entries[i].name);
    EngineFileEntry& entry = block->entries[i];
    std::memset(&entry, 0, sizeof entry);
    entry.Name = reinterpret_cast<const rk_char*>(block->names.back().c_str());
    entry.Attributes = entries[i].attributes;
    entry.DetectionId = entries[i].detection;
  }
  // The last Next stays null from the memset. Comparing i + 1 also copes with an empty list, where
  // size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) block->entries[i].Next = &block->entries[i + 1];
  block->list.First = entries.empty() ? nullptr : &block->entries[0];
  Track(&block->list, block, &DestroyFileList);
  return &block->list;
}

EngineProcessList* EngineObjects::MakeProcessList(const std::vector<FakeProcess>& processes, uint32_t examined) {
  std::size_t count = processes.size();
  // An empty list still gets room for one entry: 0 and 1 processes give the same size, 3 give the
  // header plus three entries.
  std::size_t bytes = offsetof(EngineProcessList, Entries) + (count ? count : 1) * sizeof(EngineProcessEntry);
  auto* made = static_cast<EngineProcessList*>(::operator new(bytes));
  std::memset(made, 0, bytes);
  made->Count = static_cast<uint32_t>(count);
  made->Examined = examined;
  for (std::size_t i = 0; i < count; ++i) {
    made->Entries[i].Number = processes[i].number;
    CopyTerminated(made->Entries[i].Name, processes[i].name);
    CopyTerminated(made->Entries[i].Detail, processes[i].detail);
  }
  Track(made, made, &DestroyProcessList);
  return made;
}

rk_char* EngineObjects::MakeName(const std::u16string& text) {
  auto* name = new rk_char[text.size() + 1];
  for (std::size_t i = 0; i < text.size(); ++i) name[i] = static_cast<rk_char>(text[i]);
  name[text.size()] = 0;
  Track(name, name, &DestroyName);
  return name;
}

void EngineObjects::Track(const void* handedOut, void* object, Destroy destroy) {
  std::lock_guard<std::mutex> guard(mutex_);
  live_[handedOut] = Owned{object, destroy};
}

void EngineObjects::Keep(const void* object) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = live_.find(object);
  if (found == live_.end()) return;
  kept_.insert(*found);
  live_.erase(found);
}

bool EngineObjects::Release(const void* object) {
  Owned owned{};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = live_.find(object);
    if (found == live_.end()) {
      ++badReleases_;
      return false;
    }
    owned = found->second;
    // Taken out while the lock is held, so of two threads releasing the same pointer one frees it
    // and the other counts a bad release.
    live_.erase(found);
  }
  owned.destroy(owned.object);
  return true;
}

std::size_t EngineObjects::Outstanding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return live_.size();
}

int EngineObjects::BadReleases() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return badReleases_;
}

void EngineObjects::Clear() {
  std::map<const void*, Owned> live, kept;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    live.swap(live_);
    kept.swap(kept_);
    badReleases_ = 0;
  }
  for (auto& entry : live) entry.second.destroy(entry.second.object);
  for (auto& entry : kept) entry.second.destroy(entry.second.object);
}

}  // namespace holmvik::testing
