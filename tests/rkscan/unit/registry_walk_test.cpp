// The registry cross-view against a made-up registry: what a hider takes out of the Win32
// view is found with its facts, nothing else is, even while the registry changes between
// the views; the walk's bounds hold and every key it opens is closed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_registry.h"
#include "registry/registry_walk.h"

namespace rkscan::testing {
namespace {

using registry::Root;
using registry::WalkLimits;
using registry::WalkRegistry;

bool StartsWithZz(std::u16string_view name) { return name.size() >= 2 && name.substr(0, 2) == u"zz"; }

// \Registry\Machine\SOFTWARE with a Run key, a few vendors, and a hider's entries: a value
// in Run, a key with a value and a subkey of its own, and a value deep down.
void Populate(FakeRegistry& registry, bool withHidden) {
  FakeKey* software = registry.top.Add(u"Machine")->Add(u"SOFTWARE");
  FakeKey* run = software->Add(u"Microsoft")->Add(u"Windows")->Add(u"CurrentVersion")->Add(u"Run");
  run->AddValue(u"Updater", 1, Utf16Bytes(u"C:\\upd.exe"));
  run->AddValue(u"", 1, Utf16Bytes(u"default"));
  for (int vendor = 0; vendor < 5; ++vendor) {
    FakeKey* key = software->Add(u"Vendor" + std::u16string(1, static_cast<char16_t>(u'A' + vendor)));
    for (int product = 0; product < 4; ++product) {
      key->Add(u"Product" + std::u16string(1, static_cast<char16_t>(u'0' + product)))->AddValue(u"Version", 4, {1, 0, 0, 0});
    }
  }
  if (!withHidden) return;
  run->AddValue(u"zzagent", 2, Utf16Bytes(u"%SystemRoot%\\zz.exe"));
  FakeKey* hiddenKey = software->Find(u"VendorB")->Add(u"zzconfig");
  hiddenKey->AddValue(u"Mode", 4, {7, 0, 0, 0});
  hiddenKey->Add(u"Nested")->AddValue(u"zzinside");  // below a hidden key: the key is what is reported
  software->Find(u"VendorE")->Find(u"Product3")->AddValue(u"zzdeep", 3, {0xDE, 0xAD});
}

const std::vector<Root> kSoftware = {{u"\\Registry\\Machine\\SOFTWARE", u"HKLM\\SOFTWARE", false}};

RegistryScan Walk(FakeRegistry& registry, const WalkLimits& limits = WalkLimits(),
                  const std::vector<Root>& roots = kSoftware, const std::function<bool()>& interrupted = [] { return false; },
                  bool* finished = nullptr) {
  RegistryScan scan;
  const bool done = WalkRegistry(registry, roots, limits, interrupted, &scan);
  if (finished) *finished = done;
  EXPECT_EQ(registry.openHandles, 0) << "a key was left open";
  return scan;
}

std::set<std::pair<std::u16string, std::u16string>> Found(const RegistryScan& scan) {
  std::set<std::pair<std::u16string, std::u16string>> found;
  for (const HiddenRegistryEntry& entry : scan.hidden) {
    found.insert({entry.path, (entry.kind == RegistryEntryKind::Key ? u"key " : u"value ") + entry.name});
  }
  return found;
}

const std::set<std::pair<std::u16string, std::u16string>> kHidden = {
    {u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"value zzagent"},
    {u"HKLM\\SOFTWARE\\VendorB", u"key zzconfig"},
    {u"HKLM\\SOFTWARE\\VendorE\\Product3", u"value zzdeep"},
};

TEST(RegistryWalk, WhatTheHiderTakesFromWin32IsFoundWithItsFacts) {
  FakeRegistry registry;
  Populate(registry, true);
  registry.hides = StartsWithZz;
  const RegistryScan scan = Walk(registry);
  EXPECT_EQ(Found(scan), kHidden);
  for (const HiddenRegistryEntry& entry : scan.hidden) {
    EXPECT_FALSE(entry.win32Unreachable);
    if (entry.name == u"zzconfig") {
      EXPECT_TRUE(entry.countsKnown);
      EXPECT_EQ(entry.subkeys, 1u);
      EXPECT_EQ(entry.values, 1u);
    } else if (entry.name == u"zzagent") {
      EXPECT_EQ(entry.type, 2u);
      EXPECT_EQ(entry.dataSize, Utf16Bytes(u"%SystemRoot%\\zz.exe").size());
      EXPECT_TRUE(entry.dataRead);
      EXPECT_EQ(entry.dataStart.size(), entry.dataSize);  // below the 64 bytes kept
    } else {
      EXPECT_EQ(entry.dataStart, (std::vector<uint8_t>{0xDE, 0xAD}));
    }
  }
  // Every key but the hidden one and what lies below it: root, Microsoft, Windows,
  // CurrentVersion, Run, 5 vendors with 4 products each.
  EXPECT_EQ(scan.keysCompared, 30u);
  EXPECT_EQ(scan.keysNotCompared, 0u);
  EXPECT_TRUE(scan.limits.empty());
}

TEST(RegistryWalk, WithoutTheHiderNothingIsFound) {
  FakeRegistry registry;
  Populate(registry, true);
  const RegistryScan scan = Walk(registry);
  EXPECT_TRUE(scan.hidden.empty());
  EXPECT_EQ(scan.keysCompared, 32u);
  // 2 in Run, 20 product versions, zzagent, zzdeep, Mode, zzinside.
  EXPECT_EQ(scan.valuesCompared, 26u);
}

TEST(RegistryWalk, NamesWithANulAreFoundEvenWhenWin32HandsThemBackWhole) {
  FakeRegistry registry;
  Populate(registry, false);
  FakeKey* run = registry.top.Find(u"Machine")->Find(u"SOFTWARE")->Find(u"Microsoft")->Find(u"Windows")->Find(
      u"CurrentVersion")->Find(u"Run");
  const std::u16string valueName(u"Updater\0hidden", 14);
  const std::u16string keyName(u"Updater\0", 8);
  run->AddValue(valueName, 1, Utf16Bytes(u"C:\\evil.exe"));
  run->Add(keyName)->AddValue(u"x");
  run->Add(u"Updater");  // the ordinary name beside it, as a Win32 reader sees both
  const RegistryScan scan = Walk(registry);
  ASSERT_EQ(scan.hidden.size(), 2u);
  std::set<std::u16string> names;
  for (const HiddenRegistryEntry& entry : scan.hidden) {
    EXPECT_TRUE(entry.win32Unreachable);
    EXPECT_EQ(entry.path, u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run");
    names.insert(entry.name);
  }
  EXPECT_EQ(names, (std::set<std::u16string>{valueName, keyName}));
}

// Changes the registry after every n-th call of either view: creates a key and a value
// under a key of the tree, renames the last ones created, deletes those renamed before.
struct Churn {
  FakeRegistry& registry;
  std::vector<FakeKey*> places;
  int every;
  int calls = 0, serial = 0;
  std::vector<std::pair<FakeKey*, FakeKey*>> created, renamed;  // parent, key

  void operator()() {
    if (++calls % every) return;
    FakeKey* place = places[static_cast<std::size_t>(serial) % places.size()];
    const std::u16string name = u"churn" + std::u16string(1, static_cast<char16_t>(u'a' + serial % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + serial / 26 % 10)) +
                                std::u16string(1, static_cast<char16_t>(u'0' + serial / 260));
    ++serial;
    switch (serial % 3) {
      case 0: created.push_back({place, place->Add(name)}); place->AddValue(name); Stamp(place); break;
      case 1:
        if (!created.empty()) {
          auto [parent, key] = created.back();
          created.pop_back();
          key->name += u"-renamed";
          renamed.push_back({parent, key});
          Stamp(parent);
        }
        break;
      case 2:
        if (!renamed.empty()) {
          renamed.back().second->deleted = true;
          Stamp(renamed.back().first);
          renamed.pop_back();
        }
        for (FakeKey* at : places) {  // the values made before, wherever they were made
          for (FakeValue& value : at->values) {
            if (value.name.rfind(u"churn", 0) == 0 && !value.deleted) value.deleted = true, Stamp(at);
          }
        }
        break;
    }
  }
  void Stamp(FakeKey* key) { key->lastWrite = registry.now++; }
};

TEST(RegistryWalk, ChangesBetweenTheViewsAreNoFinding) {
  for (int every : {1, 2, 3, 5, 7}) {
    for (bool hider : {false, true}) {
      FakeRegistry registry;
      Populate(registry, true);
      if (hider) registry.hides = StartsWithZz;
      FakeKey* software = registry.top.Find(u"Machine")->Find(u"SOFTWARE");
      Churn churn{registry, {software, software->Find(u"VendorA"), software->Find(u"VendorC")->Find(u"Product1")}, every, 0, 0,
                  {}, {}};
      registry.onCall = [&churn] { churn(); };
      const RegistryScan scan = Walk(registry);
      // The hider's entries are never churned, so exactly those are found, and only with it.
      EXPECT_EQ(Found(scan), hider ? kHidden : decltype(kHidden){}) << "every " << every;
    }
  }
}

std::u16string Number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// Changes one key the way a program rewriting its entries does, reusing their names: each
// round deletes the key's first subkey and value and creates them again at the end, so that
// every index-based listing running meanwhile skips one. A round runs after every `every`-th
// call of either view, until `rounds` have run; the clock steps on after every `perTick`
// rounds, so that, as a coarse clock does, it stamps several rounds alike. With `renames` the
// subkey is renamed instead (it moves in the listing order) and the key is not stamped, as
// where renaming a subkey does not touch its parent's stamp.
struct RoundChurn {
  FakeRegistry& registry;
  FakeKey* area;
  int every;
  int perTick;
  int rounds = 1 << 30;
  bool renames = false;
  int calls = 0, round = 0;

  static void Fill(FakeKey* area) {
    for (int i = 0; i < 8; ++i) {
      area->Add(u"k" + Number(i))->AddValue(u"Debugger");
      area->AddValue(u"v" + Number(i));
    }
  }
  void operator()() {
    if (++calls % every || round >= rounds) return;
    for (std::size_t i = 0; i < area->subkeys.size(); ++i) {
      FakeKey& key = *area->subkeys[i];
      if (key.deleted || StartsWithZz(key.name)) continue;
      key.deleted = true;
      const std::u16string name = renames ? u"n" + Number(round) : key.name;
      area->Add(name)->AddValue(u"Debugger");
      break;
    }
    if (renames) {
      ++round;
      return;
    }
    for (std::size_t i = 0; i < area->values.size(); ++i) {
      if (area->values[i].deleted || StartsWithZz(area->values[i].name)) continue;
      area->values[i].deleted = true;
      const std::u16string name = area->values[i].name;
      area->AddValue(name);
      break;
    }
    area->lastWrite = registry.now;
    if (++round % perTick == 0) ++registry.now;
  }
};

TEST(RegistryWalk, AKeyChurnedWhileItIsListedGivesNoFindingAndIsCounted) {
  // Per tick: the clock steps each round, every few rounds, or not at all during the walk.
  for (int every = 1; every <= 9; ++every) {
    for (int perTick : {1, 3, 1 << 30}) {
      for (bool renames : {false, true}) {
        for (bool hider : {false, true}) {
          FakeRegistry registry;
          Populate(registry, true);
          if (hider) registry.hides = StartsWithZz;
          FakeKey* area = registry.top.Find(u"Machine")->Find(u"SOFTWARE")->Add(u"Churned");
          RoundChurn::Fill(area);
          RoundChurn churn{registry, area, every, perTick};
          churn.renames = renames;
          registry.onCall = [&churn] { churn(); };
          const RegistryScan scan = Walk(registry);
          EXPECT_EQ(Found(scan), hider ? kHidden : decltype(kHidden){})
              << "every " << every << ", per tick " << perTick << ", renames " << renames;
          // A key that never held still is counted, not passed over.
          EXPECT_GE(scan.keysNotCompared, scan.keysChanging);
          EXPECT_GE(scan.keysChanging, every == 1 ? 1u : 0u) << "every " << every;
        }
      }
    }
  }
}

TEST(RegistryWalk, WhatIsHiddenInAChurnedKeyIsFoundOnceItHoldsStillElseTheKeyIsCounted) {
  const std::vector<Root> churned = {{u"\\Registry\\Machine\\SOFTWARE\\Churned", u"HKLM\\SOFTWARE\\Churned", false}};
  const std::set<std::pair<std::u16string, std::u16string>> inChurned = {
      {u"HKLM\\SOFTWARE\\Churned", u"value zzinchurn"}, {u"HKLM\\SOFTWARE\\Churned", u"key zzkeyinchurn"}};
  for (int rounds : {3, 1 << 30}) {
    FakeRegistry registry;
    Populate(registry, true);
    registry.hides = StartsWithZz;
    FakeKey* area = registry.top.Find(u"Machine")->Find(u"SOFTWARE")->Add(u"Churned");
    area->AddValue(u"zzinchurn");
    area->Add(u"zzkeyinchurn");
    RoundChurn::Fill(area);
    // The churn starts with the comparison of the key and, with 3 rounds, ends within it.
    RoundChurn churn{registry, area, 1, 1, rounds};
    registry.onCall = [&churn] { churn(); };
    const RegistryScan scan = Walk(registry, WalkLimits(), churned);
    if (rounds == 3) {
      EXPECT_EQ(Found(scan), inChurned);
      EXPECT_EQ(scan.keysChanging, 0u);
    } else {
      // Its subkeys, deleted and made again while walked, are not compared either.
      EXPECT_TRUE(scan.hidden.empty());
      EXPECT_EQ(scan.keysChanging, 1u);
      EXPECT_GE(scan.keysNotCompared, scan.keysChanging);
    }
  }
}

TEST(RegistryWalk, AKeyWhoseListingFailsIsNotJudged) {
  FakeRegistry registry;
  Populate(registry, true);
  registry.hides = StartsWithZz;
  FakeKey* vendorB = registry.top.Find(u"Machine")->Find(u"SOFTWARE")->Find(u"VendorB");
  // Its Win32 listing fails (as for a key deleted meanwhile): what it holds is not judged
  // against nothing, but its subkeys are still walked and compared each.
  vendorB->failWin32 = true;
  RegistryScan scan = Walk(registry);
  auto expected = kHidden;
  expected.erase({u"HKLM\\SOFTWARE\\VendorB", u"key zzconfig"});
  expected.insert({u"HKLM\\SOFTWARE\\VendorB\\zzconfig\\Nested", u"value zzinside"});
  EXPECT_EQ(Found(scan), expected);
  EXPECT_EQ(scan.keysNotCompared, 1u);
  // Its native listing fails: nothing below it is known.
  vendorB->failWin32 = false;
  vendorB->failNative = true;
  scan = Walk(registry);
  expected.erase({u"HKLM\\SOFTWARE\\VendorB\\zzconfig\\Nested", u"value zzinside"});
  EXPECT_EQ(Found(scan), expected);
  EXPECT_EQ(scan.keysNotCompared, 1u);
  // No key's state can be read: none is judged, and every one is still walked and counted.
  vendorB->failNative = false;
  registry.failState = true;
  scan = Walk(registry);
  EXPECT_TRUE(scan.hidden.empty());
  EXPECT_EQ(scan.keysCompared, 0u);
  EXPECT_EQ(scan.keysNotCompared, 32u);
  EXPECT_EQ(scan.keysChanging, 0u);
}

TEST(RegistryWalk, LinksAreNotFollowed) {
  FakeRegistry registry;
  Populate(registry, false);
  FakeKey* software = registry.top.Find(u"Machine")->Find(u"SOFTWARE");
  FakeKey* link = software->Add(u"Loop");
  link->link = true;
  link->Add(u"WouldBeWalked")->AddValue(u"zzbelow");
  registry.hides = StartsWithZz;
  RegistryScan scan = Walk(registry);
  EXPECT_TRUE(scan.hidden.empty());
  EXPECT_EQ(scan.linksSkipped, 1u);
  // A location that is itself a link is walked where it leads, not twice.
  scan = Walk(registry, WalkLimits(), {{u"\\Registry\\Machine\\SOFTWARE\\Loop", u"HKLM\\SOFTWARE\\Loop", true}});
  EXPECT_TRUE(scan.hidden.empty());
  EXPECT_EQ(scan.linksSkipped, 1u);
  EXPECT_EQ(scan.keysCompared, 0u);
}

TEST(RegistryWalk, RootsThatDoNotExist) {
  FakeRegistry registry;
  Populate(registry, false);
  const RegistryScan scan =
      Walk(registry, WalkLimits(), {{u"\\Registry\\Machine\\SOFTWARE\\RunOnceEx", u"HKLM\\...\\RunOnceEx", true},
                                    {u"\\Registry\\Machine\\SYSTEM", u"HKLM\\SYSTEM", false}});
  EXPECT_EQ(scan.missingLocations, (std::vector<std::u16string>{u"HKLM\\...\\RunOnceEx"}));
  EXPECT_EQ(scan.keysNotCompared, 1u);
  EXPECT_EQ(scan.keysCompared, 0u);
}

// A chain of `depth` keys below SOFTWARE, each with a hidden value.
void Chain(FakeRegistry& registry, int depth) {
  FakeKey* at = registry.top.Add(u"Machine")->Add(u"SOFTWARE");
  for (int level = 0; level < depth; ++level) {
    at = at->Add(u"L");
    at->AddValue(u"zz");
  }
}

TEST(RegistryWalk, BoundsAreKeptAndSaid) {
  {  // Depth: keys below the bound are not compared, and the walk says so.
    FakeRegistry registry;
    Chain(registry, 40);
    registry.hides = StartsWithZz;
    WalkLimits limits;
    limits.maxDepth = 10;
    const RegistryScan scan = Walk(registry, limits);
    EXPECT_EQ(scan.hidden.size(), 10u);
    EXPECT_EQ(scan.keysCompared, 11u);
    ASSERT_EQ(scan.limits.size(), 1u);
    EXPECT_NE(scan.limits[0].find("more than 10 levels"), std::string::npos) << scan.limits[0];
    EXPECT_LE(registry.mostOpen, 11);
  }
  {  // Entries of one key: a key with more is not judged (its listings may differ in order).
    FakeRegistry registry;
    Populate(registry, true);
    registry.hides = StartsWithZz;
    FakeKey* run = registry.top.Find(u"Machine")->Find(u"SOFTWARE")->Find(u"Microsoft")->Find(u"Windows")->Find(
        u"CurrentVersion")->Find(u"Run");
    for (char16_t c = u'a'; c <= u'j'; ++c) run->AddValue(std::u16string(u"v") + c);
    WalkLimits limits;
    limits.maxEntriesPerKey = 8;
    const RegistryScan scan = Walk(registry, limits);
    EXPECT_EQ(Found(scan).count({u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"value zzagent"}), 0u);
    EXPECT_EQ(Found(scan).size(), 2u);
    ASSERT_EQ(scan.limits.size(), 1u);
    EXPECT_NE(scan.limits[0].find("more than 8 subkeys or values"), std::string::npos) << scan.limits[0];
    // Only the native listing over the bound: the Win32 one, whole, lacks what is hidden.
    run->values.resize(8);  // Updater, default, zzagent and va to ve
    run->AddValue(u"zzmore");
    EXPECT_EQ(Found(Walk(registry, limits)).count({u"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"value zzagent"}), 1u);
  }
  {  // Keys in one walk, and entries listed.
    FakeRegistry registry;
    Chain(registry, 40);
    registry.hides = StartsWithZz;
    WalkLimits limits;
    limits.maxKeys = 20;
    limits.maxListed = 5;
    const RegistryScan scan = Walk(registry, limits);
    EXPECT_EQ(scan.hidden.size(), 5u);
    EXPECT_EQ(scan.hidden.size() + scan.hiddenNotListed, 19u);  // the root holds none
    EXPECT_EQ(scan.keysCompared, 20u);
    ASSERT_EQ(scan.limits.size(), 1u);
    EXPECT_NE(scan.limits[0].find("after 20 keys"), std::string::npos);
  }
}

TEST(RegistryWalk, AWideAndDeepHiveHoldsOneOpenKeyPerLevel) {
  // 100 levels, each with 300 leaf keys beside the next level: 30,000 keys.
  FakeRegistry registry;
  FakeKey* at = registry.top.Add(u"Machine")->Add(u"SOFTWARE");
  for (int level = 0; level < 100; ++level) {
    for (int leaf = 0; leaf < 300; ++leaf) at->Add(u"leaf" + std::u16string(1, static_cast<char16_t>(0x4E00 + leaf)));
    at = at->Add(u"next");
  }
  const RegistryScan scan = Walk(registry);
  EXPECT_EQ(scan.keysCompared, 30101u);
  EXPECT_LE(registry.mostOpen, 102);
  EXPECT_TRUE(scan.hidden.empty());
}

TEST(RegistryWalk, AnInterruptionEndsTheWalkWithEveryKeyClosed) {
  FakeRegistry registry;
  Populate(registry, true);
  registry.hides = StartsWithZz;
  int asked = 0;
  bool finished = true;
  const RegistryScan scan = Walk(registry, WalkLimits(), kSoftware, [&asked] { return ++asked > 6; }, &finished);
  EXPECT_FALSE(finished);
  EXPECT_GT(scan.keysCompared, 0u);
  EXPECT_LT(scan.keysCompared, 30u);
}

}  // namespace
}  // namespace rkscan::testing
