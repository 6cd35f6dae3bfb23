// Runs with a trusted table of three test identities: the development
// certificate in slot 1 and two test certificates in slots 2 and 3.
#include "Core/engine/XmlSignatureCheck.h"

#include <gtest/gtest.h>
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
const std::string kGain = "<control name=\"Gain\">3</control>";
const std::string kChangedGain = "<control name=\"Gain\">12</control>";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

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
    const std::u16string path = kFolder + platform::Utf8ToWide(c.name) + u".xml";
    WritePlatformFile(path, c.content);
    EXPECT_EQ(CheckXmlSignature(path.c_str()), c.status);
    EXPECT_EQ(GetCachedSignatureStatus(path), c.loadStatus);
  }
  for (const char16_t* path : {u"C:\\ProgramData\\none.xml", u"C:\\ProgramData", u""}) {
    SCOPED_TRACE(platform::WideToUtf8(path));
    EXPECT_EQ(CheckXmlSignature(path), XmlSignatureUnreadable);
    EXPECT_EQ(GetCachedSignatureStatus(path), ConfigUnreadable);
  }
}

TEST(XmlSignatureCheck, SamePathIsCheckedOnceWhateverTheFileBecomes) {
  struct Case {
    const char* name;
    std::string first;
    std::string later;
    ConfigLoadStatus status;
  };
  const Case cases[] = {
      {.name = "trusted, then unsigned", .first = ReadFixture("slot1.xml"),
       .later = ReadFixture("unsigned.xml"), .status = ConfigLoaded},
      {.name = "unsigned, then trusted", .first = ReadFixture("unsigned.xml"),
       .later = ReadFixture("slot1.xml"), .status = ConfigNotSigned},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string path = kFolder + platform::Utf8ToWide(c.name) + u".xml";
    WritePlatformFile(path, c.first);
    EXPECT_EQ(GetCachedSignatureStatus(path), c.status);
    WritePlatformFile(path, c.later);
    // The file is not read again: the armed allocation failure stays unused.
    platform::InjectFailure("LocalAlloc");
    EXPECT_EQ(GetCachedSignatureStatus(path), c.status);
    EXPECT_TRUE(platform::ShouldFail("LocalAlloc"));
  }
  // A path whose file was missing at first stays unreadable.
  const std::u16string late = kFolder + u"late.xml";
  EXPECT_EQ(GetCachedSignatureStatus(late), ConfigUnreadable);
  WritePlatformFile(late, ReadFixture("slot1.xml"));
  EXPECT_EQ(GetCachedSignatureStatus(late), ConfigUnreadable);
}

TEST(XmlSignatureCheck, TwoSpellingsOfOnePathAreCheckedSeparately) {
  {
    // Only this case's paths count below, whatever cases ran before it.
    std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
    g_SignatureCache.clear();
  }
  const std::u16string spelling = u"C:\\ProgramData\\Orvell\\APO\\config.xml";
  const std::u16string other = u"c:\\programdata\\ORVELL\\apo\\CONFIG.XML";
  WritePlatformFile(spelling, ReadFixture("slot1.xml"));
  EXPECT_EQ(GetCachedSignatureStatus(spelling), ConfigLoaded);
  WritePlatformFile(spelling, ReadFixture("untrusted.xml"));
  // The other spelling opens the same file, now changed, and checks it anew.
  EXPECT_EQ(GetCachedSignatureStatus(other), ConfigUntrusted);
  EXPECT_EQ(GetCachedSignatureStatus(spelling), ConfigLoaded);
  std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
  EXPECT_EQ(g_SignatureCache.size(), 2u);
  EXPECT_EQ(g_SignatureCache.at(spelling), XmlSignatureTrusted);
  EXPECT_EQ(g_SignatureCache.at(other), XmlSignatureUntrusted);
}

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
    EXPECT_EQ(CheckXmlSignature(slot1.c_str()), XmlSignatureUntrusted);
    platform::InjectFailure(point);
    EXPECT_EQ(CheckXmlSignature(slot2.c_str()), XmlSignatureTrusted);
    platform::InjectFailure(point, 0);
  }
}

TEST(XmlSignatureCheck, TrustedTableHoldsThreeSlots) {
  const char* files[] = {"development.cert.der", "test_slot2.cert.der", "test_slot3.cert.der"};
  for (UINT32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string der = ReadFixture(files[i]);
    EXPECT_EQ(GetTrustedCertificates(i), std::vector<BYTE>(der.begin(), der.end()));
  }
  for (UINT32 index : {3u, 4u, 0xFFFFFFFFu}) EXPECT_TRUE(GetTrustedCertificates(index).empty());
}

TEST(ReadWholeFile, ResultsAndBuffer) {
  const std::string content = ReadFixture("slot1.xml");
  WritePlatformFile(kFolder + u"whole.xml", content);
  WritePlatformFile(kFolder + u"empty.xml", "");
  WritePlatformFile(kFolder + u"large.xml", "");
  // One byte over the limit, without writing it all: a sparse file.
  ASSERT_EQ(::truncate(platform::HostPathFromPlatform(kFolder + u"large.xml").c_str(),
                       static_cast<off_t>(kMaxSignedFileBytes) + 1),
            0);
  struct Case {
    const char16_t* name;
    HRESULT result;
    const std::string* content;
  };
  const Case cases[] = {
      {.name = u"whole.xml", .result = S_OK, .content = &content},
      {.name = u"empty.xml", .result = S_FALSE, .content = nullptr},
      {.name = u"large.xml", .result = HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), .content = nullptr},
      {.name = u"missing.xml", .result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
       .content = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    const std::u16string path = kFolder + c.name;
    BYTE* buffer = reinterpret_cast<BYTE*>(0x1);
    DWORD size = 0xDEADBEEF;
    EXPECT_EQ(ReadWholeFile(path.c_str(), &buffer, &size), c.result);
    if (c.content != nullptr) {
      ASSERT_NE(buffer, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), *c.content);
      LocalFree(buffer);
    } else {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(size, 0u);
    }
  }
  platform::ScopedFailure noMemory("LocalAlloc");
  BYTE* buffer = nullptr;
  DWORD size = 0;
  EXPECT_EQ(ReadWholeFile((kFolder + u"whole.xml").c_str(), &buffer, &size), E_OUTOFMEMORY);
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
