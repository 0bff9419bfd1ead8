// SPDX-License-Identifier: MIT
#include "platform/unique_fd.h"

#include <fcntl.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using kestrel::platform::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhatItOwnsExactlyWhenItStopsOwningIt) {
    const int first = open_null();
    const int second = open_null();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd owner(first);
        EXPECT_TRUE(owner);
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner) << "a moved-from owner owns nothing";
        EXPECT_EQ(moved.get(), first);
        EXPECT_TRUE(is_open(first));

        UniqueFd other(second);
        moved = std::move(other);
        EXPECT_FALSE(is_open(first)) << "assigning over an owner closes what it had";
        EXPECT_TRUE(is_open(second));

        moved.reset(moved.get());
        EXPECT_TRUE(is_open(second)) << "resetting to the descriptor already owned keeps it";
    }
    EXPECT_FALSE(is_open(second)) << "the last owner closes on destruction";
}

TEST(UniqueFd, ReleaseHandsTheDescriptorBackOpen) {
    const int fd = open_null();
    ASSERT_GE(fd, 0);
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
    EXPECT_FALSE(owner);
    EXPECT_EQ(owner.get(), -1);
    owner.reset();
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
    EXPECT_FALSE(UniqueFd()) << "a default owner owns nothing";
}

}  // namespace
