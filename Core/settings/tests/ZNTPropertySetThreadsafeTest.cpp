// ZNT_TEST_THREADED
// The thread-safe property set: sinks run under the set's lock, whole-set
// operations are atomic, and the lock order (the set's lock before a sink's
// own lock) holds under concurrent use. Run under ThreadSanitizer as well,
// which reports data races and lock-order inversions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "Core/settings/ZNTPropertySetThreadsafe.h"

namespace {

// A sink with its own lock, as the settings objects have: each callback
// takes it to record what it saw.
class LockingSink : public IZNTPropertySetNotify {
 public:
  struct Call {
    std::thread::id thread;
    bool changed;
  };
  void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {
    Record(/*changed=*/true);
  }
  bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override {
    Record(/*changed=*/false);
    return false;
  }
  // Read under the sink's lock only; never calls the set while holding it.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls.size();
  }

 private:
  void Record(bool changed) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back({std::this_thread::get_id(), changed});
  }
  std::mutex m_lock;
  std::vector<Call> m_calls;  // guarded by m_lock
};

std::vector<unsigned char> StreamOf(std::initializer_list<std::pair<const char16_t*, int>> items) {
  ZNTPropertySet plain;
  for (const auto& [name, value] : items) plain.Set(name, value);
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(plain.Serialize(bytes));
  return bytes;
}

TEST(PropertySetThreadsafeTest, SinkReadsTheSetOnTheSameThread) {
  struct ReadingSink : IZNTPropertySetNotify {
    bool found = false;
    int seen = 0;
    void OnPropertyChanged(ZNTPropertySet* set, const PropertyEntry&) override {
      boost::any value;
      found = set->Get(u"Gain", value);
      if (found) seen = boost::any_cast<int>(value);
    }
    bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return false; }
  } sink;
  ZNTPropertySetThreadsafe set;
  set.Set(u"Gain", 1);
  set.AddNotify(&sink);
  set.Set(u"Gain", 2);
  EXPECT_TRUE(sink.found);
  EXPECT_EQ(sink.seen, 2);
}

// While one thread is inside a sink callback, another thread's Get cannot
// complete: the callback runs with the set's lock held.
TEST(PropertySetThreadsafeTest, SinksRunUnderTheSetLock) {
  struct SlowSink : IZNTPropertySetNotify {
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
    void OnPropertyChanged(ZNTPropertySet*, const PropertyEntry&) override {
      inside = true;
      entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      inside = false;
    }
    bool OnPropertySet(ZNTPropertySet*, const PropertyEntry&) override { return false; }
  } sink;
  ZNTPropertySetThreadsafe set;
  set.AddNotify(&sink);
  bool insideWhenGetReturned = true;
  std::thread reader([&] {
    while (!sink.entered) std::this_thread::yield();
    boost::any value;
    EXPECT_TRUE(set.Get(u"Gain", value));
    insideWhenGetReturned = sink.inside;
  });
  set.Set(u"Gain", 1);
  reader.join();
  EXPECT_FALSE(insideWhenGetReturned);
}

// Two writers of one name: the notifications of one Set are complete before
// those of the other begin, and the entry ends with one of the two values.
// A third thread reads the sink under the sink's lock, as the settings
// objects do, so ThreadSanitizer sees both lock orders that may occur.
TEST(PropertySetThreadsafeTest, ConcurrentSetsKeepNotificationsTogether) {
  ZNTPropertySetThreadsafe set;
  LockingSink sink;
  set.AddNotify(&sink);
  std::atomic<bool> done{false};
  auto writer = [&](int value) {
    for (int i = 0; i < 500; ++i) set.Set(u"Gain", value);
  };
  std::thread a(writer, 1), b(writer, 2);
  std::thread observer([&] {
    while (!done) (void)sink.Count();
  });
  a.join();
  b.join();
  done = true;
  observer.join();

  boost::any value;
  ASSERT_TRUE(set.Get(u"GAIN", value));
  const int last = boost::any_cast<int>(value);
  EXPECT_TRUE(last == 1 || last == 2);

  const std::vector<LockingSink::Call> calls = sink.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls[0].changed);  // the first Set added the entry
  for (size_t i = 1; i < calls.size(); ++i) {
    if (calls[i].changed) {
      // A change is announced right after its own OnPropertySet.
      ASSERT_FALSE(calls[i - 1].changed) << i;
      ASSERT_EQ(calls[i - 1].thread, calls[i].thread) << i;
    }
  }
}

// Readers see either the whole old stream or the whole new one, never an
// empty or half-read set.
TEST(PropertySetThreadsafeTest, DeserializeIsOneStep) {
  const std::vector<unsigned char> streams[2] = {StreamOf({{u"A", 1}, {u"B", 1}, {u"C", 1}}),
                                                 StreamOf({{u"A", 2}, {u"B", 2}, {u"C", 2}})};
  ZNTPropertySetThreadsafe set;
  ASSERT_TRUE(set.Deserialize(streams[0]));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(set.Deserialize(streams[i % 2]));
    done = true;
  });
  int torn = 0, missing = 0;
  while (!done) {
    std::vector<PropertyEntry> entries;
    set.GetEntries(entries);
    if (entries.size() != 3) {
      ++torn;
      continue;
    }
    const int first = boost::any_cast<int>(entries[0].value);
    for (const PropertyEntry& e : entries) torn += boost::any_cast<int>(e.value) != first;
    boost::any value;
    missing += set.Get(u"b", value) ? 0 : 1;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(missing, 0);
}

// Every path into the set at once, with a locking sink: the record readers,
// the one-by-one replacement, registration and the text getters.
TEST(PropertySetThreadsafeTest, MixedUseUnderLockOrder) {
  ZNTPropertySetThreadsafe set;
  LockingSink sink;
  set.AddNotify(&sink);
  const std::vector<unsigned char> stream = StreamOf({{u"A", 5}, {u"B", 6}});
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i)
      set.DeserializeMerge(stream, /*overwriteExisting=*/true, /*addMissing=*/true);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) set.SetEntries({{u"A", i}, {u"C", i}}, /*oneByOne=*/true);
  });
  threads.emplace_back([&] {
    ZNTPropertySet copy;
    for (int i = 0; i < 300; ++i) {
      std::string text;
      ZNTLong number;
      (void)set.GetString(u"A", text);
      (void)set.GetLong(u"B", number);
      std::vector<unsigned char> bytes;
      (void)set.Serialize(bytes);
      copy.CopyFrom(&set);
    }
  });
  threads.emplace_back([&] {
    LockingSink other;
    for (int i = 0; i < 300; ++i) {
      set.AddNotify(&other);
      set.RemoveNotify(&other);
      (void)sink.Count();
    }
  });
  for (std::thread& t : threads) t.join();
  boost::any value;
  EXPECT_TRUE(set.Get(u"A", value));
  EXPECT_FALSE(sink.Calls().empty());
}

TEST(PropertySetThreadsafeTest, ModifiedFlagAcrossThreads) {
  ZNTPropertySetThreadsafe set;
  EXPECT_FALSE(set.IsModified());
  std::thread([&] { set.SetModified(/*modified=*/true); }).join();
  EXPECT_TRUE(set.IsModified());

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) set.SetModified(i % 2 == 0);
  });
  for (int i = 0; i < 1000; ++i) (void)set.IsModified();
  stop = true;
  flipper.join();
  set.SetModified(/*modified=*/false);
  set.Set(u"X", 1);  // through NotifyChanged
  EXPECT_TRUE(set.IsModified());
  std::vector<unsigned char> empty;
  set.SetModified(/*modified=*/false);
  EXPECT_FALSE(set.Deserialize(empty));
  EXPECT_TRUE(set.IsModified());
}

}  // namespace
