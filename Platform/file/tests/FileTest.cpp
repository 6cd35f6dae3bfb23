#include "Platform/file/File.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "Platform/base/FaultInjection.h"
#include "Platform/base/PlatformRoot.h"
#include "Platform/base/WideText.h"
#include "Platform/pipe/Pipe.h"
#include "Platform/sync/Sync.h"
#include "Platform/file/LocalMemory.h"
#include "Platform/module/PathTranslation.h"

namespace {

// Writes `content` to the file at a platform path, creating its folders.
void WritePlatformFile(const std::u16string& platformPath, const std::string& content) {
  const std::string host = platform::HostPathFromPlatform(platformPath);
  // An output stream does not create folders, so everything before the last slash of the host path
  // is made first.
  ASSERT_TRUE(platform::MakeDirectories(host.substr(0, host.rfind('/'))));
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the test opens it.
  std::ofstream(host, std::ios::binary) << content;
}

// The one combination of access and creation mode that CreateFileW takes for plain files.
HANDLE OpenForReading(LPCWSTR path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(PlainFile, OpensByPlatformPathAndReadsWholeContent) {
  WritePlatformFile(u"C:\\Program Files\\Orvell\\APO\\config.xml", "<a>hello</a>");
  // Case and separators of the platform form do not matter.
  for (const char16_t* spelling :
       {u"C:\\Program Files\\Orvell\\APO\\config.xml", u"c:\\PROGRAM FILES\\orvell\\apo\\CONFIG.XML",
        u"C:/Program Files/Orvell/APO/config.xml"}) {
    SCOPED_TRACE(platform::WideToUtf8(spelling));
    HANDLE h = OpenForReading(spelling);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A garbage start value: the 0 expected below shows that the high part is written even for a
    // small file.
    DWORD high = 0xDEADBEEF;
    EXPECT_EQ(GetFileSize(h, &high), 12u);
    EXPECT_EQ(high, 0u);
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    DWORD read = 0xDEADBEEF;
    // Asks for 32 bytes of a 12-byte file; the short read succeeds and the count tells how much of
    // the buffer is valid.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "<a>hello</a>");
    // At the end a read gives 0 bytes and succeeds.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u);
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST(PlainFile, OpenFailuresGiveThePlatformErrors) {
  WritePlatformFile(u"C:\\data\\file.txt", "x");
  const std::string fifo = platform::HostPathFromPlatform(u"C:\\data\\fifo");
  // The folder exists already because file.txt was written into it above.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char16_t* path;
    DWORD access;
    DWORD creation;
    DWORD error;
  };
  // Each case spoils one thing about an otherwise valid open, so the expected error has a single
  // cause.
  const Case cases[] = {
      {.name = "missing file", .path = u"C:\\data\\none.txt", .access = GENERIC_READ,
       .creation = OPEN_EXISTING, .error = ERROR_FILE_NOT_FOUND},
      {.name = "file as folder", .path = u"C:\\data\\file.txt\\x", .access = GENERIC_READ,
       .creation = OPEN_EXISTING, .error = ERROR_PATH_NOT_FOUND},
      {.name = "empty name", .path = u"", .access = GENERIC_READ, .creation = OPEN_EXISTING,
       .error = ERROR_PATH_NOT_FOUND},
      {.name = "folder", .path = u"C:\\data", .access = GENERIC_READ, .creation = OPEN_EXISTING,
       .error = ERROR_ACCESS_DENIED},
      // Opening a FIFO must neither block for a writer nor succeed.
      {.name = "fifo", .path = u"C:\\data\\fifo", .access = GENERIC_READ,
       .creation = OPEN_EXISTING, .error = ERROR_ACCESS_DENIED},
      {.name = "write access", .path = u"C:\\data\\file.txt", .access = GENERIC_WRITE,
       .creation = OPEN_EXISTING, .error = ERROR_INVALID_PARAMETER},
      {.name = "create mode", .path = u"C:\\data\\file.txt", .access = GENERIC_READ,
       .creation = 2, .error = ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(c.path, c.access, FILE_SHARE_READ, nullptr, c.creation,
                          FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  SetLastError(0);
  // Tested apart from the table because a null name must be caught before its text is looked at
  // for a pipe prefix.
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(PlainFile, CallsOnBadHandlesOrArgumentsFail) {
  WritePlatformFile(u"C:\\f.txt", "abc");
  HANDLE h = OpenForReading(u"C:\\f.txt");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD read = 0;
  SetLastError(0);
  // With neither a count nor an OVERLAPPED there is nowhere to report the number of bytes read.
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(ReadFile(h, nullptr, 4, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CloseHandle(h));

  SetLastError(0);
  // The handle's value is used again after closing, with nothing opened in between, so the table
  // must no longer find an object for it.
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The byte count is set to zero before any check, so a failed call never
// leaves an earlier count behind.
TEST(PlainFile, ReadAndWriteZeroTheCountBeforeAnyCheck) {
  WritePlatformFile(u"C:\\z.txt", "abc");
  HANDLE open = OpenForReading(u"C:\\z.txt");
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  HANDLE closed = OpenForReading(u"C:\\z.txt");
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buffer[4] = {};
  const struct {
    const char* label;
    HANDLE handle;
    char* buffer;
    DWORD error;
  } cases[] = {
      {"closed handle", closed, buffer, ERROR_INVALID_HANDLE},
      {"invalid handle value", INVALID_HANDLE_VALUE, buffer, ERROR_INVALID_HANDLE},
      {"an event", event, buffer, ERROR_INVALID_HANDLE},
      {"null buffer", open, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD count = 77;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(c.handle, c.buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(GetLastError(), c.error);
    count = 77;
    EXPECT_FALSE(WriteFile(c.handle, c.buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u);
  }
  CloseHandle(event);
  CloseHandle(open);
}

// The high half is widened to 64 bits before the shift; a 32-bit value cannot be shifted by 32.
uint64_t Ticks(const FILETIME& t) { return uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime; }

TEST(PlainFile, InformationGivesTheLastWriteTimeAsFileTime) {
  WritePlatformFile(u"C:\\stamp\\a.txt", "hello");
  WritePlatformFile(u"C:\\stamp\\b.txt", "other");
  const std::string host = platform::HostPathFromPlatform(u"C:\\stamp\\a.txt");
  struct Case {
    const char* what;
    int64_t seconds;  // since 1970, set as the modification time
    long nanoseconds;
    // The sum of the epoch offset and the time in 100-ns steps: 4102444800 s is 41024448000000000
    // ticks, and with 116444736000000000 added 157469184000000000.
    uint64_t ticks;  // the FILETIME expected
  } cases[] = {
      {"Unix epoch", 0, 0, 116444736000000000ull},
      {"2001-09-09 01:46:40 and 123.4567 us", 1000000000, 123456789, 126444736001234567ull},
      {"past 2038, high word moves", 4102444800, 0, 157469184000000000ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // utimensat takes the access time first and the modification time second. Keeping them
    // different shows up a swap of the two fields.
    const struct timespec times[2] = {{.tv_sec = 1, .tv_nsec = 0},
                                      {.tv_sec = c.seconds, .tv_nsec = c.nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    HANDLE h = OpenForReading(u"C:\\stamp\\a.txt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info;
    // Fills the record with a pattern, so a field that the call forgets does not pass as 0.
    std::memset(&info, 0xA5, sizeof info);
    // A leftover error that success has to replace with NO_ERROR.
    SetLastError(ERROR_PIPE_BUSY);
    ASSERT_TRUE(GetFileInformationByHandle(h, &info));
    EXPECT_EQ(GetLastError(), NO_ERROR);
    EXPECT_EQ(Ticks(info.ftLastWriteTime), c.ticks);
    // The file is not read between setting the times and this check, because a read could move its
    // access time.
    EXPECT_EQ(Ticks(info.ftLastAccessTime), 116444736010000000ull);  // 1 s after the epoch
    // The test cannot choose the creation time, so it only checks that there is one.
    EXPECT_NE(Ticks(info.ftCreationTime), 0u);
    EXPECT_EQ(info.nFileSizeLow, 5u);
    EXPECT_EQ(info.nFileSizeHigh, 0u);
    EXPECT_EQ(info.nNumberOfLinks, 1u);
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(CloseHandle(h));
  }

  // Two handles of one file share an identity; another file has its own.
  HANDLE a1 = OpenForReading(u"C:\\stamp\\a.txt");
  // Another spelling of the same path must lead to the same host file and so to the same device
  // and inode numbers.
  HANDLE a2 = OpenForReading(u"c:\\STAMP\\A.TXT");
  HANDLE b = OpenForReading(u"C:\\stamp\\b.txt");
  BY_HANDLE_FILE_INFORMATION i1, i2, ib;
  ASSERT_TRUE(GetFileInformationByHandle(a1, &i1));
  ASSERT_TRUE(GetFileInformationByHandle(a2, &i2));
  ASSERT_TRUE(GetFileInformationByHandle(b, &ib));
  EXPECT_EQ(i1.dwVolumeSerialNumber, i2.dwVolumeSerialNumber);
  EXPECT_EQ(i1.nFileIndexLow, i2.nFileIndexLow);
  EXPECT_EQ(i1.nFileIndexHigh, i2.nFileIndexHigh);
  // The two halves are joined before comparing, since two files may well differ in the low half
  // only.
  EXPECT_NE(uint64_t{i1.nFileIndexHigh} << 32 | i1.nFileIndexLow,
            uint64_t{ib.nFileIndexHigh} << 32 | ib.nFileIndexLow);
  for (HANDLE h : {a1, a2, b}) EXPECT_TRUE(CloseHandle(h));

  // A file its owner may not write is read-only.
  ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
  // Opening still works, because only write permission was taken away.
  HANDLE ro = OpenForReading(u"C:\\stamp\\a.txt");
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(ro, &i1));
  EXPECT_EQ(i1.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(CloseHandle(ro));
}

TEST(PlainFile, InformationFailures) {
  WritePlatformFile(u"C:\\f.txt", "abc");
  HANDLE h = OpenForReading(u"C:\\f.txt");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // The handle is valid here, so the null record alone causes the failure; the handle is checked
  // first.
  EXPECT_FALSE(GetFileInformationByHandle(h, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(CloseHandle(h));
  BY_HANDLE_FILE_INFORMATION info;
  // A closed handle, a null one and the invalid value must all give the same error.
  for (HANDLE bad : {h, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(GetFileInformationByHandle(bad, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(LocalMemory, ZeroFilledBlocksAndInjectedFailure) {
  auto* block = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(LocalFree(block), nullptr);

  // A request for 0 bytes still gives a real block, so null keeps its single meaning of failure.
  HLOCAL empty = LocalAlloc(LPTR, 0);
  EXPECT_NE(empty, nullptr);
  LocalFree(empty);

  // Comes last because the injection lasts until the end of the scope and would disturb the
  // allocations above.
  platform::ScopedFailure failure("LocalAlloc");
  SetLastError(0);
  EXPECT_EQ(LocalAlloc(LPTR, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
