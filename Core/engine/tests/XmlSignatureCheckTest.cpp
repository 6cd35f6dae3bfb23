// Runs with a trusted table of three test identities: the development
// certificate in slot 1 and two test certificates in slots 2 and 3.
#include "Core/engine/XmlSignatureCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Core/engine/tests/SignatureTestFiles.h"
#include "Platform/base/FaultInjection.h"
#include "Platform/base/WideText.h"
#include "Platform/file/LocalMemory.h"

namespace {

using znt::testing::ReadFixture;
using znt::testing::ReplaceOnce;
using znt::testing::WritePlatformFile;

const std::u16string kFolder = u"C:\\ProgramData\\Orvell\\APO\\";
// ReplaceOnce searches the fixtures for this text and for kDeclaration, so both must match them
// byte for byte; a fixture written with other spacing fails the case at the search.
const std::string kGain = "<control name=\"Gain\">3</control>";
const std::string kChangedGain = "<control name=\"Gain\">12</control>";
// An added DOCTYPE goes in right behind this, since XML allows the declaration only at the very
// start of a document.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Each content is checked directly and through the cache, so the table also fixes how the two
// status types correspond: Trusted gives ConfigLoaded, Missing gives ConfigNotSigned, Untrusted
// gives ConfigUntrusted and Unreadable gives ConfigUnreadable. The altered cases start from a
// fixture that is signed as it stands, so the edit alone accounts for a worse answer than that
// fixture gets.
TEST(XmlSignatureCheck, StatusOfEachKindOfFile) {
  const std::string slot1 = ReadFixture("slot1.xml");
  struct Case {
    const char* name;
    std::string content;
    XmlSignatureStatus status;
    ConfigLoadStatus loadStatus;
  };
  const Case cases[] = {
      {.name = "slot1", .content = slot1, .status = XmlSignatureTrusted,
       .loadStatus = ConfigLoaded},
      {.name = "slot2", .content = ReadFixture("slot2.xml"), .status = XmlSignatureTrusted,
       .loadStatus = ConfigLoaded},
      {.name = "slot3", .content = ReadFixture("slot3.xml"), .status = XmlSignatureTrusted,
       .loadStatus = ConfigLoaded},
      {.name = "unsigned", .content = ReadFixture("unsigned.xml"), .status = XmlSignatureMissing,
       .loadStatus = ConfigNotSigned},
      {.name = "untrusted key", .content = ReadFixture("untrusted.xml"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "changed after signing", .content = ReplaceOnce(slot1, kGain, kChangedGain),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      // Only the first signature counts, whatever the others say.
      {.name = "first of two invalid", .content = ReadFixture("first-untrusted.xml"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "first of two valid", .content = ReadFixture("second-untrusted.xml"),
       .status = XmlSignatureTrusted, .loadStatus = ConfigLoaded},
      // A trusted signature over one element does not vouch for the rest.
      {.name = "one element signed", .content = ReadFixture("one-element.xml"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "one element signed, rest changed",
       .content = ReplaceOnce(ReadFixture("one-element.xml"), "Music</control>",
                              "Movie</control>"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "external reference", .content = ReadFixture("external-uri.xml"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "filter transform, filtered part changed",
       .content = ReplaceOnce(ReadFixture("filter-transform.xml"), kGain, kChangedGain),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "comment added to a signed file",
       .content = ReplaceOnce(slot1, kGain, "<control name=\"Gain\">3<!-- 12 --></control>"),
       .status = XmlSignatureUntrusted, .loadStatus = ConfigUntrusted},
      {.name = "external entity added to a signed file",
       .content = ReplaceOnce(slot1, kDeclaration,
                              kDeclaration + "<!DOCTYPE znt_configuration [<!ENTITY x SYSTEM "
                                             "\"file:///etc/passwd\">]>"),
       .status = XmlSignatureUnreadable, .loadStatus = ConfigUnreadable},
      // Read by the configuration reader as a root of the attacker's making,
      // ahead of the signed one.
      {.name = "root hidden in a DOCTYPE added to a signed file",
       .content = ReplaceOnce(slot1, kDeclaration,
                              kDeclaration + "<!DOCTYPE znt_configuration [<!-- >"
                                             "<znt_configuration><properties>" + kChangedGain +
                                             "</properties></znt_configuration> -->]>"),
       .status = XmlSignatureUnreadable, .loadStatus = ConfigUnreadable},
      {.name = "empty", .content = "", .status = XmlSignatureUnreadable,
       .loadStatus = ConfigUnreadable},
      {.name = "not XML", .content = "\x01\x02 no markup", .status = XmlSignatureUnreadable,
       .loadStatus = ConfigUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names in the table differ, so each case has its own path and cannot meet a cached answer
    // of another case.
    const std::u16string path = kFolder + platform::Utf8ToWide(c.name) + u".xml";
    WritePlatformFile(path, c.content);
    EXPECT_EQ(CheckXmlSignature(path.c_str()), c.status);
    EXPECT_EQ(GetCachedSignatureStatus(path), c.loadStatus);
  }
  // The folder exists by now, because the cases above were written below it, but it has no bytes
  // to read as a file; it gets the same answer as a path where nothing exists.
  for (const char16_t* path : {u"C:\\ProgramData\\none.xml", u"C:\\ProgramData", u""}) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    EXPECT_EQ(CheckXmlSignature(path), XmlSignatureUnreadable);
    EXPECT_EQ(GetCachedSignatureStatus(path), ConfigUnreadable);
  }
}

// The answer is kept for a path and the bytes it was checked for: the same
// bytes are not checked again, changed bytes are. A check of a signed file
// tries the certificates, so an armed certificate failure that is still armed
// afterwards shows that no check ran.
TEST(XmlSignatureCheck, AnswerIsKeptForThePathAndItsBytes) {
  const std::string trusted = ReadFixture("slot1.xml");
  const std::string untrusted = ReadFixture("untrusted.xml");
  const std::string notSigned = ReadFixture("unsigned.xml");
  struct Step {
    const char* what;
    const std::string* content;  // null: the file is removed
    // Only false is tested with the armed failure. Where it is true, the expected status differs
    // from that of the step before, so an answer kept by mistake would show up there.
    bool checked;
    ConfigLoadStatus status;
  };
  const Step steps[] = {
      {.what = "first check", .content = &trusted, .checked = true, .status = ConfigLoaded},
      {.what = "same bytes", .content = &trusted, .checked = false, .status = ConfigLoaded},
      {.what = "rewritten with an untrusted signature", .content = &untrusted, .checked = true,
       .status = ConfigUntrusted},
      {.what = "same untrusted bytes", .content = &untrusted, .checked = false,
       .status = ConfigUntrusted},
      {.what = "trusted again", .content = &trusted, .checked = true, .status = ConfigLoaded},
      {.what = "signature removed", .content = &notSigned, .checked = true,
       .status = ConfigNotSigned},
      {.what = "file removed", .content = nullptr, .checked = true, .status = ConfigUnreadable},
      {.what = "written again", .content = &trusted, .checked = true, .status = ConfigLoaded},
  };
  // All steps share this one path and depend on their order, since each meets the cache entry and
  // the file that the step before left behind.
  const std::u16string path = kFolder + u"rewritten.xml";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.content != nullptr) {
      WritePlatformFile(path, *step.content);
    } else {
      ASSERT_EQ(::unlink(platform::HostPathFromPlatform(path).c_str()), 0);
    }
    if (!step.checked) platform::InjectFailure("CertCreateCertificateContext");
    EXPECT_EQ(GetCachedSignatureStatus(path), step.status);
    // Asking has to use the failure up as well. Left armed, it would hit the first certificate in
    // the step "trusted again", and the file signed for slot 1 would come out as ConfigUntrusted.
    if (!step.checked) EXPECT_TRUE(platform::ShouldFail("CertCreateCertificateContext"));
  }
}

// The loader hands over the bytes it read; the answer is for those bytes,
// whatever the file holds by then.
TEST(XmlSignatureCheck, BytesHandedOverAreWhatIsChecked) {
  const std::string trusted = ReadFixture("slot1.xml");
  const std::string untrusted = ReadFixture("untrusted.xml");
  const std::u16string path = kFolder + u"handed.xml";
  WritePlatformFile(path, trusted);
  // The pointer refers to the string's own storage, so the string has to outlive the call that
  // uses it.
  auto bytes = [](const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); };
  // The file on disk is the trusted one, so this answer can only come from the bytes passed in.
  EXPECT_EQ(GetCachedSignatureStatus(path, bytes(untrusted), static_cast<DWORD>(untrusted.size())),
            ConfigUntrusted);
  // Same path, other bytes: the untrusted answer just given for this path must not be reused.
  EXPECT_EQ(GetCachedSignatureStatus(path, bytes(trusted), static_cast<DWORD>(trusted.size())),
            ConfigLoaded);
  // The path still names a readable, trusted file; having no bytes must not make the check fall
  // back to reading it.
  EXPECT_EQ(GetCachedSignatureStatus(path, nullptr, 0), ConfigUnreadable);
}

// The cache uses the path as spelled for its key, while opening the file ignores case. One file
// can therefore have several entries, each with the answer for the bytes last checked under its
// own spelling.
TEST(XmlSignatureCheck, TwoSpellingsOfOnePathAreCheckedSeparately) {
  {
    // Only this case's paths count below, whatever cases ran before it.
    std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
    // Needed for the count of two entries below. The block ends the lock here because this case
    // locks the mutex again at its end, and one thread must not lock a std::mutex twice.
    g_SignatureCache.clear();
  }
  const std::u16string spelling = u"C:\\ProgramData\\Orvell\\APO\\config.xml";
  const std::u16string other = u"c:\\programdata\\ORVELL\\apo\\CONFIG.XML";
  WritePlatformFile(spelling, ReadFixture("slot1.xml"));
  EXPECT_EQ(GetCachedSignatureStatus(spelling), ConfigLoaded);
  WritePlatformFile(spelling, ReadFixture("untrusted.xml"));
  // The other spelling opens the same file, now changed, and checks it anew.
  EXPECT_EQ(GetCachedSignatureStatus(other), ConfigUntrusted);
  WritePlatformFile(spelling, ReadFixture("slot1.xml"));
  EXPECT_EQ(GetCachedSignatureStatus(spelling), ConfigLoaded);
  std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
  EXPECT_EQ(g_SignatureCache.size(), 2u);
  // Entries keep the XmlSignatureStatus, not the ConfigLoadStatus that GetCachedSignatureStatus
  // returns.
  EXPECT_EQ(g_SignatureCache.at(spelling).status, XmlSignatureTrusted);
  // The file is trusted again by now, yet this entry still says untrusted: its spelling was not
  // asked for after the last write. The next call with it would compare the bytes and check anew.
  EXPECT_EQ(g_SignatureCache.at(other).status, XmlSignatureUntrusted);
}

// A certificate can drop out at two points, when its context is created and when its public key is
// imported. Either way the loop over the slots has to go on with the next one instead of giving
// up.
TEST(XmlSignatureCheck, UnusableCertificateIsSkippedAndTheOthersTried) {
  const std::u16string slot1 = kFolder + u"slot1.xml";
  const std::u16string slot2 = kFolder + u"slot2.xml";
  WritePlatformFile(slot1, ReadFixture("slot1.xml"));
  WritePlatformFile(slot2, ReadFixture("slot2.xml"));
  for (const char* point : {"CertCreateCertificateContext", "CryptImportPublicKeyInfoEx2"}) {
    SCOPED_TRACE(point);
    // The first certificate fails: a file of slot 1 is no longer trusted,
    // one of slot 2 still is.
    platform::InjectFailure(point);
    // Slot 1 is skipped, and the certificates in slots 2 and 3 do not match this signature, so the
    // result is untrusted rather than an error.
    EXPECT_EQ(CheckXmlSignature(slot1.c_str()), XmlSignatureUntrusted);
    // Armed anew, because the check above used the single failure up on the first certificate.
    platform::InjectFailure(point);
    EXPECT_EQ(CheckXmlSignature(slot2.c_str()), XmlSignatureTrusted);
    platform::InjectFailure(point, 0);
  }
}

TEST(XmlSignatureCheck, TrustedTableHoldsThreeSlots) {
  const char* files[] = {"development.cert.der", "test_slot2.cert.der", "test_slot3.cert.der"};
  // The index counts from 0 and the slots from 1, so index 1 must give the certificate of slot 2.
  for (UINT32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string der = ReadFixture(files[i]);
    EXPECT_EQ(GetTrustedCertificates(i), std::vector<BYTE>(der.begin(), der.end()));
  }
  // Index 3 is the first past the table. The largest UINT32 would expose a bounds test that adds
  // to the index first: 0xFFFFFFFF + 1 wraps to 0 and would look valid.
  for (UINT32 index : {3u, 4u, 0xFFFFFFFFu}) EXPECT_TRUE(GetTrustedCertificates(index).empty());
}

TEST(ReadWholeFile, ResultsAndBuffer) {
  const std::string content = ReadFixture("slot1.xml");
  WritePlatformFile(kFolder + u"whole.xml", content);
  WritePlatformFile(kFolder + u"empty.xml", "");
  WritePlatformFile(kFolder + u"large.xml", "");
  WritePlatformFile(kFolder + u"huge.xml", "");
  // A FIFO without a writer: opening it for reading would wait for one.
  ASSERT_EQ(::mkfifo(platform::HostPathFromPlatform(kFolder + u"fifo.xml").c_str(), 0600), 0);
  // This is 2 TiB, or 2^41 bytes. The low 32 bits of that size are zero, so a size cut down to a
  // DWORD would pass for an empty file and give S_FALSE instead of ERROR_FILE_TOO_LARGE.
  ASSERT_EQ(::truncate(platform::HostPathFromPlatform(kFolder + u"huge.xml").c_str(),
                       off_t{2} << 40),
            0);
  // One byte over the limit, without writing it all: a sparse file.
  ASSERT_EQ(::truncate(platform::HostPathFromPlatform(kFolder + u"large.xml").c_str(),
                       static_cast<off_t>(kMaxSignedFileBytes) + 1),
            0);
  struct Case {
    const char16_t* name;
    // S_FALSE, the result for an empty file, is a success code too, so SUCCEEDED alone does not
    // tell a caller that there is a buffer.
    HRESULT result;
    // Null where no buffer may come back; the outputs must then be null and 0.
    const std::string* content;
  };
  const Case cases[] = {
      {.name = u"whole.xml", .result = S_OK, .content = &content},
      {.name = u"empty.xml", .result = S_FALSE, .content = nullptr},
      {.name = u"large.xml", .result = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), .content = nullptr},
      {.name = u"huge.xml", .result = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), .content = nullptr},
      {.name = u"missing.xml", .result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       .content = nullptr},
      {.name = u"fifo.xml", .result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), .content = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    const std::u16string path = kFolder + c.name;
    // Both outputs start with junk, so the checks below notice a path through the function that
    // returns without setting them.
    BYTE* buffer = reinterpret_cast<BYTE*>(0x1);
    DWORD size = 0xDEADBEEF;
    EXPECT_EQ(ReadWholeFile(path.c_str(), &buffer, &size), c.result);
    if (c.content != nullptr) {
      // Has to end the test on null, since the next line builds a string from the pointer.
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), *c.content);
      // The caller owns the buffer and releases it with LocalFree, the counterpart of the
      // LocalAlloc that is made to fail below.
      LocalFree(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
  }
  // Stands after the table because it lasts to the end of the test. The file is the one that was
  // read successfully above, so the failed allocation is the only difference.
  platform::ScopedFailure noMemory("LocalAlloc");
  BYTE* buffer = nullptr;
  DWORD size = 0;
  EXPECT_EQ(ReadWholeFile((kFolder + u"whole.xml").c_str(), &buffer, &size), E_OUTOFMEMORY);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
