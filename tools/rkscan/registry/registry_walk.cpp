#include "registry_walk.h"

#include <algorithm>
#include <utility>

namespace rkscan::registry {
namespace {

enum class Listing { Subkeys, Values };

// One listing of one key, up to the per-key bound.
struct Names {
  std::vector<std::u16string> names;
  bool failed = false;
  bool cut = false;  // more entries than the bound
};

Names List(RegistryViews& views, KeyHandle key, Listing listing, bool native, uint32_t bound) {
  Names result;
  for (uint32_t index = 0;; ++index) {
    if (index >= bound) {
      result.cut = true;
      break;
    }
    std::u16string name;
    ListStatus status;
    if (listing == Listing::Subkeys) {
      status = native ? views.NativeSubkey(key, index, &name) : views.Win32Subkey(key, index, &name);
    } else {
      status = native ? views.NativeValue(key, index, &name) : views.Win32Value(key, index, &name);
    }
    if (status == ListStatus::End) break;
    if (status == ListStatus::Failed) {
      result.failed = true;
      break;
    }
    if (!native) name = std::u16string(AsWin32Sees(name));
    result.names.push_back(std::move(name));
  }
  return result;
}

bool Holds(const std::vector<std::u16string>& sorted, const std::u16string& name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

bool HoldsNul(std::u16string_view name) { return name.find(u'\0') != std::u16string_view::npos; }

// Bounds reached, told once each with the first key where it happened.
struct LimitNotes {
  uint64_t cutKeys = 0, deepKeys = 0;
  std::u16string firstCut, firstDeep;
  bool totalReached = false;
};

std::string Utf8Of(std::u16string_view text) {
  // Paths here are shown in a sentence; the report escapes them when it prints the entries
  // themselves, so only the plain ASCII form is kept and the rest marked.
  std::string out;
  for (char16_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

class Walker {
 public:
  Walker(RegistryViews& views, const WalkLimits& limits, const std::function<bool()>& interrupted, RegistryScan* scan)
      : views_(views), limits_(limits), interrupted_(interrupted), scan_(scan) {}

  // False when interrupted.
  bool WalkRoot(const Root& root) {
    if (notes_.totalReached) return true;
    KeyHandle key = nullptr;
    bool missing = false, isLink = false;
    if (!views_.OpenRoot(root.nativePath, &key, &missing, &isLink)) {
      if (missing && root.optional) {
        scan_->missingLocations.push_back(root.shownPath);
      } else {
        ++scan_->keysNotCompared;
      }
      return true;
    }
    if (isLink) {
      // The same key as another location, reached by its own path.
      ++scan_->linksSkipped;
      views_.Close(key);
      return true;
    }
    path_ = root.shownPath;
    std::vector<Frame> stack;
    stack.push_back(Frame{key, CompareKey(key), 0, path_.size()});
    bool finished = true;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next >= top.children.size()) {
        views_.Close(top.key);
        stack.pop_back();
        continue;
      }
      const std::u16string& child = top.children[top.next++];
      path_.resize(top.pathLength);
      if (interrupted_()) {
        finished = false;
        break;
      }
      if (visited_ >= limits_.maxKeys) {
        notes_.totalReached = true;
        break;
      }
      if (stack.size() > limits_.maxDepth) {
        if (notes_.deepKeys++ == 0) notes_.firstDeep = path_ + u"\\" + child;
        continue;
      }
      KeyHandle childKey = nullptr;
      bool isLink = false;
      if (!views_.OpenChild(top.key, child, &childKey, &isLink)) {
        ++scan_->keysNotCompared;  // gone meanwhile, or not open to us
        continue;
      }
      path_ += u"\\";
      path_ += child;
      if (isLink) {
        // A link's own values are its target's name; what it leads to is walked where it is.
        ++scan_->linksSkipped;
        views_.Close(childKey);
        continue;
      }
      const std::size_t length = path_.size();
      stack.push_back(Frame{childKey, CompareKey(childKey), 0, length});
    }
    for (Frame& frame : stack) views_.Close(frame.key);
    return finished;
  }

  void Finish() {
    if (notes_.cutKeys) {
      scan_->limits.push_back(std::to_string(notes_.cutKeys) + " key(s) hold more than " +
                              std::to_string(limits_.maxEntriesPerKey) +
                              " subkeys or values; those were not compared (first: " + Utf8Of(notes_.firstCut) + ")");
    }
    if (notes_.deepKeys) {
      scan_->limits.push_back(std::to_string(notes_.deepKeys) + " key(s) lie more than " +
                              std::to_string(limits_.maxDepth) + " levels deep and were not compared (first: " +
                              Utf8Of(notes_.firstDeep) + ")");
    }
    if (notes_.totalReached) {
      scan_->limits.push_back("the walk ended after " + std::to_string(limits_.maxKeys) + " keys");
    }
  }

 private:
  struct Frame {
    KeyHandle key;
    std::vector<std::u16string> children;  // subkeys both views list, still to walk
    std::size_t next;
    std::size_t pathLength;
  };

  // Both views of one key: the native listings taken before and after the Win32 ones.
  struct Listings {
    Names win32Keys, win32Values, nativeKeys, nativeValues;
    bool stateFailed = false;
    bool Failed() const {
      return stateFailed || win32Keys.failed || nativeKeys.failed || win32Values.failed || nativeValues.failed;
    }
    bool Cut() const { return win32Keys.cut || nativeKeys.cut || win32Values.cut || nativeValues.cut; }
  };

  static bool SameNames(std::vector<std::u16string> a, std::vector<std::u16string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
  }

  // Lists the key in both views; true when the key held still meanwhile. Index-based listings
  // skip an entry when an earlier one goes or comes during them, so a difference between the
  // views counts only when the key's state (its time stamp moves on every entry that comes,
  // goes or is set) and its native listings are the same before and after. A key stamped at
  // the clock's current step could be written again within it and keep its stamp: not still.
  bool ListHeldStill(KeyHandle key, Listings* out) {
    const uint64_t now = views_.Now();
    KeyState before, after;
    // Listed even when its state cannot be read: what lies below is walked all the same.
    const bool stateBefore = views_.NativeKeyState(key, &before);
    const uint32_t bound = limits_.maxEntriesPerKey;
    Names firstKeys = List(views_, key, Listing::Subkeys, true, bound);
    Names firstValues = List(views_, key, Listing::Values, true, bound);
    out->win32Keys = List(views_, key, Listing::Subkeys, false, bound);
    out->win32Values = List(views_, key, Listing::Values, false, bound);
    out->nativeKeys = List(views_, key, Listing::Subkeys, true, bound);
    out->nativeValues = List(views_, key, Listing::Values, true, bound);
    out->stateFailed = !stateBefore || !views_.NativeKeyState(key, &after);
    if (out->stateFailed) return false;
    out->nativeKeys.failed = out->nativeKeys.failed || firstKeys.failed;
    out->nativeValues.failed = out->nativeValues.failed || firstValues.failed;
    return before.lastWrite < now && before == after && SameNames(firstKeys.names, out->nativeKeys.names) &&
           SameNames(firstValues.names, out->nativeValues.names);
  }

  // Compares one key's two views, reports what is hidden, and returns the subkeys to walk
  // below it. A key that changes during the comparison is compared again a few times; one that
  // never holds still is counted as not compared.
  std::vector<std::u16string> CompareKey(KeyHandle key) {
    ++visited_;
    constexpr int kAttempts = 4;
    Listings views;
    bool still = false;
    for (int attempt = 0; attempt < kAttempts && !still; ++attempt) {
      views = Listings();
      still = ListHeldStill(key, &views);
      if (views.Failed()) break;
    }
    if (views.Cut()) {
      if (notes_.cutKeys++ == 0) notes_.firstCut = path_;
    }
    std::vector<std::u16string> children;
    if (views.Failed() || !still) {
      ++scan_->keysNotCompared;
      if (!views.Failed()) ++scan_->keysChanging;
      // What is below is still walked, each key compared on its own; with no Win32 listing to
      // go by, every subkey the native view lists.
      const bool judgeKeys = still && !views.win32Keys.failed;
      for (std::u16string& name : views.nativeKeys.names) {
        if (!judgeKeys || Holds(Sorted(views.win32Keys.names), name)) children.push_back(std::move(name));
      }
      return children;
    }
    ++scan_->keysCompared;
    scan_->valuesCompared += views.nativeValues.names.size();

    std::sort(views.win32Keys.names.begin(), views.win32Keys.names.end());
    std::sort(views.win32Values.names.begin(), views.win32Values.names.end());
    // A native listing cut at the bound is compared as far as it goes; a Win32 one cut may
    // lack a name only because it holds others first, so it is not.
    std::vector<std::u16string> hiddenKeys, hiddenValues;
    for (std::u16string& name : views.nativeKeys.names) {
      if (Holds(views.win32Keys.names, name)) {
        children.push_back(std::move(name));
      } else if (!views.win32Keys.cut) {
        hiddenKeys.push_back(std::move(name));
      }
    }
    if (!views.win32Values.cut) {
      for (std::u16string& name : views.nativeValues.names) {
        if (!Holds(views.win32Values.names, name)) hiddenValues.push_back(std::move(name));
      }
    }
    for (const std::u16string& name : hiddenKeys) Report(key, Listing::Subkeys, name);
    for (const std::u16string& name : hiddenValues) Report(key, Listing::Values, name);
    return children;
  }

  static std::vector<std::u16string> Sorted(std::vector<std::u16string> names) {
    std::sort(names.begin(), names.end());
    return names;
  }

  // An entry the native view lists and the Win32 one lacks while the key held still, with its
  // facts; passed over when it is gone by the time they are asked.
  void Report(KeyHandle key, Listing listing, const std::u16string& name) {
    HiddenRegistryEntry entry;
    entry.path = path_;
    entry.name = name;
    entry.win32Unreachable = HoldsNul(name);
    if (listing == Listing::Subkeys) {
      KeyFacts facts;
      if (!views_.NativeSubkeyFacts(key, name, &facts)) return;
      entry.kind = RegistryEntryKind::Key;
      entry.countsKnown = facts.countsKnown;
      entry.subkeys = facts.subkeys;
      entry.values = facts.values;
    } else {
      ValueFacts facts;
      if (!views_.NativeValueFacts(key, name, limits_.dataStartBytes, &facts)) return;
      entry.kind = RegistryEntryKind::Value;
      entry.type = facts.type;
      entry.dataSize = facts.size;
      entry.dataRead = facts.dataRead;
      entry.dataStart = std::move(facts.dataStart);
    }
    if (scan_->hidden.size() < limits_.maxListed) {
      scan_->hidden.push_back(std::move(entry));
    } else {
      ++scan_->hiddenNotListed;
    }
  }

  RegistryViews& views_;
  const WalkLimits& limits_;
  const std::function<bool()>& interrupted_;
  RegistryScan* scan_;
  std::u16string path_;  // of the key being compared
  uint64_t visited_ = 0;
  LimitNotes notes_;
};

}  // namespace

std::u16string_view AsWin32Sees(std::u16string_view name) { return name.substr(0, name.find(u'\0')); }

bool WalkRegistry(RegistryViews& views, const std::vector<Root>& roots, const WalkLimits& limits,
                  const std::function<bool()>& interrupted, RegistryScan* scan) {
  Walker walker(views, limits, interrupted, scan);
  bool finished = true;
  for (const Root& root : roots) {
    if (interrupted()) {
      finished = false;
      break;
    }
    if (!walker.WalkRoot(root)) {
      finished = false;
      break;
    }
  }
  walker.Finish();
  return finished;
}

}  // namespace rkscan::registry
