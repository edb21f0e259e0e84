/*
 * Checks that errors made without a text of their own carry the HTTP reason phrase as their
 * message.
 */
#include "http/errors.hpp"

#include <gtest/gtest.h>

namespace latchkey::http {
namespace {

TEST(StatusError, DefaultsToReasonPhrase) {
  EXPECT_EQ(errUnauthorized().message, "Unauthorized");
  EXPECT_EQ(errNotFound().message, "Not Found");
  EXPECT_EQ(errMethodNotAllowed().message, "Method Not Allowed");
  EXPECT_EQ(StatusError(500).message, "Internal Server Error");
}

}  // namespace
}  // namespace latchkey::http
