// The INI reader and writer: private-profile read semantics, encodings and line ends kept on
// rewrite, symlinks followed, and writers in two processes never losing each other's keys.
#include "platform/ini_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "platform/codepage.h"

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::FailStep;
using test::FifoWatchdog;
using test::FolderNames;
using test::ScopedFileStepHook;
using test::TempRoot;
using test::TempRootTest;

// Text as UTF-16 bytes of either byte order, with the byte-order mark first.
std::string Utf16Bytes(std::u16string_view text, bool big_endian) {
  std::string bytes;
  for (char16_t unit : std::u16string(1, u'\uFEFF') + std::u16string(text)) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return bytes;
}

class IniFileTest : public TempRootTest {
 protected:
  std::string File(const std::string& name = "Vude.ini") const { return root.path() + "/" + name; }
  std::string Write(const std::string& bytes, const std::string& name = "Vude.ini") const {
    TempRoot::WriteFile(File(name), bytes);
    return File(name);
  }
  static std::string Bytes(const std::string& file) { return TempRoot::ReadFile(file).value_or("<missing>"); }
};

TEST_F(IniFileTest, ReadSemantics) {
  const std::string file = Write(
      "Top=before any section\r\n"
      "[Program]\r\n"
      "Temp=C:\\Vude\\Temp\\\r\n"
      "  Padded  =   some value \t\r\n"
      "Empty=\r\n"
      "Blank=    \r\n"
      "Quoted=\"  keeps inner blanks  \"\r\n"
      "Single='x'\r\n"
      "OneQuote=\"unbalanced\r\n"
      "Mixed=\"a'\r\n"
      "Inline=a ; not a comment\r\n"
      "Twice=first\r\n"
      "Twice=second\r\n"
      "Eq=a=b\r\n"
      "NoEquals\r\n"
      "[ Spaced Section ]\r\n"
      "K=spaced\r\n"
      "[program]\r\n"
      "Late=second section of the same name is not read\r\n"
      "[Ærø]\r\n"
      "Nøkkel=æøå\r\n");
  const struct {
    const char* section;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"Program", "Temp", "C:\\Vude\\Temp\\"},
      {"PROGRAM", "temp", "C:\\Vude\\Temp\\"},  // names without regard to case
      {"Program", "Padded", "some value"},      // trimmed both sides
      {"Program", "Empty", ""},                 // present but empty
      {"Program", "Blank", ""},
      {"Program", "Missing", std::nullopt},
      {"Program", "Quoted", "  keeps inner blanks  "},
      {"Program", "Single", "x"},
      {"Program", "OneQuote", "\"unbalanced"},
      {"Program", "Mixed", "\"a'"},
      {"Program", "Inline", "a ; not a comment"},
      {"Program", "Twice", "first"},
      {"Program", "Eq", "a=b"},
      {"Program", "NoEquals", std::nullopt},
      {"Program", "Late", std::nullopt},
      {"Spaced Section", "K", "spaced"},
      {"ÆRØ", "NØKKEL", "æøå"},  // case-insensitive beyond A-Z
      {"Missing", "Temp", std::nullopt},
      {"", "Top", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniReadString(file, c.section, c.key), c.value) << c.section << "/" << c.key;
  }
  EXPECT_EQ(IniReadString(File("nope.ini"), "Program", "Temp"), std::nullopt);
}

TEST_F(IniFileTest, ValuesAreCutTo4095Characters) {
  const std::string exact(4095, 'a');
  const std::string longer(5000, 'b');
  // 4094 ASCII characters and then a character outside the BMP (two UTF-16 units): it does not fit.
  const std::string astral = std::string(4094, 'c') + "\xF0\x9F\x98\x80" + "d";
  // 4095 two-byte characters: 4095 UTF-16 units, more than 4095 bytes.
  std::string norwegian;
  for (int i = 0; i < 4100; ++i) norwegian += "ø";
  const std::string file = Write("[S]\nExact=" + exact + "\nLonger=" + longer + "\nAstral=" + astral +
                                 "\nNorsk=" + norwegian + "\n");
  EXPECT_EQ(IniReadString(file, "S", "Exact"), exact);
  EXPECT_EQ(IniReadString(file, "S", "Longer"), longer.substr(0, 4095));
  EXPECT_EQ(IniReadString(file, "S", "Astral"), std::string(4094, 'c'));
  EXPECT_EQ(IniReadString(file, "S", "Norsk"), norwegian.substr(0, 4095 * 2));
}

TEST_F(IniFileTest, EveryReadGoesToTheFile) {
  const std::string file = Write("[S]\r\nK=1\r\n");
  EXPECT_EQ(IniReadString(file, "S", "K"), "1");
  Write("[S]\r\nK=2\r\n");
  EXPECT_EQ(IniReadString(file, "S", "K"), "2");
}

TEST_F(IniFileTest, Windows1252FileGetsAKeyAndStaysWindows1252) {
  // "Kjøkken" with ø as the single byte 0xF8: not valid UTF-8, so read as Windows-1252.
  const std::string file = Write("[Program]\r\nRom=Kj\xF8kken\r\n");
  EXPECT_EQ(IniReadString(file, "Program", "Rom"), "Kjøkken");

  ASSERT_TRUE(IniWriteString(file, "Program", "Bod", "Sjø og €"));
  EXPECT_EQ(IniReadString(file, "Program", "Rom"), "Kjøkken");
  EXPECT_EQ(IniReadString(file, "Program", "Bod"), "Sjø og €");
  EXPECT_EQ(Bytes(file), "[Program]\r\nRom=Kj\xF8kken\r\nBod=Sj\xF8 og \x80\r\n");
}

// A value Windows-1252 cannot hold is never written as "?": the file becomes UTF-8 (as a new file
// is: no byte-order mark), its old characters included, and its line ends stay.
TEST_F(IniFileTest, Windows1252FileTakesUtf8WhenAValueDoesNotFit) {
  const struct {
    const char* what;
    std::string old_bytes;
    std::string value;
    std::string expected;
  } cases[] = {
      {"Greek", "[Program]\r\nRom=Kj\xF8kken\r\n", "αβ", "[Program]\r\nRom=Kjøkken\r\nGreek=αβ\r\n"},
      {"mixed, LF line ends", "[Program]\nRom=\xC6r\xF8\n", "Ærø € 中文 Ω",
       "[Program]\nRom=Ærø\nGreek=Ærø € 中文 Ω\n"},
      {"outside the basic plane", "[Program]\r\nRom=\xE6\r\n", "\U0001F600",
       "[Program]\r\nRom=æ\r\nGreek=\U0001F600\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = Write(c.old_bytes);
    ASSERT_TRUE(IniWriteString(file, "Program", "Greek", c.value));
    EXPECT_EQ(Bytes(file), c.expected);
    EXPECT_EQ(IniReadString(file, "Program", "Greek"), c.value);
  }
}

TEST_F(IniFileTest, Utf8FileStaysUtf8WithItsByteOrderMarkAndLineEnds) {
  const std::string bom = Write("\xEF\xBB\xBF[S]\r\nA=å\r\n", "bom.ini");
  ASSERT_TRUE(IniWriteString(bom, "s", "B", "Ω"));
  EXPECT_EQ(Bytes(bom), "\xEF\xBB\xBF[S]\r\nA=å\r\nB=Ω\r\n");

  const std::string lf = Write("[S]\nA=1\n", "lf.ini");
  ASSERT_TRUE(IniWriteString(lf, "T", "B", "2"));
  EXPECT_EQ(Bytes(lf), "[S]\nA=1\n[T]\nB=2\n");

  const std::string unterminated = Write("[S]\r\nA=1", "unterminated.ini");
  ASSERT_TRUE(IniWriteString(unterminated, "S", "B", "2"));
  EXPECT_EQ(Bytes(unterminated), "[S]\r\nA=1\r\nB=2\r\n");

  const std::string fresh = File("fresh.ini");
  ASSERT_TRUE(IniWriteString(fresh, "Ny", "Nøkkel", "Verdi"));
  EXPECT_EQ(Bytes(fresh), "[Ny]\r\nNøkkel=Verdi\r\n");
}

TEST_F(IniFileTest, Utf16FilesAreReadAndStayUtf16) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big endian" : "little endian");
    const std::string file = Write(
        Utf16Bytes(u"[Program]\r\nRom=Kjøkken \U0001F600\r\nPassord=hemmelig\r\n", big_endian), "u16.ini");
    EXPECT_EQ(IniReadString(file, "PROGRAM", "Rom"), "Kjøkken \U0001F600");
    EXPECT_EQ(IniReadString(file, "Program", "Passord"), "hemmelig");
    ASSERT_TRUE(IniWriteString(file, "Program", "Bod", "Sjø Ω"));
    EXPECT_EQ(
        Bytes(file),
        Utf16Bytes(u"[Program]\r\nRom=Kjøkken \U0001F600\r\nPassord=hemmelig\r\nBod=Sjø Ω\r\n", big_endian));
  }
}

// Bytes in no known encoding read as a missing file, are named to the reporter at each read, and
// a write leaves them as they are rather than replacing them with garbage.
TEST_F(IniFileTest, FilesInAnUnknownEncodingAreNeitherReadNorOverwritten) {
  std::vector<std::pair<std::string, std::string>> reported;
  SetIniUnreadableReporter(
      [&](const std::string& file, const std::string& reason) { reported.emplace_back(file, reason); });
  const std::string utf16 = Utf16Bytes(u"[S]\r\nK=v\r\n", false);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"utf-32", std::string("\xFF\xFE\0\0[\0\0\0", 8)},
      {"utf-16 without byte-order mark", utf16.substr(2)},
      {"utf-16 of odd length", utf16 + "x"},
      {"utf-16 with a lone surrogate", utf16 + std::string("\x00\xD8", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reported.clear();
    const std::string file = Write(c.bytes, "odd.ini");
    EXPECT_EQ(IniReadString(file, "S", "K"), std::nullopt);
    EXPECT_FALSE(IniWriteString(file, "S", "K", "new"));
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(Bytes(file), c.bytes);
    const std::pair<std::string, std::string> named(file, std::string(kIniUnknownEncoding));
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{named, named}));
  }
  SetIniUnreadableReporter(nullptr);
}

// A file that exists but cannot be read is named with the reason at each read (a write reads
// first); a missing file, or a missing folder on its path, is not.
TEST_F(IniFileTest, FilesThatExistButCannotBeReadAreNamedWithTheReason) {
  std::vector<std::pair<std::string, std::string>> reported;
  SetIniUnreadableReporter(
      [&](const std::string& file, const std::string& reason) { reported.emplace_back(file, reason); });
  std::filesystem::create_directories(File("folder.ini"));
  FifoWatchdog fifo(File("fifo.ini"));
  Write("x", "plain");
  const struct {
    std::string file;
    const char* reason;  // nullptr: not named
  } cases[] = {
      {File("folder.ini"), "Is a directory"}, {File("fifo.ini"), "Not a regular file"},
      {File("missing.ini"), nullptr},         {File("missing/OpcUa.ini"), nullptr},
      {File("plain/OpcUa.ini"), nullptr},  // a file where a folder is expected
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    reported.clear();
    EXPECT_EQ(IniReadString(c.file, "S", "K"), std::nullopt);
    EXPECT_FALSE(IniWriteString(c.file, "S", "K", "v") && c.reason != nullptr);
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.reason != nullptr) expected.assign(2, {c.file, c.reason});
    EXPECT_EQ(reported, expected);
  }
  EXPECT_FALSE(fifo.Blocked());

  // A file the reader has no right to read (root reads every file: the reader runs as nobody).
  const std::string secret = Write("[S]\r\nK=v\r\n", "secret.ini");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  reported.clear();
  const std::optional<bool> named = test::RunAsNobody(root.path(), [&] {
    return IniReadString(secret, "S", "K") == std::nullopt &&
           reported == std::vector<std::pair<std::string, std::string>>{{secret, "Permission denied"}};
  });
  SetIniUnreadableReporter(nullptr);
  if (!named.has_value()) GTEST_SKIP() << "needs root, to read as another user";
  EXPECT_TRUE(*named);
}

TEST_F(IniFileTest, WhatIsNoRegularFileReadsAsMissingAndIsNeverWritten) {
  std::filesystem::create_directories(File("folder.ini"));
  FifoWatchdog fifo(File("fifo.ini"));
  for (const std::string& file : {File("fifo.ini"), File("folder.ini"), std::string("/dev/zero")}) {
    EXPECT_EQ(IniReadString(file, "S", "K"), std::nullopt) << file;
    EXPECT_EQ(IniLoad(file), std::nullopt) << file;
  }
  for (const std::string& file : {File("fifo.ini"), File("folder.ini")}) {
    EXPECT_FALSE(IniWriteString(file, "S", "K", "v")) << file;
  }
  EXPECT_FALSE(fifo.Blocked());
  struct stat st;
  ASSERT_EQ(lstat(File("fifo.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The settings code checks that a file exists before it reads it; a FIFO put there in between is
// refused by the read itself.
TEST_F(IniFileTest, AFifoSwappedInAfterTheCheckIsRefused) {
  const std::string file = Write("[S]\r\nK=v\r\n");
  std::unique_ptr<FifoWatchdog> fifo;
  ScopedFileStepHook swap([&](FileStep step, const std::string& path) {
    if (step == FileStep::kOpenForRead && path == file && !fifo) {
      unlink(file.c_str());
      fifo = std::make_unique<FifoWatchdog>(file);
    }
    return 0;
  });
  EXPECT_EQ(IniReadString(file, "S", "K"), std::nullopt);
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fifo->Blocked());
}

TEST_F(IniFileTest, AFailedWriteKeepsTheOldFileWholeAndLeavesNoTemp) {
  const std::string old_bytes = "[S]\r\nK=old\r\n";
  const std::string file = Write(old_bytes, "OpcUa.ini");
  {
    ScopedFileStepHook fault(FailStep(FileStep::kWrite, ENOSPC));
    EXPECT_FALSE(IniWriteString(file, "S", "K", "new"));
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(Bytes(file), old_bytes);
  EXPECT_EQ(FolderNames(root.path()),
            (std::set<std::string>{"OpcUa.ini", "OpcUa.ini.lock", "bin", "home", "root", "tmp"}));

  // A folder the writer may not write: the file itself could be written in place, but is not.
  std::filesystem::create_directories(root.path() + "/locked");
  const std::string locked = Write(old_bytes, "locked/OpcUa.ini");
  TempRoot::WriteFile(locked + ".lock", "");
  ASSERT_EQ(chmod(locked.c_str(), 0666), 0);
  ASSERT_EQ(chmod((locked + ".lock").c_str(), 0666), 0);
  EXPECT_EQ(
      test::RunWithoutWriteRight(root.path() + "/locked",
                                 [&] { return IniWriteString(locked, "S", "K", "new") || errno != EACCES; }),
      false);
  EXPECT_EQ(Bytes(locked), old_bytes);
  EXPECT_EQ(FolderNames(root.path() + "/locked"), (std::set<std::string>{"OpcUa.ini", "OpcUa.ini.lock"}));
}

TEST_F(IniFileTest, WritesChangeOnlyWhatTheyWrite) {
  const std::string file = Write(
      "; comment at the top\r\n"
      "[Program]\r\n"
      "Temp = old\r\n"
      "Other=1\r\n"
      "\r\n"
      "[Torvex]\r\n"
      "MachineID=M0012\r\n");
  ASSERT_TRUE(IniWriteString(file, "PROGRAM", "temp", "new"));    // key's own spelling kept
  ASSERT_TRUE(IniWriteString(file, "Program", "Added", "a"));     // after the section's last entry
  ASSERT_TRUE(IniWriteString(file, "Torvex", "Line", "x\r\ny"));  // no line break inside a value
  ASSERT_TRUE(IniWriteString(file, "New", "K", ""));              // new section at the end
  EXPECT_EQ(Bytes(file),
            "; comment at the top\r\n"
            "[Program]\r\n"
            "Temp=new\r\n"
            "Other=1\r\n"
            "Added=a\r\n"
            "\r\n"
            "[Torvex]\r\n"
            "MachineID=M0012\r\n"
            "Line=x  y\r\n"
            "[New]\r\n"
            "K=\r\n");
  EXPECT_EQ(IniReadString(file, "New", "K"), "");
}

TEST_F(IniFileTest, WriteIntoAMissingFolderFailsAndCreatesNothing) {
  const std::string file = root.path() + "/no/such/folder/x.ini";
  EXPECT_FALSE(IniWriteString(file, "S", "K", "V"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/no"));
}

TEST_F(IniFileTest, WriteFollowsASymlinkAndKeepsTheMode) {
  std::filesystem::create_directories(root.path() + "/shared");
  const std::string target = Write("[S]\r\nA=1\r\n", "shared/OpcUa.ini");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  const std::string link = File("link.ini");
  ASSERT_EQ(symlink("shared/OpcUa.ini", link.c_str()), 0);

  ASSERT_TRUE(IniWriteString(link, "S", "B", "2"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Bytes(target), "[S]\r\nA=1\r\nB=2\r\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(std::filesystem::exists(target + ".lock"));
  // No temp file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/shared")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);
}

TEST_F(IniFileTest, TwoProcessesWritingAtOnceLoseNothing) {
  const std::string file = Write("[Start]\r\nK=v\r\n", "OpcUa.ini");
  constexpr int kKeys = 200;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      bool ok = true;
      for (int i = 0; i < kKeys; ++i) {
        ok = IniWriteString(file, "Nodes", "P" + std::to_string(child) + "_" + std::to_string(i),
                            std::to_string(i)) &&
             ok;
      }
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::optional<IniDocument> doc = IniLoad(file);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Keys("Nodes").size(), 2u * kKeys);
  for (int child = 0; child < 2; ++child) {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(doc->Get("Nodes", "P" + std::to_string(child) + "_" + std::to_string(i)), std::to_string(i));
    }
  }
  EXPECT_EQ(doc->Get("Start", "K"), "v");
}

// Whatever a file holds, a value written is read back, the other values stay as they were, and
// parsing arbitrary bytes never fails.
// A rewrite as a whole keeps nothing of the old content, so an old file in an unknown encoding
// cannot stop it: it gets a new file's encoding and line ends. A readable old file passes on its
// encoding (while every character fits) and line ends.
TEST_F(IniFileTest, RewriteReplacesTheWholeFileWhateverItHeld) {
  const struct {
    const char* what;
    std::string old_bytes;  // "-": no file
    std::string value;
    std::string expected;
  } cases[] = {
      {"NUL byte", std::string("[Old]\r\nK=a\0b\r\n", 13), "Ærø", "[New]\r\nK=Ærø\r\n"},
      {"UTF-32", std::string("\xFF\xFE\0\0[\0\0\0", 8), "v", "[New]\r\nK=v\r\n"},
      {"missing", "-", "Ærø", "[New]\r\nK=Ærø\r\n"},
      {"ANSI, LF, every character fits", "[Old]\nK=\xF8\n", "Ærø €", "[New]\nK=\xC6r\xF8 \x80\n"},
      {"ANSI, a character does not fit", "[Old]\r\nK=\xF8\r\n", "Ærø € 中文 Ω",
       "[New]\r\nK=Ærø € 中文 Ω\r\n"},
      {"UTF-8 with byte-order mark", "\xEF\xBB\xBF[Old]\r\n", "Ω", "\xEF\xBB\xBF[New]\r\nK=Ω\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(File());
    if (c.old_bytes != "-") Write(c.old_bytes);
    const PlatformError error = IniRewrite(File(), [&](IniDocument& doc) { doc.Set("New", "K", c.value); });
    EXPECT_TRUE(error.ok()) << error.ToString();
    EXPECT_EQ(Bytes(File()), c.expected);
  }
}

// What cannot be rewritten is left as it is, and the error names the step.
TEST_F(IniFileTest, RewriteThatFailsNamesItsStep) {
  std::filesystem::create_directories(File("folder.ini"));
  const auto fill = [](IniDocument& doc) { doc.Set("S", "K", "v"); };
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {File("folder.ini"), "cannot open " + File("folder.ini") + ": Is a directory"},
      {File("missing/Vude.ini"),
       "cannot open the lock file " + File("missing/Vude.ini") + ".lock: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IniRewrite(c.file, fill).ToString(), c.error);
  }
  EXPECT_TRUE(std::filesystem::is_directory(File("folder.ini")));
  EXPECT_FALSE(std::filesystem::exists(File("missing")));

  const std::string old_bytes = std::string("[S]\r\nK=\0\r\n", 10);
  const std::string file = Write(old_bytes);
  ScopedFileStepHook fault(FailStep(FileStep::kWrite, ENOSPC));
  const PlatformError error = IniRewrite(file, fill);
  EXPECT_EQ(error.code(), ENOSPC);
  EXPECT_NE(error.ToString().find("cannot write"), std::string::npos) << error.ToString();
  EXPECT_EQ(Bytes(file), old_bytes);
}

TEST(IniDocument, WrittenValuesReadBackWhateverTheFileHolds) {
  std::mt19937 random(20250506);
  const std::vector<std::string> pieces = {
      "[", "]",   "=",    " ",  "\t",   "\r\n", "\n",   "\r",           "\"",   "'",    ";",
      "S", "s",   "K",    "k",  "ø",    "Ø",    "\xF8", "\xEF\xBB\xBF", "\x80", "\xC3", std::string(1, '\0'),
      "x", "[S]", "[s ]", "K=", "k = v"};
  const std::vector<std::string> names = {"S", "s", "Sø", "SØ", "Other"};
  const std::vector<std::string> keys = {"K", "k", "Kø", "New key"};
  const std::vector<std::string> values = {"", "v", "æøå", "a b", "C:\\Vude\\", "x=y", "1;2"};
  for (int round = 0; round < 2000; ++round) {
    std::string bytes;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) bytes += pieces[random() % pieces.size()];
    IniDocument doc = IniDocument::Parse(bytes);
    const std::string& section = names[random() % names.size()];
    const std::string& key = keys[random() % keys.size()];
    const std::string& value = values[random() % values.size()];
    // Every other value, before and after.
    std::vector<std::pair<std::string, std::string>> others;
    for (const std::string& n : names) {
      for (const std::string& k : keys) {
        if (SameTextIgnoreCase(n, section) && SameTextIgnoreCase(k, key)) continue;
        others.emplace_back(n, k);
      }
    }
    std::vector<std::optional<std::string>> before;
    for (const auto& [n, k] : others) before.push_back(doc.Get(n, k));

    doc.Set(section, key, value);
    const IniDocument reread = IniDocument::Parse(doc.Serialize());
    ASSERT_EQ(reread.Get(section, key), value) << testing::PrintToString(bytes);
    for (std::size_t i = 0; i < others.size(); ++i) {
      ASSERT_EQ(reread.Get(others[i].first, others[i].second), before[i])
          << testing::PrintToString(bytes) << " " << others[i].first << "/" << others[i].second;
    }
  }
}

TEST(IniDocument, SectionsKeysAndClear) {
  IniDocument doc = IniDocument::Parse("[A]\nx=1\ny=2\n[b]\n[a]\nz=3\n");
  EXPECT_EQ(doc.Sections(), (std::vector<std::string>{"A", "b"}));
  EXPECT_EQ(doc.Keys("a"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(doc.HasSection("B"));
  doc.Clear();
  doc.Set("S", "k", "v");
  EXPECT_EQ(doc.Serialize(), "[S]\nk=v\n");  // the document's line end is kept
}

}  // namespace
}  // namespace verkbro
