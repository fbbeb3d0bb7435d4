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

  // Compares one key's two views, reports what is confirmed hidden, and returns the subkeys
  // to walk below it.
  std::vector<std::u16string> CompareKey(KeyHandle key) {
    ++visited_;
    Names win32Keys = List(views_, key, Listing::Subkeys, false, limits_.maxEntriesPerKey);
    Names nativeKeys = List(views_, key, Listing::Subkeys, true, limits_.maxEntriesPerKey);
    Names win32Values = List(views_, key, Listing::Values, false, limits_.maxEntriesPerKey);
    Names nativeValues = List(views_, key, Listing::Values, true, limits_.maxEntriesPerKey);
    if (win32Keys.cut || nativeKeys.cut || win32Values.cut || nativeValues.cut) {
      if (notes_.cutKeys++ == 0) notes_.firstCut = path_;
    }
    if (win32Keys.failed || nativeKeys.failed || win32Values.failed || nativeValues.failed) {
      ++scan_->keysNotCompared;
    } else {
      ++scan_->keysCompared;
    }
    scan_->valuesCompared += nativeValues.names.size();

    std::sort(win32Keys.names.begin(), win32Keys.names.end());
    std::sort(win32Values.names.begin(), win32Values.names.end());
    // A listing that failed shows nothing missing from it. A native listing cut at the bound
    // is compared as far as it goes; a Win32 one cut is not, which Confirm sees again.
    const bool compareKeys = !win32Keys.failed && !nativeKeys.failed;
    const bool compareValues = !win32Values.failed && !nativeValues.failed;

    std::vector<std::u16string> children, hiddenKeys, hiddenValues;
    for (std::u16string& name : nativeKeys.names) {
      if (Holds(win32Keys.names, name) || win32Keys.failed) {
        children.push_back(std::move(name));
      } else if (compareKeys) {
        hiddenKeys.push_back(std::move(name));
      }
    }
    if (compareValues) {
      for (std::u16string& name : nativeValues.names) {
        if (!Holds(win32Values.names, name)) hiddenValues.push_back(std::move(name));
      }
    }
    if (!hiddenKeys.empty()) Confirm(key, Listing::Subkeys, std::move(hiddenKeys));
    if (!hiddenValues.empty()) Confirm(key, Listing::Values, std::move(hiddenValues));
    return children;
  }

  bool NativeHas(KeyHandle key, Listing listing, const std::u16string& name) {
    if (listing == Listing::Subkeys) {
      KeyFacts facts;
      return views_.NativeSubkeyFacts(key, name, &facts);
    }
    ValueFacts facts;
    return views_.NativeValueFacts(key, name, 0, &facts);
  }

  // What the native view held and the Win32 one lacked may have come or gone between the two
  // listings. It is reported only if the native view holds it, a fresh Win32 listing still
  // lacks it, and the native view still holds it after that.
  void Confirm(KeyHandle key, Listing listing, std::vector<std::u16string> candidates) {
    std::vector<std::u16string> present;
    for (std::u16string& name : candidates) {
      if (NativeHas(key, listing, name)) present.push_back(std::move(name));
    }
    if (present.empty()) return;
    // A Win32 listing cut at the bound may lack a name only because it holds others first.
    Names fresh = List(views_, key, listing, false, limits_.maxEntriesPerKey);
    if (fresh.failed || fresh.cut) return;
    std::sort(fresh.names.begin(), fresh.names.end());
    for (const std::u16string& name : present) {
      if (Holds(fresh.names, name)) continue;
      HiddenRegistryEntry entry;
      entry.path = path_;
      entry.name = name;
      entry.win32Unreachable = HoldsNul(name);
      if (listing == Listing::Subkeys) {
        KeyFacts facts;
        if (!views_.NativeSubkeyFacts(key, name, &facts)) continue;
        entry.kind = RegistryEntryKind::Key;
        entry.countsKnown = facts.countsKnown;
        entry.subkeys = facts.subkeys;
        entry.values = facts.values;
      } else {
        ValueFacts facts;
        if (!views_.NativeValueFacts(key, name, limits_.dataStartBytes, &facts)) continue;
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
