/*
 * Tests unique_any, a move-only owner whose traits supply the empty value and the close function.
 * CountingTraits records every closed value in a static vector that the fixture clears before each
 * test, so a test can check exactly which values were closed and in what order. The cases cover
 * destruction, reset, release, put for out-parameter calls, and moves, including self-assignment.
 */
#include "common/unique_any.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

namespace talo {
namespace {

// Records every value it is asked to close; 0 owns nothing.
struct CountingTraits {
  using pointer = int;
  // 0 is the empty value: an owner holding it tests false and is not closed, as the tests below
  // check.
  static pointer invalid() noexcept { return 0; }
  static void close(pointer value) noexcept { closed.push_back(value); }
  // Static because the traits are never instantiated; inline lets it be defined inside the struct.
  static inline std::vector<int> closed;
};
using unique_counted = unique_any<CountingTraits>;

// Compile-time rules: no copies, moves that cannot throw, and no implicit conversion from int or
// to int or bool, so a raw value and an owner cannot be swapped by accident.
static_assert(!std::is_copy_constructible_v<unique_counted>);
static_assert(!std::is_copy_assignable_v<unique_counted>);
static_assert(std::is_nothrow_move_constructible_v<unique_counted>);
static_assert(std::is_nothrow_move_assignable_v<unique_counted>);
static_assert(!std::is_convertible_v<int, unique_counted>);
static_assert(!std::is_convertible_v<unique_counted, int>);
static_assert(!std::is_convertible_v<unique_counted, bool>);

class UniqueAny : public ::testing::Test {
 protected:
  // Clearing is needed because closed is shared by every test in the process.
  UniqueAny() { CountingTraits::closed.clear(); }
  const std::vector<int>& closed() const { return CountingTraits::closed; }
};

TEST_F(UniqueAny, ClosesWhatItOwnsOnceWhenDestroyed) {
  {
    unique_counted owner(7);
    EXPECT_TRUE(owner);
    EXPECT_EQ(owner.get(), 7);
    EXPECT_TRUE(closed().empty());
  }
  EXPECT_EQ(closed(), std::vector<int>{7});
  {
    unique_counted empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty.get(), 0);
  }
  EXPECT_EQ(closed(), std::vector<int>{7});
}

TEST_F(UniqueAny, ResetClosesTheOldValueAndTakesTheNewOne) {
  {
    unique_counted owner(1);
    owner.reset(2);
    EXPECT_EQ(closed(), std::vector<int>{1});
    EXPECT_EQ(owner.get(), 2);
    // reset() closes 2 and leaves the owner empty; the next reset() closes nothing, and neither
    // does reset(3), since nothing is owned then.
    owner.reset();
    EXPECT_EQ(closed(), (std::vector<int>{1, 2}));
    EXPECT_FALSE(owner);
    owner.reset();
    owner.reset(3);
    EXPECT_EQ(closed(), (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(closed(), (std::vector<int>{1, 2, 3}));
}

TEST_F(UniqueAny, ReleaseGivesUpOwnershipWithoutClosing) {
  {
    unique_counted owner(4);
    EXPECT_EQ(owner.release(), 4);
    EXPECT_FALSE(owner);
    // A second release finds nothing owned and returns the empty value 0.
    EXPECT_EQ(owner.release(), 0);
  }
  EXPECT_TRUE(closed().empty());
}

TEST_F(UniqueAny, PutClosesTheOldValueAndOwnsWhatIsWrittenThere) {
  // A call that returns its result through an out-parameter, as many system calls do.
  auto open = [](int value, int* out) {
    *out = value;
    return true;
  };
  {
    unique_counted owner;
    ASSERT_TRUE(open(5, owner.put()));
    EXPECT_EQ(owner.get(), 5);
    EXPECT_TRUE(closed().empty());

    // put() first closes what is owned and then hands out the emptied slot, so the call writing
    // through it cannot leak the old value.
    int* slot = owner.put();
    EXPECT_EQ(closed(), std::vector<int>{5});
    EXPECT_EQ(*slot, 0);
    EXPECT_FALSE(owner);
    ASSERT_TRUE(open(6, slot));
    EXPECT_EQ(owner.get(), 6);
  }
  EXPECT_EQ(closed(), (std::vector<int>{5, 6}));
}

TEST_F(UniqueAny, MovesHandOverOwnershipSoThatEachValueClosesOnce) {
  {
    unique_counted first(1);
    unique_counted second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), 1);

    unique_counted third(2);
    third = std::move(second);  // closes 2, takes 1
    EXPECT_EQ(closed(), std::vector<int>{2});
    EXPECT_FALSE(second);
    EXPECT_EQ(third.get(), 1);

    unique_counted& same = third;
    // Moving an owner onto itself must not close the value it goes on to hold.
    third = std::move(same);  // assigning to itself keeps the value open
    EXPECT_EQ(third.get(), 1);
    EXPECT_EQ(closed(), std::vector<int>{2});

    third = unique_counted();  // an empty owner in its place closes 1
    EXPECT_EQ(closed(), (std::vector<int>{2, 1}));
  }
  // Nothing more is closed at scope end: first and second were moved from and third holds the
  // empty value.
  EXPECT_EQ(closed(), (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace talo
