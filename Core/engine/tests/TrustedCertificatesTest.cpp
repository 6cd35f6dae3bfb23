// The table this build puts into the module. With the default settings it
// holds the development certificate in slot 1 and nothing else, so files of
// the test identities are not trusted.
#include <gtest/gtest.h>

#include <string>

#include "Core/engine/XmlSignatureCheck.h"
#include "Core/engine/tests/SignatureTestFiles.h"
#include "Platform/base/WideText.h"

namespace {

using znt::testing::ReadFixture;
using znt::testing::WritePlatformFile;

TEST(TrustedCertificates, BuiltTableTrustsTheDevelopmentIdentityOnly) {
#ifdef ZNT_DEFAULT_TRUST
  const std::string der = ReadFixture("development.cert.der");
  EXPECT_EQ(GetTrustedCertificates(0), std::vector<BYTE>(der.begin(), der.end()));
  EXPECT_TRUE(GetTrustedCertificates(1).empty());
  EXPECT_TRUE(GetTrustedCertificates(2).empty());
  struct Case {
    const char* fixture;
    ConfigLoadStatus status;
  };
  const Case cases[] = {
      {.fixture = "slot1.xml", .status = ConfigLoaded},
      {.fixture = "slot2.xml", .status = ConfigUntrusted},
      {.fixture = "slot3.xml", .status = ConfigUntrusted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::u16string path = u"C:\\Program Files\\" + platform::Utf8ToWide(c.fixture);
    WritePlatformFile(path, ReadFixture(c.fixture));
    EXPECT_EQ(GetCachedSignatureStatus(path), c.status);
  }
#else
  GTEST_SKIP() << "the build names its own trusted certificates";
#endif
}

}  // namespace
