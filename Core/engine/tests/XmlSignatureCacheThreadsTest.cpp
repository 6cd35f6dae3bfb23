// ZNT_TEST_THREADED
// Concurrent loads of the signature cache from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Core/engine/XmlSignatureCheck.h"
#include "Core/engine/tests/SignatureTestFiles.h"
#include "Platform/base/WideText.h"

namespace {

using znt::testing::ReadFixture;
using znt::testing::WritePlatformFile;

TEST(XmlSignatureCacheThreads, ConcurrentLoadsGetTheirPathsAnswer) {
  // Two paths with different answers, loaded by eight threads at once: every
  // load gets its path's answer, and the cache holds one entry per path.
  const std::u16string unsignedPath = u"C:\\cfg\\unsigned.xml";
  const std::u16string untrustedPath = u"C:\\cfg\\untrusted.xml";
  WritePlatformFile(unsignedPath, ReadFixture("unsigned.xml"));
  WritePlatformFile(untrustedPath, ReadFixture("untrusted.xml"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const bool first = (t + r) % 2 == 0;
        const ConfigLoadStatus s = GetCachedSignatureStatus(first ? unsignedPath : untrustedPath);
        if (s != (first ? ConfigNotSigned : ConfigUntrusted)) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::lock_guard<std::mutex> lock(g_SignatureCacheMutex);
  EXPECT_EQ(g_SignatureCache.size(), 2u);
}

}  // namespace
