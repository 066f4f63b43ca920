// Runs a test body in a forked child process, for what a test must not do to
// its own process: enter a network namespace, bind files over system files,
// drop privileges, fill its descriptors. The child reports failures as text
// through a pipe, since gtest assertions cannot report from it. Call from
// one thread; the helpers that change the process are for the child only.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testenv {

// Collects failures inside a forked child, where gtest assertions cannot
// report to the parent.
struct Checks {
  std::string failures;
  void operator()(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

// Moves the calling process into a new network namespace, brings its
// loopback up and confirms that loopback is its only interface; with
// `ignoreEcho` the namespace's kernel answers no echo request. Returns "" or
// the reason to skip.
std::string EnterIsolatedNetns(bool ignoreEcho);

// Gives the calling process mounts of its own, so that nothing it mounts is
// seen outside, and binds the file `source` over `target` there. Returns ""
// or the reason to skip.
std::string BindOver(const std::string& source, const std::string& target);

// Runs `body` in a forked child (after `setup`, whose non-empty answer means
// skip) and returns its report: "" when all its checks passed, "SKIP: why"
// when setup declined, and "child ended abnormally" added when the child
// crashed or exited with a status other than 0.
std::string RunInChild(const std::function<std::string()>& setup,
                       const std::function<std::string()>& body);

}  // namespace testenv

// Passes a RunInChild report to gtest: a skip, or a failure with its text.
#define EXPECT_CHILD_REPORT(report)                              \
  do {                                                           \
    const std::string r_ = (report);                             \
    if (r_.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << r_.substr(6); \
    EXPECT_EQ(r_, "");                                           \
  } while (0)
