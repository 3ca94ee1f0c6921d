/*
 * Checks how long thread names are shortened for the system, and that spawn_named sets the short
 * and the full name and hands over a stop token.
 */
#include "runtime/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

TEST(ThreadName, LongNamesAreCutTo15BytesAndKeptInFull) {
  EXPECT_EQ(ql::rt::system_thread_name("ql-audio"), "ql-audio");
  EXPECT_EQ(ql::rt::system_thread_name("ql-polish-retry"), "ql-polish-retry");
  // 23 bytes become the first 12, a ~ and the last 2, which makes 15. The name above has exactly
  // 15 and stays whole.
  EXPECT_EQ(ql::rt::system_thread_name("ql-transcription-worker"), "ql-transcrip~er");
  // Names alike in their first 15 bytes stay apart.
  EXPECT_EQ(ql::rt::system_thread_name("ql-local-preload"), "ql-local-pre~ad");
  EXPECT_EQ(ql::rt::system_thread_name("ql-local-preload-start"), "ql-local-pre~rt");
  EXPECT_EQ(ql::rt::system_thread_name("ql-local-release"), "ql-local-rel~se");
  // A cut never splits a UTF-8 sequence.
  EXPECT_EQ(ql::rt::system_thread_name("ql-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), "ql-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");

  // Written by the thread and read only after join, so they need no lock.
  std::string system_name, full;
  auto t = ql::rt::spawn_named("ql-transcription-worker", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    system_name = buf;
    full = ql::rt::current_thread_name();
  });
  t.join();
  EXPECT_EQ(system_name, "ql-transcrip~er");
  EXPECT_EQ(full, "ql-transcription-worker");
}

TEST(ThreadName, SpawnedThreadGetsItsStopToken) {
  // A plain bool is enough: the join at the end of the block comes before the read.
  bool stop_seen = false;
  {
    auto t = ql::rt::spawn_named("ql-test", [&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      stop_seen = true;
    });
  }  // jthread requests stop and joins
  EXPECT_TRUE(stop_seen);
}
