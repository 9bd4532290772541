#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qm {
namespace {

constexpr ErrorId ErrBusy{"busy"};
constexpr ErrorId ErrOther{"other"};

Result<int> Half(int n) {
  if (n % 2 != 0) return Fail(Errorf("test: {} is odd", n));
  return n / 2;
}

Result<int> Quarter(int n) {
  QM_ASSIGN_OR_RETURN(int half, Half(n));
  QM_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, WrapJoinsMessagesAndKeepsIdentity) {
  Error inner(ErrBusy, "radio busy");
  Error outer = Wrapf(inner, "state: dial {}", "COM3");
  EXPECT_EQ(outer.message(), "state: dial COM3: radio busy");
  EXPECT_EQ(outer.own_message(), "state: dial COM3");
  EXPECT_TRUE(Is(outer, ErrBusy));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Same text, different identity: never matched by text.
  EXPECT_FALSE(Is(Error("busy"), ErrBusy));
  EXPECT_EQ(Error(ErrBusy).message(), "busy");
}

TEST(ErrorTest, MacrosPropagate) {
  EXPECT_EQ(Quarter(8).value(), 2);
  EXPECT_EQ(Quarter(6).error().message(), "test: 3 is odd");
  Result<int> r = Fail(ErrOther);
  EXPECT_TRUE(Is(r, ErrOther));
  auto check = [](bool fail) -> Status {
    QM_RETURN_IF_ERROR(fail ? Status(Fail("x")) : Ok());
    return Ok();
  };
  EXPECT_TRUE(check(false));
  EXPECT_FALSE(check(true));
}

TEST(ErrnoTextTest, LowerCaseButAcronymsKept) {
  struct Case {
    int err;
    const char* want;
  } cases[] = {
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},  {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // starts with an acronym
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
}

}  // namespace
}  // namespace qm
