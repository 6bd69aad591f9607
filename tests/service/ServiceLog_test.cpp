// The service log: line forms, day headers, the weekly rotation (ISO year and week), saving in
// Windows-1252 with CR LF, the backup file, and rotation failures.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "service/LogFileSaver.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/service/host_log.h"
#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::ArchivedLogs;
using verkbro::test::LocalTime;
using verkbro::test::TempRoot;

std::vector<std::string> SplitCrLf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(bytes.substr(start) + "<no CR LF>");
      break;
    }
    lines.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

class ServiceLogTest : public ::testing::Test {
 protected:
  // leave_work_folder: as an install run beside a running instance of the work folder.
  void Create(std::vector<std::string> args, verkbro::Clock::WallTime start, bool leave_work_folder = false) {
    clock_.SetNow(start);
    InitUtil(args);
    InitTempKat();
    TServiceEnvironment env;
    env.Loop = &loop_;
    env.Clock = &clock_;
    env.LeaveWorkFolder = leave_work_folder;
    host_ = std::make_unique<TMachineVerkbro>(std::move(env));
  }
  std::string Read(const std::string& program_path) {
    return TempRoot::ReadFile(verkbro::HostPath(program_path)).value_or("<missing>");
  }
  std::vector<std::string> Archives() { return ArchivedLogs(*host_); }

  TempRoot root_;
  verkbro::ManualClock clock_;
  verkbro::MessageLoop loop_{clock_};
  std::unique_ptr<TMachineVerkbro> host_;
};

TEST_F(ServiceLogTest, LineFormsAndFileEncoding) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 7));
  host_->Msg->clear();
  host_->VisDato = 0;
  host_->Vis("");
  host_->Vis("første\randre\r\ntredje");
  host_->Vis("");
  host_->Lagre();
  EXPECT_EQ(host_->LoggFil(), "C:\\Vude\\Temp\\12\\VerkbroM0012-2025-05-06-14-05.txt");
  const std::string bytes = Read(host_->LoggFil());
  EXPECT_EQ(SplitCrLf(bytes), (std::vector<std::string>{"", "06.05.2025 - versjon 06.05.2025",
                                                        "14:05:07 f\xF8rste. andre. . tredje", ""}));
}

TEST_F(ServiceLogTest, LoggedTextCannotBreakTheLineOrCarryControlCharacters) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 7));
  struct Case {
    std::string text;
    std::string logged;
  };
  const Case cases[] = {
      {"a\nb", "a. b"},
      {"Fjernstyring kommando: x\n14:05:07 Service stoppet",
       "Fjernstyring kommando: x. 14:05:07 Service stoppet"},
      {"a\r\nb", "a. . b"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {"tab\tstays", "tab\tstays"},
      {"del\x7f c1\xc2\x9b end", "del? c1? end"},
      {"\xc3\xa6\xc3\xb8\xc3\xa5 \xe2\x82\xac", "\xc3\xa6\xc3\xb8\xc3\xa5 \xe2\x82\xac"},  // æøå € stay
  };
  for (const Case& c : cases) {
    host_->Vis(c.text);
    EXPECT_EQ(host_->Msg->back(), "14:05:07 " + c.logged) << c.text;
  }
}

TEST_F(ServiceLogTest, LongLinesAreCutAt4096Characters) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 7));
  const std::string stamp = "14:05:07 ";
  // 16 MB of command text keeps 4,096 characters, the time included.
  host_->Vis("Fjernstyring kommando: BarCode;" + std::string(16 << 20, 'x'));
  EXPECT_EQ(host_->Msg->back().size(), 4096u);
  EXPECT_EQ(host_->Msg->back().substr(0, 42), stamp + "Fjernstyring kommando: BarCode;xx");
  // The cut counts characters, not bytes, and never splits one: "ø" is one unit in two bytes,
  // an emoji two units in four bytes.
  const std::string fill(4096 - stamp.size() - 1, 'x');
  host_->Vis(fill + "\xc3\xb8tail");
  EXPECT_EQ(host_->Msg->back(), stamp + fill + "\xc3\xb8");
  host_->Vis(fill + "\xf0\x9f\x98\x80");
  EXPECT_EQ(host_->Msg->back(), stamp + fill);
  // A line break at the end that only half fits keeps its dot.
  host_->Vis(fill + "\n");
  EXPECT_EQ(host_->Msg->back(), stamp + fill + ".");
  // Exactly 4,096 characters stay whole.
  host_->Vis(fill + "y");
  EXPECT_EQ(host_->Msg->back(), stamp + fill + "y");
}

TEST_F(ServiceLogTest, WeekChangeRotatesTheLog) {
  struct Case {
    verkbro::Clock::WallTime before;
    verkbro::Clock::WallTime after;
    bool rotates;
    const char* what;
  };
  const Case cases[] = {
      {LocalTime(2025, 5, 4, 23, 0), LocalTime(2025, 5, 5, 6, 0), true, "Sunday to Monday"},
      {LocalTime(2025, 5, 5, 10, 0), LocalTime(2025, 5, 6, 10, 0), false, "Monday to Tuesday"},
      {LocalTime(2024, 12, 29, 10, 0), LocalTime(2024, 12, 30, 10, 0), true,
       "week 52 to week 1 of the next year"},
      {LocalTime(2024, 12, 30, 10, 0), LocalTime(2025, 1, 2, 10, 0), false, "one ISO week across New Year"},
      {LocalTime(2020, 1, 1, 10, 0), LocalTime(2021, 1, 6, 10, 0), true, "week 1 of two different years"},
  };
  for (const Case& c : cases) {
    Create({"Verkbro", "/name", "M1234"}, c.before);
    host_->Vis("før");
    const std::string stamp = host_->LoggFil().substr(host_->LoggFil().find("VerkbroM1234-") + 13, 16);
    host_->Lagre();
    clock_.SetNow(c.after);
    host_->Vis("etter");
    host_->Lagre();
    if (c.rotates) {
      ASSERT_EQ(Archives().size(), 1u) << c.what;
      const auto archived = SplitCrLf(Read(host_->LoggKatalog() + Archives()[0]));
      EXPECT_EQ(archived.back().substr(9), "f\xF8r") << c.what;
      ASSERT_GE(host_->Msg->size(), 3u);
      EXPECT_EQ((*host_->Msg)[0], "Logg automatisk lagret, fortsetter fra " + stamp) << c.what;
      EXPECT_EQ((*host_->Msg)[1].substr(10), " - versjon 06.05.2025");
      EXPECT_EQ((*host_->Msg)[2].substr(9), "etter");
      EXPECT_FALSE(fs::exists(verkbro::HostPath(TempKatalog + "VerkbroM1234-" + stamp + ".txt"))) << c.what;
    } else {
      EXPECT_TRUE(Archives().empty()) << c.what;
      EXPECT_EQ(host_->Msg->back().substr(9), "etter");
      EXPECT_EQ((*host_->Msg)[host_->Msg->size() - 2].substr(10), " - versjon 06.05.2025")
          << "a new day header";
    }
    // The next case is a new run: this one leaves nothing behind for it to archive.
    fs::remove(verkbro::HostPath(host_->LoggFil()));
    fs::remove_all(verkbro::HostPath(host_->LoggKatalog()));
  }
}

TEST_F(ServiceLogTest, RotationMovesTheCurrentFileToTheLogFolder) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5));
  host_->Vis("linje");
  host_->Lagre();
  const std::string current = verkbro::HostPath(host_->LoggFil());
  ASSERT_TRUE(fs::exists(current));
  host_->LagreLoggfiler();
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(host_->LoggKatalog(), root_.program_folder() + "Logfiles/M0012/");
  EXPECT_EQ(Archives(), std::vector<std::string>{"VerkbroM0012-2025-05-06-14-05.txt"});
  EXPECT_EQ(*host_->Msg, std::vector<std::string>{"Logg automatisk lagret, fortsetter fra 2025-05-06-14-05"});
}

TEST_F(ServiceLogTest, MachineZeroNamesItsFilesM0000) {
  Create({"Verkbro"}, LocalTime(2025, 5, 6, 14, 5));
  EXPECT_EQ(verkbro::ExtractFileName(host_->LoggFil()), "VerkbroM0000-2025-05-06-14-05.txt");
  EXPECT_TRUE(fs::exists(verkbro::HostPath(host_->LoggFil())));
}

TEST_F(ServiceLogTest, UnwritableWorkFolderGoesToTheBackupFile) {
  Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
  TempKatalog = "C:\\Vude\\Temp\\missing\\";
  host_->Vis("til backup");
  host_->Lagre();
  EXPECT_EQ(host_->BackupFil(), "C:\\Vude\\Temp\\VerkbroMM1234TorvexBackup.txt");
  const auto lines = SplitCrLf(Read(host_->BackupFil()));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(9), "til backup");
}

TEST_F(ServiceLogTest, FailedRotationLogsOnceAndKeepsTheList) {
  Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 4, 12, 0));
  // A file where the log folder should be: the folder cannot be created.
  TempRoot::WriteFile(root_.program_folder() + "Logfiles", "in the way");
  host_->Vis("søndag");
  host_->Lagre();
  const std::string current = host_->LoggFil();
  clock_.SetNow(LocalTime(2025, 5, 5, 8, 0));
  host_->Vis("mandag");  // new week: the rotation fails
  host_->Lagre();
  const auto& msg = *host_->Msg;
  const auto failures = std::count_if(msg.begin(), msg.end(), [](const std::string& l) {
    return l.find("Lagre logg: ") != std::string::npos;
  });
  EXPECT_EQ(failures, 1) << "the failure line starts no second rotation";
  EXPECT_NE(std::find_if(msg.begin(), msg.end(),
                         [](const std::string& l) { return l.find("søndag") != std::string::npos; }),
            msg.end())
      << "the list stays whole";
  EXPECT_EQ(msg.back().substr(9), "mandag");
  EXPECT_EQ(host_->LoggFil(), current) << "the log goes on in the same file";
  const auto saved = SplitCrLf(Read(current));
  EXPECT_EQ(saved.back().substr(9), "mandag");
  // The next line of the same day tries nothing.
  host_->Vis("igjen");
  EXPECT_EQ(std::count_if(msg.begin(), msg.end(),
                          [](const std::string& l) { return l.find("Lagre logg: ") != std::string::npos; }),
            1);
  // A rotation called directly (the stop steps) when the last day header is of another week: its
  // failure line is the first line of the new day and still starts no second rotation.
  clock_.SetNow(LocalTime(2025, 5, 12, 0, 0));
  host_->LagreLoggfiler();
  EXPECT_EQ(std::count_if(msg.begin(), msg.end(),
                          [](const std::string& l) { return l.find("Lagre logg: ") != std::string::npos; }),
            2);
}

// What a whole rewrite of the list would put on disk.
std::string WholeList(const TMachineVerkbro& host) {
  return LoggFilInnhold(*host.Msg);
}

TEST_F(ServiceLogTest, CrashedRunsLogIsArchivedAtTheNextStart) {
  struct Case {
    verkbro::Clock::WallTime second_start;
    bool archive_exists;  // an archive with the crashed log's stamp is already there
    std::vector<std::string> archives_after_start;
    const char* what;
  };
  const Case cases[] = {
      {LocalTime(2025, 5, 6, 14, 5, 40), false, {"VerkbroM0012-2025-05-06-14-05.txt"}, "same minute"},
      {LocalTime(2025, 5, 6, 15, 0), false, {"VerkbroM0012-2025-05-06-14-05.txt"}, "an hour later"},
      {LocalTime(2025, 5, 6, 14, 5, 40),
       true,
       {"VerkbroM0012-2025-05-06-14-05.txt", "VerkbroM0012-2025-05-06-14-05_2.txt"},
       "same minute as an archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 10));
    if (c.archive_exists)
      TempRoot::WriteFile(verkbro::HostPath(host_->LoggKatalog()) + "VerkbroM0012-2025-05-06-14-05.txt",
                          "earlier");
    host_->Vis("før krasj");
    host_->Lagre();
    const std::string crashed = Read(host_->LoggFil());
    // Files that are no current log of this machine stay where they are.
    const std::vector<std::string> others = {"VerkbroM0013-2025-05-06-14-05.txt",
                                             "VerkbroM0012-2025-05-06-14-05.bak",
                                             "VerkbroM0012-notastamp.txt"};
    for (const auto& o : others) TempRoot::WriteFile(verkbro::HostPath(TempKatalog) + o, "other");
    host_.reset();  // killed: no stop steps

    Create({"Verkbro", "/name", "M12"}, c.second_start);
    EXPECT_EQ(Archives(), c.archives_after_start);
    EXPECT_EQ(Read(host_->LoggKatalog() + c.archives_after_start.back()), crashed);
    for (const auto& o : others) EXPECT_TRUE(fs::exists(verkbro::HostPath(TempKatalog) + o)) << o;
    host_->Vis("etter start");
    host_->Lagre();
    EXPECT_EQ(Read(host_->LoggFil()), WholeList(*host_)) << "the new log holds only its own lines";
    EXPECT_EQ(Read(host_->LoggFil()).find("krasj"), std::string::npos);
    // The new run's own archive at its stop takes the next free name.
    host_->LagreLoggfiler();
    EXPECT_EQ(Archives().size(), c.archives_after_start.size() + 1);
    host_.reset();
    fs::remove_all(root_.path() + "/root");
    fs::remove_all(root_.program_folder() + "Logfiles");
  }
}

TEST_F(ServiceLogTest, CrashedLogThatCannotBeArchivedIsNeverReplaced) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 10));
  host_->Vis("før krasj");
  host_->Lagre();
  const std::string current = host_->LoggFil();
  const std::string crashed = Read(current);
  host_.reset();
  // A file where the log folder should be: the folder cannot be created.
  TempRoot::WriteFile(root_.program_folder() + "Logfiles", "in the way");

  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5, 40));
  ASSERT_EQ(host_->LoggFil(), current);
  EXPECT_NE(std::find_if(host_->Msg->begin(), host_->Msg->end(),
                         [](const std::string& l) { return l.find("Lagre logg: ") != std::string::npos; }),
            host_->Msg->end());
  host_->Vis("ny");
  host_->Lagre();
  EXPECT_EQ(Read(current), crashed) << "the new run does not write over the crashed run's log";
  EXPECT_EQ(Read(host_->BackupFil()), WholeList(*host_)) << "it saves to the backup file instead";
  // Its stop archives its own list and leaves the file it did not write.
  fs::remove(root_.program_folder() + "Logfiles");
  host_->LagreLoggfiler();
  EXPECT_EQ(Read(current), crashed);
  ASSERT_EQ(Archives().size(), 1u);
  EXPECT_NE(Read(host_->LoggKatalog() + Archives()[0]).find("ny"), std::string::npos);
}

TEST_F(ServiceLogTest, SavesAppendWhatTheFileLacks) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5));
  host_->Vis("første");
  host_->Lagre();
  // Held open across the saves: a file replaced by a rewrite would keep showing the old bytes here.
  std::ifstream held(verkbro::HostPath(host_->LoggFil()), std::ios::binary);
  ASSERT_TRUE(held.is_open());
  for (int i = 0; i < 3; ++i) {
    host_->Vis("linje " + std::to_string(i) + " æøå");
    host_->Lagre();
    host_->Lagre();  // nothing new
  }
  const std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, WholeList(*host_)) << "the same file, appended to";
  EXPECT_EQ(Read(host_->LoggFil()), WholeList(*host_));
}

TEST_F(ServiceLogTest, SaveRewritesAFileThatIsNotWhatItWrote) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5));
  const std::string file = verkbro::HostPath(host_->LoggFil());
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"appended to", [&] { std::ofstream(file, std::ios::app) << "extra\r\n"; }},
      {"cut short", [&] { fs::resize_file(file, fs::file_size(file) - 3); }},
      {"removed", [&] { fs::remove(file); }},
      {"replaced by a file of the same size",
       [&] {
         const std::string same(fs::file_size(file), 'x');
         fs::remove(file);
         TempRoot::WriteFile(file, same);
       }},
      {"list emptied", [&] { host_->Msg->clear(); }},
      {"last saved line changed", [&] { host_->Msg->back() = "14:05:00 forged"; }},
  };
  for (const Case& c : cases) {
    host_->Vis(std::string("før ") + c.what);
    host_->Lagre();
    c.change();
    host_->Vis(std::string("etter ") + c.what);
    host_->Lagre();
    EXPECT_EQ(Read(host_->LoggFil()), WholeList(*host_)) << c.what;
  }
}

TEST_F(ServiceLogTest, BothFilesUnwritableIsReportedOnceToTheEventLog) {
  Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
  verkbro::ScopedEventLogCapture events;
  TempKatalog = "C:\\Vude\\Temp\\missing\\";
  const std::string backup = verkbro::HostPath(host_->BackupFil());
  fs::create_directories(backup);  // a folder where the backup file should be
  for (int i = 0; i < 3; ++i) host_->VisOgLagre("tapt " + std::to_string(i));
  ASSERT_EQ(events.Lines().size(), 1u);
  EXPECT_EQ(events.Lines()[0].rfind("Lagre logg: ", 0), 0u) << events.Lines()[0];
  EXPECT_NE(events.Lines()[0].find("VerkbroM1234-2025-05-06-14-05.txt"), std::string::npos)
      << events.Lines()[0];
  EXPECT_NE(events.Lines()[0].find("VerkbroMM1234TorvexBackup.txt"), std::string::npos) << events.Lines()[0];
  // A save that works ends the failure; the next failure is reported again.
  fs::remove(backup);
  host_->VisOgLagre("lagret");
  EXPECT_EQ(events.Lines().size(), 1u);
  fs::remove(backup);
  fs::create_directories(backup);
  host_->VisOgLagre("tapt igjen");
  EXPECT_EQ(events.Lines().size(), 2u);
}

// Refuses every whole write into a Linux folder ("/" at its end) as a folder the service may not
// write does: the temp file beside the target cannot be made.
verkbro::FileStepHook RefuseWritesIn(const std::string& folder) {
  return [folder](verkbro::FileStep step, const std::string& path) {
    return step == verkbro::FileStep::kCreateTemp && path.rfind(folder, 0) == 0 ? EACCES : 0;
  };
}

// Each place the log is saved to tells the event log of a failure once, not at every save; again
// after it has worked once in between.
TEST_F(ServiceLogTest, AFailureToSaveIsToldToTheEventLogOncePerCause) {
  Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
  const std::string work = verkbro::HostPath(TempKatalog);
  const std::string blocker = root_.program_folder() + "Logfiles";
  std::optional<verkbro::test::ScopedFileStepHook> refused;
  struct Case {
    const char* what;
    std::function<void()> fail;
    std::function<void()> heal;
    std::function<void()> act;
    std::vector<std::string> told;  // parts of the one event-log line of each failure
  };
  const Case cases[] = {
      {"work folder not writable",
       [&] {
         fs::remove(verkbro::HostPath(host_->LoggFil()));  // so the save rewrites the file whole
         refused.emplace(RefuseWritesIn(work));
       },
       [&] { refused.reset(); },
       [&] { host_->VisOgLagre("linje"); },
       {"Lagre logg: Cannot write file \"C:\\Vude\\Temp\\1234\\VerkbroM1234-2025-05-06-14-05.txt\". ",
        "Permission denied", "; saved to the backup file \"C:\\Vude\\Temp\\VerkbroMM1234TorvexBackup.txt\""}},
      {"log folder cannot be made",
       [&] {
         fs::remove_all(blocker);
         TempRoot::WriteFile(blocker, "in the way");
       },
       [&] { fs::remove(blocker); },
       [&] { host_->LagreLoggfiler(); },
       {"Lagre logg: Cannot create folder \"" + host_->LoggKatalog() + "\". ", "Not a directory"}},
      {"log folder not writable",
       [&] {
         fs::create_directories(verkbro::HostPath(host_->LoggKatalog()));
         refused.emplace(RefuseWritesIn(verkbro::HostPath(host_->LoggKatalog())));
       },
       [&] { refused.reset(); },
       [&] { host_->LagreLoggfiler(); },
       {"Lagre logg: Cannot write file \"" + host_->LoggKatalog() + "VerkbroM1234-", "Permission denied"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    verkbro::ScopedEventLogCapture events;
    c.fail();
    for (int i = 0; i < 3; ++i) c.act();
    ASSERT_EQ(events.Lines().size(), 1u) << "once, not at every save";
    for (const std::string& part : c.told) EXPECT_NE(events.Lines()[0].find(part), std::string::npos) << part;
    c.heal();
    c.act();
    EXPECT_EQ(events.Lines().size(), 1u) << "a save that works is not told";
    c.fail();
    c.act();
    c.act();
    ASSERT_EQ(events.Lines().size(), 2u) << "the same failure after a success is told again";
    for (const std::string& part : c.told) EXPECT_NE(events.Lines()[1].find(part), std::string::npos) << part;
    c.heal();
    c.act();
  }
}

// A run whose work folder cannot be written saves to the backup file; the next run never writes
// over it: it archives the backup under its own name, or, when the log folder cannot be written
// either, saves its own lines after the earlier run's.
TEST_F(ServiceLogTest, ABackupThatHoldsLinesSurvivesTheNextRun) {
  const std::string backup_name = "VerkbroMM1234TorvexBackup.txt";
  const std::string blocker = root_.program_folder() + "Logfiles";
  struct Case {
    const char* what;
    bool stopped;         // run A ran its stop steps (a rotation) rather than being killed
    bool folder_blocked;  // the log folder cannot be made in either run
    bool archive_exists;  // an archive of the backup's name is there already
    std::vector<std::string> archives_after_b_start;
    std::size_t told;  // event-log lines of both runs
  };
  const Case cases[] = {
      {"killed, log folder writable", false, false, false, {backup_name}, 2},
      {"killed, archive of that name there",
       false,
       false,
       true,
       {backup_name, "VerkbroMM1234TorvexBackup_2.txt"},
       2},
      {"stopped, log folder writable", true, false, false, {"VerkbroM1234-2025-05-06-14-05.txt"}, 2},
      {"stopped, log folder blocked", true, true, false, {}, 4},
      {"killed, log folder blocked", false, true, false, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    verkbro::ScopedEventLogCapture events;
    std::optional<verkbro::test::ScopedFileStepHook> refused;
    refused.emplace(RefuseWritesIn(verkbro::HostPath("C:\\Vude\\Temp\\1234") + "/"));
    if (c.folder_blocked) TempRoot::WriteFile(blocker, "in the way");
    if (c.archive_exists) TempRoot::WriteFile(blocker + "/M1234/" + backup_name, "earlier");

    Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
    host_->VisOgLagre("run A");
    if (c.stopped) {
      host_->LagreLoggfiler();
      host_->Msg.reset();
    }
    const std::string backup = verkbro::HostPath(host_->BackupFil());
    const std::optional<std::string> run_a = TempRoot::ReadFile(backup);
    host_.reset();

    Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 15, 0));
    EXPECT_EQ(Archives(), c.archives_after_b_start);
    if (!c.folder_blocked && !c.stopped) {
      ASSERT_TRUE(run_a.has_value());
      EXPECT_EQ(Read(host_->LoggKatalog() + c.archives_after_b_start.back()), *run_a);
    }
    if (c.stopped && !c.folder_blocked) {
      EXPECT_FALSE(run_a.has_value()) << "the archive holds the list; the backup is removed";
    }
    host_->VisOgLagre("run B");
    host_->VisOgLagre("run B again");
    const std::string kept = c.folder_blocked ? run_a.value_or("<none>") : std::string();
    if (c.folder_blocked) {
      EXPECT_NE(kept.find("run A"), std::string::npos);
      if (c.stopped) {
        EXPECT_NE(kept.find("Lagre logg: "), std::string::npos) << "its stop's own failure line";
      }
    }
    EXPECT_EQ(Read(host_->BackupFil()), kept + WholeList(*host_)) << "run A's lines, then run B's";

    // A remote restart: the stop steps fail to archive, the create steps run again.
    host_->LagreLoggfiler();
    const std::string before_restart = Read(host_->BackupFil());
    host_->Msg.reset();
    host_->ServiceCreate();
    host_->VisOgLagre("after restart");
    const std::string after_restart = Read(host_->BackupFil());
    if (c.folder_blocked) {
      EXPECT_EQ(after_restart, before_restart + WholeList(*host_));
    }

    // Once the log folder can be written, run B's list goes to an archive and only what earlier
    // runs left stays in the backup.
    if (fs::is_regular_file(blocker)) fs::remove(blocker);
    host_->LagreLoggfiler();
    EXPECT_EQ(Read(host_->BackupFil()), c.folder_blocked ? before_restart : "<missing>");

    // One event-log line per cause, none per save: each run's current file, and the log folder
    // once per run that met it.
    EXPECT_EQ(events.Lines().size(), c.told);
    host_.reset();
    refused.reset();
    fs::remove_all(root_.path() + "/root");
    fs::remove_all(blocker);
  }
}

// A backup with lines that could neither be archived nor read at the start is never replaced: the
// run's saves to it fail, and the event log says why.
TEST_F(ServiceLogTest, ABackupThatCannotBeReadIsNeverReplaced) {
  const std::string backup = verkbro::HostPath("C:\\Vude\\Temp\\VerkbroMM1234TorvexBackup.txt");
  TempRoot::WriteFile(backup, "earlier run\r\n");
  TempRoot::WriteFile(root_.program_folder() + "Logfiles", "in the way");
  const verkbro::FileStepHook refuse_writes = RefuseWritesIn(verkbro::HostPath("C:\\Vude\\Temp\\1234") + "/");
  verkbro::ScopedEventLogCapture events;
  {
    // At the start the backup cannot be read either.
    verkbro::test::ScopedFileStepHook unreadable([&](verkbro::FileStep step, const std::string& path) {
      return step == verkbro::FileStep::kOpenForRead ? EACCES : refuse_writes(step, path);
    });
    Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
  }
  verkbro::test::ScopedFileStepHook refused(refuse_writes);
  host_->VisOgLagre("lost");
  EXPECT_EQ(Read(host_->BackupFil()), "earlier run\r\n");
  ASSERT_FALSE(events.Lines().empty());
  EXPECT_NE(events.Lines().back().find(
                "; backup: Cannot write file \"C:\\Vude\\Temp\\VerkbroMM1234TorvexBackup.txt\". "
                "It holds lines of an earlier run that cannot be read: Permission denied"),
            std::string::npos)
      << events.Lines().back();
}

// An install run beside the running instance leaves the instance's backup as it is: a save of its
// own that goes there keeps the instance's lines before its own.
TEST_F(ServiceLogTest, ARunThatLeavesTheWorkFolderKeepsTheBackupsLines) {
  const std::string backup = verkbro::HostPath("C:\\Vude\\Temp\\VerkbroMM1234TorvexBackup.txt");
  TempRoot::WriteFile(backup, "running instance\r\n");
  verkbro::test::ScopedFileStepHook refused(RefuseWritesIn(verkbro::HostPath("C:\\Vude\\Temp\\1234") + "/"));
  Create({"Verkbro", "/install", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5), true);
  host_->VisOgLagre("install run");
  const std::string saved = Read(host_->BackupFil());
  EXPECT_EQ(saved.rfind("running instance\r\n", 0), 0u) << saved;
  EXPECT_NE(saved.find("install run"), std::string::npos) << saved;
  EXPECT_TRUE(Archives().empty());
}

TEST_F(ServiceLogTest, NothingHappensAfterTheListIsReleased) {
  Create({"Verkbro", "/name", "M1234"}, LocalTime(2025, 5, 6, 14, 5));
  host_->Msg.reset();
  host_->Vis("after stop");
  host_->Lagre();
  host_->LagreLoggfiler();
  EXPECT_TRUE(Archives().empty());
}

// A save that fails, whether a write fails or the folders may not be written, leaves the last saved
// log whole and no temp file behind (the backup file cannot be written either here).
TEST_F(ServiceLogTest, AFailedSaveKeepsTheSavedLogWholeAndLeavesNoTemp) {
  Create({"Verkbro", "/name", "M12"}, LocalTime(2025, 5, 6, 14, 5));
  host_->Vis("saved");
  host_->Lagre();
  const std::string current = verkbro::HostPath(host_->LoggFil());
  const std::string work_folder = fs::path(current).parent_path().string();
  const std::string backup_folder = fs::path(work_folder).parent_path().string();
  const std::string saved = Read(host_->LoggFil());
  ASSERT_NE(saved.find("saved"), std::string::npos);
  const auto work_names = verkbro::test::FolderNames(work_folder);
  const auto backup_names = verkbro::test::FolderNames(backup_folder);

  {
    verkbro::test::ScopedFileStepHook fault(verkbro::test::FailStep(verkbro::FileStep::kWrite, ENOSPC));
    host_->Vis("lost on a full disk");
    host_->Lagre();
  }
  EXPECT_EQ(Read(host_->LoggFil()), saved);
  EXPECT_EQ(verkbro::test::FolderNames(work_folder), work_names);
  EXPECT_EQ(verkbro::test::FolderNames(backup_folder), backup_names);

  ASSERT_EQ(chmod(backup_folder.c_str(), 0555), 0);
  const std::optional<bool> ran = verkbro::test::RunWithoutWriteRight(work_folder, [&] {
    host_->Vis("lost in a locked folder");
    host_->Lagre();
    return true;
  });
  chmod(backup_folder.c_str(), 0755);
  EXPECT_EQ(ran, true);
  EXPECT_EQ(Read(host_->LoggFil()), saved);
  EXPECT_EQ(verkbro::test::FolderNames(work_folder), work_names);
  EXPECT_EQ(verkbro::test::FolderNames(backup_folder), backup_names);
}

}  // namespace
