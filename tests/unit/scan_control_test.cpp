/*
 * Drives the scanner's start, pause, stop and state calls against a scripted engine and checks the
 * states, lists, counters and log lines that result. A typical test scripts the engine's answer,
 * starts a scan, polls with WaitFor until the scan thread has reached its end state, and then
 * reads the results. To act in the middle of a scan, a test blocks the engine on a named call,
 * works while the scan thread is held there, and lets it go with Release. The stress test at the
 * end builds its own engine and scanners and has several host threads use them at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "log_capture.h"
#include "scanner_fixture.h"

namespace holmvik {
namespace {

using testing::Method;
using testing::ScannerTest;
using testing::WaitFor;

// Starts at the node after the head, since the head holds no entry. A null list and a list with
// nothing but its head both give an empty vector, so a test that must tell them apart looks at
// processList itself.
std::vector<std::u16string> ProcessNames(CRkScanner& scanner) {
  std::vector<std::u16string> out;
  platform::ScopedLock guard(scanner.resultListLock);
  if (!scanner.processList) return out;
  for (BlobNode* node = scanner.processList->next; node; node = node->next) {
    // Each node must hold one whole engine record, or the cast below would read past its data. It
    // is an EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_EQ(node->size, 2072);
    const auto* entry = reinterpret_cast<const EngineProcessEntry*>(node->data);
    out.emplace_back(reinterpret_cast<const char16_t*>(entry->Name));
  }
  return out;
}

// The timeout of 0 makes this a poll: it reports the event's state at this moment and does not
// wait for it.
bool IsSignalled(platform::Handle event) { return platform::WaitOne(event, 0) == platform::WaitResult::Signalled; }

TEST_F(ScannerTest, ProcessScanCopiesEntriesNewestFirst) {
  testing::LogCapture log;
  engine.SetProcesses({{10, u"A"}, {20, u"B"}, {30, u"C"}}, 57);
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  // Each entry goes in directly behind the head, so the engine's order A, B, C reads back as C, B,
  // A. The log lines checked further down keep the engine's order.
  EXPECT_EQ(ProcessNames(*scanner), (std::vector<std::u16string>{u"C", u"B", u"A"}));
  EXPECT_EQ(scanner->hiddenProcessCount.load(), 3);
  // The scanned count is the engine's own figure, not the length of its list: 57 looked at, 3 of
  // them hidden.
  EXPECT_EQ(scanner->scannedProcessCount.load(), 57);
  EXPECT_EQ(engine.Released("FreeHiddenProcesses"), 1);
  std::vector<std::string> found;
  for (const std::string& line : log.Lines()) {
    std::size_t at = line.find("[HOLMVIK] :: scan_process_thread() - Hidden Process '");
    // The searched text is 53 characters long, so what is kept starts at the name and runs to the
    // line's end, for example "A'\n".
    if (at != std::string::npos) found.push_back(line.substr(at + 53));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"A'\n", "B'\n", "C'\n"}));
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StartScanProcess -> "));
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StartScanProcess <- "));
  // The entry is stored whole: number and detail survive.
  platform::ScopedLock guard(scanner->resultListLock);
  const auto* newest = reinterpret_cast<const EngineProcessEntry*>(scanner->processList->next->data);
  EXPECT_EQ(newest->Number, 30u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(newest->Detail)), u"detail of C");
}

TEST_F(ScannerTest, ProcessScanWithoutEntriesIsDone) {
  engine.SetProcesses({}, 12);
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  EXPECT_TRUE(ProcessNames(*scanner).empty());
  // A scan that found nothing still leaves a list with a head, which tells it from a scanner that
  // has not scanned.
  EXPECT_NE(scanner->processList, nullptr);
  EXPECT_EQ(scanner->scannedProcessCount.load(), 12);
}

TEST_F(ScannerTest, EngineFailureGivesFailedStateAndNoRelease) {
  // The failing call hands out a live list of one entry: neither read nor released.
  engine.SetProcesses({{1, u"A"}}, 5, -7);
  // The start succeeds because the thread could be created. The engine's -7 comes later, on that
  // thread, and shows only in the state.
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_FAILED; }));
  EXPECT_EQ(engine.Released("FreeHiddenProcesses"), 0);
  EXPECT_TRUE(ProcessNames(*scanner).empty());
  EXPECT_EQ(scanner->hiddenProcessCount.load(), 0);
}

TEST_F(ScannerTest, ProcessThreadSeeingAStopBeforeItsListFails) {
  scanner->processScanState = RK_STATE_STOPPING;
  // The thread function is called directly on the test's own thread with the state already set.
  // That fixes the order of events: the stop is certain to be there before the engine would be
  // asked for its list.
  scan_process_thread(scanner.get());
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_PROCESS_FAILED);
  EXPECT_TRUE(engine.CallsStartingWith("GetHiddenProcesses").empty());
}

TEST_F(ScannerTest, SecondStartWhileRunningIsRefusedAndDisturbsNothing) {
  engine.SetProcesses({{1, u"A"}}, 1);
  // Set before the start, otherwise the scan thread could be through the call before the block is
  // in place.
  engine.BlockOn("GetHiddenProcesses");
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(engine.WaitUntilBlocked());
  platform::Handle running = scanner->processThread.Get();
  // The refusal must come before anything is changed: the handle, the running state and, once
  // released, the list of the first scan are all as if the second call had not been made.
  EXPECT_EQ(scanner->StartScanProcess(), -1);
  EXPECT_EQ(scanner->processThread.Get(), running);
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_PROCESS_RUNNING);
  engine.Release();
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  EXPECT_EQ(ProcessNames(*scanner), (std::vector<std::u16string>{u"A"}));
  EXPECT_EQ(engine.CallsStartingWith("GetHiddenProcesses").size(), 1u);
}

TEST_F(ScannerTest, SecondRunReplacesTheListAndRestartsCounters) {
  engine.SetProcesses({{1, u"A"}, {2, u"B"}}, 9);
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  engine.SetProcesses({{3, u"C"}}, 4);
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  // Replaced, not appended to: the list holds C alone, and the counters read 1 and 4 instead of
  // the sums 3 and 13.
  EXPECT_EQ(ProcessNames(*scanner), (std::vector<std::u16string>{u"C"}));
  EXPECT_EQ(scanner->hiddenProcessCount.load(), 1);
  EXPECT_EQ(scanner->scannedProcessCount.load(), 4);
}

TEST_F(ScannerTest, PausedScannerStillRunsTheProcessScanToItsEnd) {
  engine.SetProcesses({{1, u"A"}}, 1);
  // The pause is on before the thread exists, so the process scan would have to meet it if it had
  // a pause point. It finishes all the same, and the pause stays set for the file scan.
  scanner->PauseScan();
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
  EXPECT_EQ(scanner->IsPaused(), 1);
}

TEST_F(ScannerTest, PauseAndResumeAreTraced) {
  testing::LogCapture log;
  EXPECT_EQ(scanner->PauseScan(), 0u);
  EXPECT_EQ(scanner->IsPaused(), 1);
  EXPECT_EQ(scanner->PauseScan(), 0u);
  EXPECT_EQ(scanner->IsPaused(), 0);
  std::vector<std::string> trace;
  for (const std::string& line : log.Lines()) {
    // The line's header ends with "] x ", four characters, and is cut off so that the texts
    // compare without it.
    if (line.find("PauseScan") != std::string::npos) trace.push_back(line.substr(line.find("] x ") + 4));
  }
  ASSERT_EQ(trace.size(), 4u);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(trace[2 * call], "[HOLMVIK] :: CRkScanner::PauseScan -> \n");
    // The elapsed time differs from run to run, so the exit line is compared only up to "[> ".
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test.
    EXPECT_EQ(trace[2 * call + 1].rfind("[HOLMVIK] :: CRkScanner::PauseScan <- \n[> ", 0), 0u) << trace[2 * call + 1];
  }
}

TEST_F(ScannerTest, StopOnAScannerThatNeverScanned) {
  // With no thread to wait for, the stop must still leave the scanner ready for a start: run event
  // set, stop event clear, no stop request pending.
  EXPECT_EQ(scanner->StopScan(), 0);
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_IDLE);
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_IDLE);
  EXPECT_TRUE(IsSignalled(scanner->runEvent.Get()));
  EXPECT_FALSE(IsSignalled(scanner->stopEvent.Get()));
  EXPECT_EQ(scanner->stopRequested.load(), 0);
}

TEST_F(ScannerTest, StopDuringTheEngineCallEndsStoppedWithThePartialList) {
  testing::LogCapture log;
  engine.SetProcesses({{1, u"A"}, {2, u"B"}}, 2);
  engine.BlockOn("GetHiddenProcesses");
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_TRUE(engine.WaitUntilBlocked());
  // The engine call is not interrupted; the stop takes effect before the first entry.
  std::thread releaser([&] {
    // StopScan waits for the scan thread, and that thread is held in the engine, so the release
    // has to come from a third thread. Waiting for the stopping state first makes sure that the
    // scan thread finds the stop when the engine call returns.
    WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_STOPPING; });
    engine.Release();
  });
  EXPECT_EQ(scanner->StopScan(), 0);
  releaser.join();
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_STOPPED);
  // The stop waits for the thread and then gives up its handle, so a later start finds none.
  EXPECT_EQ(scanner->processThread.Get(), nullptr);
  EXPECT_TRUE(ProcessNames(*scanner).empty());
  // The engine call succeeded and handed over its list, so the list goes back exactly once
  // although no entry was copied from it.
  EXPECT_EQ(engine.Released("FreeHiddenProcesses"), 1);
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StopScan() - Waiting for enum procs thread..\n"));
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: scan_process_thread() - Scan aborted\n"));
  EXPECT_FALSE(log.Contains("Hidden Process"));
}

TEST_F(ScannerTest, StopWhilePausedEndsUnpausedAndStopped) {
  testing::LogCapture log;
  std::u16string folder = u"K:\\nowhere";
  ASSERT_EQ(scanner->SetScanOptions(RK_SCAN_FILES), 0u);
  scanner->locationsList = CreateBlobList(u"locations_list");
  // The size is in bytes and includes the terminator: 10 characters plus 1, times 2, gives 22.
  InsertBlob(scanner->locationsList, folder.c_str(), static_cast<int32_t>((folder.size() + 1) * 2));
  // Paused before the start, so that the file thread finds the pause at its first pause point and
  // cannot slip past it.
  scanner->PauseScan();
  ASSERT_EQ(scanner->StartScanFiles(), 0);
  // The file thread holds at its first pause point; nothing of the folder is scanned.
  platform::SleepMs(50);
  EXPECT_TRUE(engine.CallsStartingWith("GetHiddenFiles").empty());
  // Woken by the stop, the thread goes on to its next check; hold it in the engine until
  // the stop is under way so that it cannot finish the folder first.
  engine.BlockOn("GetHiddenFiles");
  std::thread releaser([&] {
    WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_STOPPING; });
    engine.Release();
  });
  EXPECT_EQ(scanner->StopScan(), 0);
  releaser.join();
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_STOPPED);
  // The stop lifts the pause as well. Left on, it would hold up the next file scan at its first
  // pause point.
  EXPECT_EQ(scanner->IsPaused(), 0);
  EXPECT_EQ(scanner->paused.load(), 0);
  EXPECT_EQ(scanner->fileThread.Get(), nullptr);
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StopScan() - Waiting for files thread..\n"));
  EXPECT_TRUE(log.Contains("[HOLMVIK] :: CRkScanner::StopScan <- "));
}

TEST_F(ScannerTest, StopAfterBothScansEndedKeepsTheirStates) {
  testing::LogCapture log;
  engine.SetProcesses({}, 0);
  // An empty list gives the file scan no folder to visit, so it ends by itself without further
  // engine setup.
  scanner->locationsList = CreateBlobList(u"locations_list");
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_EQ(scanner->StartScanFiles(), 0);
  ASSERT_TRUE(WaitFor([&] { return scanner->IsScanFinished() == 1; }));
  // A thread sets its final state shortly before it ends. Without this wait on the handles the
  // stop could meet a thread that is still on its way out and log a "Waiting for" line, which the
  // last check rules out.
  ASSERT_TRUE(WaitFor([&] { return platform::WaitOne(scanner->fileThread.Get(), 0) == platform::WaitResult::Signalled &&
                                   platform::WaitOne(scanner->processThread.Get(), 0) == platform::WaitResult::Signalled; }));
  EXPECT_EQ(scanner->StopScan(), 0);
  // Stopped is for scans that were cut short; a scan that had already ended keeps its done state,
  // and only the handles are dropped.
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_DONE);
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_PROCESS_DONE);
  EXPECT_EQ(scanner->fileThread.Get(), nullptr);
  EXPECT_EQ(scanner->processThread.Get(), nullptr);
  EXPECT_FALSE(log.Contains("Waiting for"));
}

TEST_F(ScannerTest, FinishedRuleFollowsTheSelectedKinds) {
  engine.SetProcesses({}, 0);
  // Holds the process scan open while the file scan finishes, so that one kind is done and the
  // other still running for all the checks below.
  engine.BlockOn("GetHiddenProcesses");
  scanner->locationsList = CreateBlobList(u"locations_list");
  ASSERT_EQ(scanner->StartScanProcess(), 0);
  ASSERT_EQ(scanner->StartScanFiles(), 0);
  ASSERT_TRUE(engine.WaitUntilBlocked());
  ASSERT_TRUE(WaitFor([&] { return scanner->GetFileScanState() == RK_STATE_FILES_DONE; }));
  EXPECT_EQ(scanner->IsScanFinished(), 0u);  // options 3: the process scan still runs
  scanner->SetScanOptions(RK_SCAN_FILES);
  EXPECT_EQ(scanner->IsScanFinished(), 1u);  // no longer selected
  scanner->SetScanOptions(RK_SCAN_PROCESSES);
  EXPECT_EQ(scanner->IsScanFinished(), 0u);
  engine.Release();
  ASSERT_TRUE(WaitFor([&] { return scanner->IsScanFinished() == 1; }));
}

TEST_F(ScannerTest, ThreadThatCannotBeCreatedLeavesAFailedState) {
  platform::ArmFault(platform::Fault::ThreadCreate, 1, 8);
  // -2 means that the thread could not be created, as against the -1 for a scan that is already
  // running.
  EXPECT_EQ(scanner->StartScanProcess(), -2);
  EXPECT_EQ(scanner->GetProcessScanState(), RK_STATE_PROCESS_FAILED);
  EXPECT_EQ(scanner->processThread.Get(), nullptr);

  // With the enumeration on, the enum-folders thread starts and the file thread fails:
  // the enumeration is stopped and waited for.
  scanner->locationsList = CreateBlobList(u"locations_list");
  scanner->SetScanOptions(RK_SCAN_FILES | RK_SCAN_ENUM_FOLDERS);
  platform::ArmFault(platform::Fault::ThreadCreate, 2, 8);
  EXPECT_EQ(scanner->StartScanFiles(), -2);
  EXPECT_EQ(scanner->GetFileScanState(), RK_STATE_FILES_FAILED);
  EXPECT_EQ(scanner->fileThread.Get(), nullptr);
  EXPECT_EQ(scanner->enumFoldersThread.Get(), nullptr);
  // A failed state counts as finished, so a host that polls for the end does not wait for a scan
  // that never ran.
  EXPECT_EQ(scanner->IsScanFinished(), 1u);

  // A later start works again.
  platform::DisarmAllFaults();
  engine.SetProcesses({}, 0);
  EXPECT_EQ(scanner->StartScanProcess(), 0);
  EXPECT_TRUE(WaitFor([&] { return scanner->GetProcessScanState() == RK_STATE_PROCESS_DONE; }));
}

// Host threads start, pause, stop and poll several scanners at once, taking ScannerLock as
// the exports do. Run under ThreadSanitizer this proves the locking; anywhere it proves
// that nothing hangs.
TEST(ScanControlStress, ManyHostThreadsOnSeveralScanners) {
  testing::TestEngine engine;
  engine.SetProcesses({{1, u"A"}, {2, u"B"}}, 2);
  engine.SetHidden(Method::Hidden, u"K:\\stress\\*", {{u"h.sys", 0, 1}, {u"sub", 0x10, 1}});
  constexpr int kScanners = 3;
  std::vector<testing::ScannerPtr> scanners;
  for (int i = 0; i < kScanners; ++i) {
    scanners.emplace_back(CRkScanner::Create());
    CRkScanner& s = *scanners.back();
    platform::ScopedLock lock(s.ScannerLock);
    s.locationsList = CreateBlobList(u"locations_list");
    const std::u16string path = u"K:\\stress";
    InsertBlob(s.locationsList, path.c_str(), static_cast<int32_t>((path.size() + 1) * 2));
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 6; ++t) {
    hosts.emplace_back([&, t] {
      // Seeded with the host's index: each host draws the same actions in every run, and only
      // their interleaving varies.
      std::mt19937 random(static_cast<unsigned>(t));
      while (!done.load()) {
        CRkScanner& s = *scanners[random() % kScanners];
        // The lock stays held while StopScan waits for the scan threads. A scan thread that needed
        // ScannerLock to finish would therefore hang the test here.
        platform::ScopedLock lock(s.ScannerLock);
        // Return values are ignored, since a start is rightly refused whenever another host
        // already has that scan running.
        switch (random() % 6) {
          case 0: s.StartScanProcess(); break;
          case 1: s.StartScanFiles(); break;
          case 2: s.PauseScan(); break;
          case 3: s.StopScan(); break;
          case 4: {
            ScanStatistics statistics;
            s.FillStatistics(&statistics);
            break;
          }
          default: s.IsScanFinished(); break;
        }
      }
    });
  }
  platform::SleepMs(2000);
  done = true;
  for (std::thread& host : hosts) host.join();
  for (auto& s : scanners) {
    platform::ScopedLock lock(s->ScannerLock);
    // The hosts may have left a scan running or a pause on, so each scanner is stopped once more
    // before its end state is checked.
    s->StopScan();
    EXPECT_EQ(s->IsScanFinished(), 1u);
    EXPECT_EQ(s->IsPaused(), 0);
  }
  // The scanners go before the count is taken, so that whatever engine objects they held have been
  // handed back.
  scanners.clear();
  EXPECT_EQ(engine.Outstanding(), 0);
}

}  // namespace
}  // namespace holmvik
